/*
 * Runs whole track builds through the track factory against the loopback service and checks the
 * outcome for plain URLs, library URIs and failing sources. The tests serve their media first;
 * build() then creates the track on the main pool, gathers the callbacks in a shared Outcome and
 * waits for the first of them. A streaming URL source passed to build() replaces the locator
 * service for that build; without one the plain factory is used and library tracks ask the test
 * service. Manifests and decoders are read inside onMain, and the kept outcomes are dropped there
 * before the pools stop.
 */
#include "ControllerFixture.h"
#include "http/HttpTestSupport.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/TrackSchemes.h"
#include "core/TrackURI.h"
#include "decode/FFmpegUtil.h"
#include "services/Authenticator.h"
#include "streaming/PrebufferController.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressiveManifestFetcher.h"
#include "streaming/ProgressivePrebufferController.h"
#include "support/FakeLocator.h"
#include "tracks/CloudLibraryTrackBuilder.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackConfig.h"
#include "tracks/TrackFactory.h"
#include "tracks/UrlProgressiveTrackBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace plenkor {
namespace {

using test::ProgressiveFixture;

// What one build reported (main thread).
struct Outcome {
  // Set from createTrack's return value, not by a callback, so a failed build can have a track
  // too.
  Track::Ptr track;
  std::shared_ptr<PrebufferController> controller;
  // Counted rather than flagged, so that a callback arriving twice shows up in a test.
  int successes = 0;
  std::vector<Error> failures;
};

// The track factory, with the progressive tracks' streaming URLs from a
// stand-in in place of the locator service.
class StandInLocatorTrackFactory : public TrackFactory {
 public:
  explicit StandInLocatorTrackFactory(ProgressiveManifestFetcher::StreamingUrlSource locator)
      : mLocator(std::move(locator)) {}

 protected:
  void registerTrackBuilders() override {
    // The base class registers first; the four assignments after it then decide what the map holds
    // for these schemes.
    TrackFactory::registerTrackBuilders();
    mBuilderMakers[kHttpScheme] = makerWithLocator<UrlProgressiveTrackBuilder>();
    mBuilderMakers[kHttpsScheme] = makerWithLocator<UrlProgressiveTrackBuilder>();
    mBuilderMakers[kCoidScheme] = makerWithLocator<CloudLibraryTrackBuilder>();
    mBuilderMakers[kOwnedScheme] = makerWithLocator<CloudLibraryTrackBuilder>();
  }

 private:
  template <typename Builder>
  TrackBuilderMaker makerWithLocator() const {
    // The source is captured by value because the factory that made this maker lives only as long
    // as the task in build(), while a build can go on after it.
    return [locator = mLocator](TrackConfig config, const TrackBuilder::SuccessCallback& onSuccess,
                                const TrackBuilder::FailureCallback& onFailure) {
      return std::shared_ptr<TrackBuilder>(
          std::make_shared<Builder>(std::move(config), onSuccess, onFailure, locator));
    };
  }

  const ProgressiveManifestFetcher::StreamingUrlSource mLocator;
};

class ProgressiveBuilderTest : public ProgressiveFixture {
 protected:
  // The locator endpoints lead to the test service, for library tracks that
  // no stand-in answers.
  std::string settingsJson() const override {
    std::string json = test::kProgressiveSettings;
    json.erase(json.size() - 2);  // back inside "zarnel"
    // After the erase two objects are still open, "zarnel" and the outermost one. The three
    // closing braces end "endpoints" and then those two.
    return json + ",\"endpoints\":{" + locator().endpointSettings("MKT-US") + "}}}";
  }
  static test::FakeLocator locator() { return test::FakeLocator(service(), "builder-locator"); }

  void beforeShutdown() override {
    // The outcomes may hold the last references to tracks and controllers, so they are let go on
    // the main pool; the settle then runs whatever their release queued, while the pools still
    // exist.
    onMain([this] { mOutcomes.clear(); });
    settle();
  }

