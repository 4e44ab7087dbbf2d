// The HLS builder made by the track factory for "hlsurl" and "hlszeln"
// tracks, against playlists and segments of the loopback service and its
// locator fake: the controller it builds always selects adaptively, a failed
// fetch ends the build with the fetcher's error once, on the main pool, and
// builds nothing, and the builder outlives the factory's reference until its
// outcome.
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "formats/DashServiceFixture.h"
#include "formats/HlsServiceContent.h"
#include "services/Authenticator.h"
#include "streaming/StreamingPrebufferController.h"
#include "support/FakeLocator.h"
#include "tracks/TrackFactory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {
namespace {

// Reads the quality setting a controller was made with.
struct HlsControllerPeek : StreamingPrebufferController {
  static QualitySetting settingOf(const StreamingPrebufferController& controller) {
    return controller.*(&HlsControllerPeek::mQualitySetting);
  }
};

// The outcome of one build: every callback counted, on the pool it came.
struct HlsBuildOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<PrebufferController> controller;
  std::optional<Error> error;
  int callbacks = 0;
  bool onMainPool = true;

  void record(std::shared_ptr<PrebufferController> built, std::optional<Error> failure) {
    std::lock_guard<std::mutex> lock(mutex);
    controller = std::move(built);
    error = failure;
    onMainPool = onMainPool && Dispatcher::isCurrentPool(Dispatcher::kMainThread);
    ++callbacks;
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return callbacks > 0; });
  }
};

class HLSTrackBuilderTest : public test::DashServiceFixture {
 protected:
  // Builds the track through a factory that is gone when this returns, and
  // waits for the outcome; the Track is kept (and later dropped) on the main pool.
  std::shared_ptr<HlsBuildOutcome> build(const std::string& uri, QualitySetting setting) {
    auto outcome = std::make_shared<HlsBuildOutcome>();
    TrackConfig config;
    config.qualitySetting = setting;
    EXPECT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      TrackFactory factory;
      mTrack = factory.createTrack(
          TrackURI(uri), config,
          [outcome](Track::Ptr, std::shared_ptr<PrebufferController> controller) {
            outcome->record(std::move(controller), std::nullopt);
          },
          [outcome](const TrackKey&, const Error& error) { outcome->record(nullptr, error); });
    }));
    EXPECT_TRUE(outcome->wait());
    // A second callback would have come by now.
    EXPECT_TRUE(test::drain(Dispatcher::kIOThread));
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    EXPECT_EQ(outcome->callbacks, 1);
    EXPECT_TRUE(outcome->onMainPool);
    return outcome;
  }

  void TearDown() override {
    test::runOn(Dispatcher::kMainThread, [this] { mTrack.reset(); });
    test::drain(Dispatcher::kIOThread);
    test::drain(Dispatcher::kMainThread);
    test::DashServiceFixture::TearDown();
  }

  static std::string hlsUrl(const std::string& path) {
    return "hlsurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  }

  Track::Ptr mTrack;
};

TEST_F(HLSTrackBuilderTest, TheControllerSelectsAdaptivelyWhateverTheHostChose) {
  const test::HlsContent content = test::makeHlsContent(service(), "builder-quality", "&seconds=4");
  ASSERT_TRUE(content.made);
  for (QualitySetting setting :
       {QualitySetting::kAdaptive, QualitySetting::kFixedBitrate, QualitySetting::kBufferOccupancy,
        QualitySetting::kFixedBitrateAlternate}) {
    SCOPED_TRACE(static_cast<int>(setting));
    const std::shared_ptr<HlsBuildOutcome> outcome = build(hlsUrl(content.master), setting);
    ASSERT_FALSE(outcome->error) << *outcome->error;
    const auto controller =
        std::dynamic_pointer_cast<StreamingPrebufferController>(outcome->controller);
    ASSERT_TRUE(controller);
    EXPECT_EQ(HlsControllerPeek::settingOf(*controller), QualitySetting::kAdaptive);
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      ASSERT_TRUE(mTrack->manifestState().getManifest());
      EXPECT_EQ(mTrack->manifestState().getManifest()->getVariants().size(), 3u);
      mTrack.reset();
    }));
  }
}

TEST_F(HLSTrackBuilderTest, AFailedFetchIsReportedOnceAndBuildsNothing) {
  const struct {
    const char* name;
    int status;
    const char* body;
    Error::Code expected;
  } cases[] = {
      {"missing", 404, "gone", Error::kManifestFetchFailed},
      // The last line has no line feed: the playlist may be cut short.
      {"unterminated", 200, "#EXTM3U\n#EXTINF:2.0,\nhttps://127.0.0.1:1/a.ts",
       Error::kManifestParsingFailed},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string page =
        test::hlsPageUrl(service(), std::string("builder-") + each.name, each.status,
                         "application/vnd.apple.mpegurl", each.body);
    // The page's https URL as an "hlsurl" track.
    const std::string path = page.substr(page.find('/', std::string("https://").size()));
    const std::shared_ptr<HlsBuildOutcome> outcome =
        build(hlsUrl(path), QualitySetting::kFixedBitrate);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->getCode(), each.expected);
    EXPECT_FALSE(outcome->controller);
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      ASSERT_TRUE(mTrack);
      EXPECT_FALSE(mTrack->getPacketDecoder());
      EXPECT_EQ(mTrack->getError().getCode(), each.expected);
    }));
  }
}

TEST_F(HLSTrackBuilderTest, AnHlsZelnTrackTakesItsPlaylistFromTheLocatorService) {
  const test::HlsContent content = test::makeHlsContent(service(), "builder-zeln", "&seconds=4");
  ASSERT_TRUE(content.made);
  test::FakeLocator locator(service(), "hls-builder-zeln");
  addSettings("\"endpoints\":{" + locator.endpointSettings("MKT-US") + "}");
  ASSERT_FALSE(
      Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false)).isError());
  Authenticator::initialize();
  locator.setUrl("B0HLS", service().httpsUrl(content.master));
  const std::shared_ptr<HlsBuildOutcome> built =
      build("hlszeln://B0HLS", QualitySetting::kAdaptive);
  // The locator's failure comes on the locator's thread; the host hears it
  // on the main pool like every other outcome.
  locator.pushError("getStreamingURLs", "exception", "ns#AccountEligibilityException", "not here",
                    "", 403);
  const std::shared_ptr<HlsBuildOutcome> refused =
      build("hlszeln://B0GONE", QualitySetting::kAdaptive);
  Authenticator::shutdown();

  EXPECT_FALSE(built->error) << *built->error;
  EXPECT_TRUE(built->controller);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->getCode(), Error::kContentNotEligible);
  EXPECT_FALSE(refused->controller);
  EXPECT_EQ(locator.requests().size(), 2u);
}

}  // namespace
}  // namespace plenkor