  // Builds the URI's track through the track factory on the main pool and
  // waits for its outcome. Streaming URLs come from `locator` when it is
  // given, else from the locator service.
  std::shared_ptr<Outcome> build(const std::string& uriText,
                                 ProgressiveManifestFetcher::StreamingUrlSource locator = nullptr) {
    // Shared with both callbacks, which may run after the task below has returned.
    auto outcome = std::make_shared<Outcome>();
    // Keeps the outcome beyond the test body, whose local pointer would otherwise go away on the
    // test's own thread.
    mOutcomes.push_back(outcome);
    const TrackURI uri(uriText);
    onMain([outcome, uri, locator] {
      std::unique_ptr<TrackFactory> factory =
          locator ? std::make_unique<StandInLocatorTrackFactory>(locator)
                  : std::make_unique<TrackFactory>();
      outcome->track = factory->createTrack(
          uri, TrackConfig(),
          [outcome](Track::Ptr, std::shared_ptr<PrebufferController> controller) {
            ++outcome->successes;
            outcome->controller = std::move(controller);
          },
          [outcome](const TrackKey&, const Error& error) { outcome->failures.push_back(error); });
    });
    // A time-out is only recorded here, since a function returning a value cannot use ASSERT; the
    // caller then gets an outcome with no success and no failure, and its own count check stops
    // the test.
    EXPECT_TRUE(
        waitOnMain([outcome] { return outcome->successes + outcome->failures.size() > 0; }));
    // The wait ends at the first callback. Letting the queued work run gives a second one the
    // chance to be counted before the caller checks.
    settle();
    return outcome;
  }

  // Decodes the track through its own decoder, waiting while the download
  // catches up, until `expected` samples per channel came out or the reader
  // is past its last packet; the samples per channel.
  static int64_t decodeTrack(const Track::Ptr& track, int64_t expected) {
    int64_t samples = 0;
    bool ended = false;
    // One deadline covers the whole decode and is checked between rounds. When it passes, the
    // samples counted so far are returned and the caller's comparison has to notice the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
    while (samples < expected && !ended && std::chrono::steady_clock::now() < deadline) {
      bool progressed = false;
      onMain([&] {
        auto decoder = std::dynamic_pointer_cast<PacketTrackDecoder>(track->getPacketDecoder());
        // Without a decoder yet, the round ends with no progress and is tried again after the
        // sleep.
        if (!decoder) return;
        FFmpegUtil::FramePtr frame(av_frame_alloc());
        while (decoder->getPacketDecoder().decode(frame.get())) {
          samples += frame->nb_samples;
          progressed = true;
        }
        // Read only after the inner loop has drained the decoder, so the frames of the last
        // packets are counted before the outer loop can end.
        ended = decoder->isAtLastPacket();
      });
      // Sleeps on the test's thread, between tasks, which leaves the main pool free for the work
      // that brings in more packets.
      if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return samples;
  }

  std::vector<std::shared_ptr<Outcome>> mOutcomes;
};

TEST_F(ProgressiveBuilderTest, PlainUrlTracksPlayFromTheirOwnUrl) {
  // The test CA, whichever of the two variables the machine sets.
  test::ScopedEnvironment bundle("CURL_CA_BUNDLE", service().caFile().c_str());
  test::ScopedEnvironment certFile("SSL_CERT_FILE", service().caFile().c_str());
  int locatorCalls = 0;
  // Answers neither callback: a plain URL build has to succeed without it, and the count is
  // checked after all cases.
  const ProgressiveManifestFetcher::StreamingUrlSource locator =
      [&](const URI&, ProgressiveManifestFetcher::UrlCallback,
          TrackManifestFetcher::FailureCallback) { ++locatorCalls; };
  const struct {
    const char* name;
    bool https;
    const std::string* file;
  } cases[] = {
      {"b-front.m4a", false, &sMoovFront},
      {"b-front-tls.m4a", true, &sMoovFront},
      {"b-tagged.mp3", false, &sMp3},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    files().add(each.name, *each.file);
    const std::string url = each.https ? files().httpsUrl(each.name) : files().httpUrl(each.name);
    const auto outcome = build(url, locator);
    ASSERT_EQ(outcome->successes, 1);
    EXPECT_TRUE(outcome->failures.empty());
    ASSERT_TRUE(outcome->track);
    EXPECT_FALSE(outcome->track->getError().isError());
    EXPECT_TRUE(std::dynamic_pointer_cast<ProgressivePrebufferController>(outcome->controller));
    onMain([&] {
      auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(
          outcome->track->manifestState().getManifest());
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->getStreamingURI(), URI(url));
      EXPECT_EQ(manifest->getUri(), URI(url));
    });
    EXPECT_FALSE(files().requests(each.name).empty());

    // Every sample of the file comes out of the track's decoder.
    const int64_t expected = test::ffmpegSampleCount(*each.file);
    // With an expected count of 0, decodeTrack would return 0 at once and the comparison below
    // would pass without decoding anything.
    ASSERT_GT(expected, 0);
    const int64_t decoded = decodeTrack(outcome->track, expected);
    // The count can end above the target, because a round drains all it can before the target is
    // checked again. The margin of 2048 samples is about 46 ms at 44100 Hz.
    EXPECT_NEAR(static_cast<double>(decoded), static_cast<double>(expected), 2048.0);
  }
  EXPECT_EQ(locatorCalls, 0);
}

TEST_F(ProgressiveBuilderTest, LibraryTracksDownloadFromTheLocatorsUrl) {
  std::vector<URI> asked;
  std::string served;
  const ProgressiveManifestFetcher::StreamingUrlSource locator =
      [&](const URI& track, ProgressiveManifestFetcher::UrlCallback onUrl,
          TrackManifestFetcher::FailureCallback) {
        asked.push_back(track);
        // The locator answers on the IO thread, as the service client does.
        Dispatcher::post(Dispatcher::kIOThread, [onUrl, url = served] { onUrl(URI(url)); });
      };
  const struct {
    const char* uri;
    const char* name;
  } cases[] = {{"coid://A1B2C3D4", "b-library-coid.m4a"}, {"owned://E5F6", "b-library-owned.m4a"}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.uri);
    files().add(each.name, sMoovFront);
    served = files().httpUrl(each.name);
    const auto outcome = build(each.uri, locator);
    ASSERT_EQ(outcome->successes, 1);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), URI(each.uri));
    onMain([&] {
      // Track, manifest and controller all keep the library URI as their identity; only the
      // manifest's streaming URI is the HTTP address.
      EXPECT_EQ(outcome->track->getTrackURI().getURI(), URI(each.uri));
      auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(
          outcome->track->manifestState().getManifest());
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->getUri(), URI(each.uri));
      EXPECT_EQ(manifest->getStreamingURI(), URI(served));
      EXPECT_EQ(outcome->controller->getTrackURI().getURI(), URI(each.uri));
    });
    const auto requests = files().requests(each.name);
    ASSERT_FALSE(requests.empty());
    // The fixture sets fetchSizeBytes to 131072 and both ends of a range are inclusive, so the
    // first request ends at byte 131071.
    EXPECT_EQ(requests[0].range.value_or(""), "bytes=0-131071");
  }
}

TEST_F(ProgressiveBuilderTest, FailuresReachTheTrackOnce) {
  files().add("b-missing.m4a", sMoovFront, test::withSteps({"404"}));
  const struct {
    std::string uri;
    std::function<void(ProgressiveManifestFetcher::UrlCallback,
                       TrackManifestFetcher::FailureCallback)>
        locator;  // empty: the locator client itself
    Error::Code code;
  } cases[] = {
      // The locator gives an empty URL: no controller is made.
      {"owned://EMPTY", [](auto onUrl, auto) { onUrl(URI()); }, Error::kManifestFetchFailed},
      {"coid://REFUSED", [](auto, auto onFailure) { onFailure(Error(Error::kInternalError)); },
       Error::kInternalError},
      // The locator service itself refuses the track.
      {"coid://REFUSEDBYSERVICE", nullptr, Error::kContentNotEligible},
      // The file is not there: the parser's failure ends the build.
      {files().httpUrl("b-missing.m4a"), nullptr, Error::kContentNotFound},
  };
  locator().pushError("getStreamingURLs", "exception", "ns#AccountEligibilityException", "not here",
                      "", 403);
  ASSERT_FALSE(
      Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false)).isError());
  Authenticator::initialize();
  // Shuts the authenticator down on every way out of the test, including a failed ASSERT in the
  // loop, and before TearDown stops the HTTP client and the pools.
  struct AuthenticatorGuard {
    ~AuthenticatorGuard() { Authenticator::shutdown(); }
  } authenticator;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.uri);
    auto locator = each.locator;
    // An empty function in the table must become an empty source, not a wrapper around nothing,
    // since build() chooses the plain factory by that test. The wrapper drops the track URI, which
    // these cases do not use.
    const auto outcome = build(
        each.uri, locator ? ProgressiveManifestFetcher::StreamingUrlSource(
                                [locator](const URI&, ProgressiveManifestFetcher::UrlCallback onUrl,
                                          TrackManifestFetcher::FailureCallback onFailure) {
                                  locator(std::move(onUrl), std::move(onFailure));
                                })
                          : nullptr);
    settle();
    EXPECT_EQ(outcome->successes, 0);
    // Exactly one: a failure reported by both the locator step and a later one would make this 2.
    ASSERT_EQ(outcome->failures.size(), 1u);
    EXPECT_EQ(outcome->failures[0].getCode(), each.code);
    onMain([&] {
      ASSERT_TRUE(outcome->track);
      EXPECT_EQ(outcome->track->getError().getCode(), each.code);
      // Only the empty URL case has this code; with no controller made, the track has no decoder
      // to give.
      if (each.code == Error::kManifestFetchFailed) {
        EXPECT_FALSE(outcome->track->getPacketDecoder());
      }
    });
  }
}

}  // namespace
}  // namespace plenkor
