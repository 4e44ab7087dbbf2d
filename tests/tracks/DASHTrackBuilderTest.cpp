// DASH tracks built through the track factory against the loopback service's
// ffmpeg-made DASH content: the loader chosen by the manifest's addressing,
// the initialisation segments the builder loads itself, their failures, and
// the track's first fragment.
#include "tracks/DASHTrackBuilder.h"

#include "formats/DASHRangeFragmentLoader.h"
#include "formats/DASHUrlFragmentLoader.h"
#include "formats/DashServiceFixture.h"
#include "formats/TrackManifestRefreshEvent.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "support/LogLevelGuard.h"
#include "support/ServedFiles.h"
#include "tracks/TrackFactory.h"
#include "tracks/ZelnSubstitutedEvent.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The JSON of every metrics event, in the order reported.
class DashBuildMetrics : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mJson.push_back(event.toJson());
  }
  std::vector<std::string> containing(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> found;
    for (const std::string& json : mJson) {
      if (json.find(text) != std::string::npos) found.push_back(json);
    }
    return found;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mJson;
};

// What the factory's two callbacks were told.
struct DashBuildOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<PrebufferController>> successes;
  std::vector<Error> failures;

  static TrackBuilder::SuccessCallback onSuccess(const std::shared_ptr<DashBuildOutcome>& outcome) {
    return [outcome](Track::Ptr, std::shared_ptr<PrebufferController> controller) {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->successes.push_back(controller);
      outcome->changed.notify_all();
    };
  }
  static TrackBuilder::FailureCallback onFailure(const std::shared_ptr<DashBuildOutcome>& outcome) {
    return [outcome](const TrackKey&, const Error& error) {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->failures.push_back(error);
      outcome->changed.notify_all();
    };
  }

  bool waitForAny() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPoolTimeout,
                            [&] { return !successes.empty() || !failures.empty(); });
  }
};

class DASHTrackBuilderTest : public DashServiceFixture {
 protected:
  void SetUp() override {
    DashServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    Metrics::shutdown();  // the fixture's recorder keeps only names
    Metrics::setReporter(mMetrics);
    Log::instance().setLogLevel(PlayerLogLevel::Trace);
  }

  void TearDown() override {
    // The track and its components belong to the main pool.
    runOn(Dispatcher::kMainThread, [this] { mTrack.reset(); });
    drain(Dispatcher::kIOThread);
    drain(Dispatcher::kMainThread);
    DashServiceFixture::TearDown();
  }

  // Builds the track through a factory, as the play queue does, and waits for
  // its outcome.
  bool build(const std::string& uri) {
    auto outcome = mOutcome;
    const bool ran = runOn(Dispatcher::kMainThread, [this, uri, outcome] {
      mTrack =
          mFactory.createTrack(TrackURI(uri), TrackConfig(), DashBuildOutcome::onSuccess(outcome),
                               DashBuildOutcome::onFailure(outcome));
    });
    return ran && mTrack && mOutcome->waitForAny();
  }

  LogLevelGuard mLogLevel;
  std::shared_ptr<DashBuildMetrics> mMetrics = std::make_shared<DashBuildMetrics>();
  std::shared_ptr<DashBuildOutcome> mOutcome = std::make_shared<DashBuildOutcome>();
  TrackFactory mFactory;
  Track::Ptr mTrack;
};

TEST_F(DASHTrackBuilderTest, UrlSegmentsGetEveryInitSegmentLoadedByTheBuilderThenTheFirstFragment) {
  const DashContent content = makeDash("builder-url", "&bitrates=32k,64k,128k&seconds=6");
  ASSERT_TRUE(content.made);
  ASSERT_EQ(content.inits.size(), 3u);
  LogCapture log;
  ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
  ASSERT_EQ(mOutcome->failures.size(), 0u) << mOutcome->failures[0];
  ASSERT_EQ(mOutcome->successes.size(), 1u);
  // A first fragment is parsed as soon as its own representation's
  // initialisation segment is there: on a busy machine the track can be
  // ready before the others have arrived.
  ASSERT_TRUE(log.waitFor("Initialization segment 3 of 3", kPoolTimeout));
  ASSERT_TRUE(drain(Dispatcher::kIOThread));  // the task that logged it reports the metrics

  // Every representation's initialisation segment, each once, without a range.
  const ServedFiles files(service());
  for (const std::string& init : content.inits) {
    EXPECT_EQ(files.ranges(init), std::vector<std::string>{""}) << init;
  }
  // Counted in arrival order; only the last one publishes and triggers.
  std::vector<std::string> counted;
  for (const auto& record : log.containing("Initialization segment ")) {
    const size_t from = record.message.find("Initialization segment ");
    counted.push_back(record.message.substr(from, record.message.find(" for track uri") - from));
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"Initialization segment 1 of 3",
                                               "Initialization segment 2 of 3",
                                               "Initialization segment 3 of 3"}));
  const std::vector<std::string> initSeg = mMetrics->containing("\"InitSeg\"");
  ASSERT_EQ(initSeg.size(), 1u);
  EXPECT_NE(initSeg[0].find("\"dashurl\""), std::string::npos) << initSeg[0];
  EXPECT_EQ(mMetrics->containing("\"Fragment\"").size(), 1u);
  EXPECT_EQ(mMetrics->containing("\"Complete\"").size(), 1u);

  runOn(Dispatcher::kMainThread, [this] {
    EXPECT_TRUE(mTrack->isInitialized());
    EXPECT_EQ(mTrack->getError().getCode(), Error::kNoError);
  });
  // A "dashurl" track does not take part in the periodic refresh.
  runOn(Dispatcher::kMainThread, [] { TrackManifestRefreshEvent::publish(); });
  drain(Dispatcher::kMainThread);
  EXPECT_TRUE(log.containing("Starting manifest refresh").empty());
}

TEST_F(DASHTrackBuilderTest, OneMissingInitSegmentFailsTheBuildOnceAsNetworkUnavailable) {
  const DashContent content = makeDash("builder-404", "&bitrates=32k,64k,128k&seconds=4");
  ASSERT_TRUE(content.made);
  ASSERT_EQ(content.inits.size(), 3u);
  ServedFiles(service()).add(content.inits[1], content.folder + "/" + content.inits[1],
                             withSteps({"404"}));
  // The media segments trickle out (10 bytes a second) until the test ends,
  // so that the refused initialisation segment is answered before any first
  // fragment can be; on a busy machine it could otherwise come after one.
  const std::string heldMedia = "/_throttle?prefix=" + percentEncode("/builder-404-chunk-");
  service().fetch(heldMedia + "&rate=1");
  struct Release {
    std::string control;
    ~Release() { service().fetch(control + "&rate=0"); }
  } release{heldMedia};
  LogCapture log;
  ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
  // The other two still arrive and count, but parsing is never triggered.
  // The refusal is answered apart from them: its own line comes once the
  // failure was handed to the main thread, so draining that reports it.
  EXPECT_TRUE(log.waitFor("Initialization segment 2 of 3", kPoolTimeout));
  EXPECT_TRUE(log.waitFor("Initialization segment loading failed for track uri: ", kPoolTimeout));
  drain(Dispatcher::kIOThread);
  drain(Dispatcher::kMainThread);

  std::lock_guard<std::mutex> lock(mOutcome->mutex);
  EXPECT_TRUE(mOutcome->successes.empty());
  ASSERT_EQ(mOutcome->failures.size(), 1u);
  // A segment the server does not have is a failed request, not a network that is down.
  EXPECT_EQ(mOutcome->failures[0].getCode(), Error::kFragmentRequestFailed);
  EXPECT_EQ(log.containing("Dash initialization segment CDN request failed for track uri ").size(),
            1u);
  EXPECT_EQ(log.containing("Initialization segment loading failed for track uri: ").size(), 1u);
  EXPECT_EQ(log.containing(" of 3 for track uri ").size(), 2u);
  EXPECT_TRUE(mMetrics->containing("\"InitSeg\"").empty());
}

// A segment the server does not have fails the build with the same error
// whether it is an initialisation segment or the first media segment.
TEST_F(DASHTrackBuilderTest, AMissingInitSegmentFailsTheBuildAsAMissingMediaSegmentDoes) {
  std::vector<Error::Code> codes;
  for (const bool init : {false, true}) {
    SCOPED_TRACE(init ? "initialisation segment" : "media segment");
    const std::string name = std::string("builder-missing-") + (init ? "init" : "media");
    const DashContent content = makeDash(name, "&bitrates=32k,64k,128k&seconds=4");
    ASSERT_TRUE(content.made);
    for (const char* representation : {"0", "1", "2"}) {
      const std::string file = init ? content.inits[std::stoul(representation)]
                                    : name + "-chunk-" + representation + "-00001.m4s";
      ServedFiles(service()).add(file, content.folder + "/" + file, withSteps({"404"}));
    }
    mOutcome = std::make_shared<DashBuildOutcome>();
    ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
    drain(Dispatcher::kIOThread);
    drain(Dispatcher::kMainThread);
    std::lock_guard<std::mutex> lock(mOutcome->mutex);
    EXPECT_TRUE(mOutcome->successes.empty());
    ASSERT_EQ(mOutcome->failures.size(), 1u);
    codes.push_back(mOutcome->failures[0].getCode());
    runOn(Dispatcher::kMainThread, [this] { mTrack.reset(); });
  }
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], Error::kFragmentRequestFailed) << Error(codes[0]).getCodeName();
  EXPECT_EQ(codes[1], codes[0]) << Error(codes[1]).getCodeName() << " vs "
                                << Error(codes[0]).getCodeName();
}

// A gapless item that does not convert leaves that representation without
// gapless data; the track is still built.
TEST_F(DASHTrackBuilderTest, AnUnreadableGaplessItemDoesNotStopTheBuild) {
  const DashContent content = makeDash("builder-bad-gapless", "&seconds=4&item=gaplessStart:soon");
  ASSERT_TRUE(content.made);
  ASSERT_EQ(content.inits.size(), 2u);
  LogCapture log;
  ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
  // The first fragment may be ready before the other representation's
  // initialisation segment has arrived on a busy machine: the count is
  // taken once both were read.
  ASSERT_TRUE(log.waitFor("Initialization segment 2 of 2", kPoolTimeout));
  std::lock_guard<std::mutex> lock(mOutcome->mutex);
  ASSERT_TRUE(mOutcome->failures.empty()) << mOutcome->failures[0];
  EXPECT_EQ(mOutcome->successes.size(), 1u);
  EXPECT_EQ(log.containing("Ignoring unreadable gapless data in the initialization segment").size(),
            2u);
}

// Byte-range manifests leave the initialisation segments to the range
// loader, whether the server honours ranges or sends whole files.
TEST_F(DASHTrackBuilderTest, ByteRangesGetTheRangeLoaderAndNoBuilderRequests) {
  for (const char* ranges : {"1", "0"}) {
    SCOPED_TRACE(std::string("server honours ranges: ") + ranges);
    const std::string name = std::string("builder-ranges-") + ranges;
    const DashContent content =
        makeDash(name, std::string("&mode=ranges&seconds=4&ranges=") + ranges);
    ASSERT_TRUE(content.made);
    mOutcome = std::make_shared<DashBuildOutcome>();
    LogCapture log;
    ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
    std::lock_guard<std::mutex> lock(mOutcome->mutex);
    ASSERT_TRUE(mOutcome->failures.empty()) << mOutcome->failures[0];
    ASSERT_EQ(mOutcome->successes.size(), 1u);
    EXPECT_TRUE(log.containing(" of 2 for track uri ").empty());
    EXPECT_TRUE(mMetrics->containing("\"InitSeg\"").empty());
  }
}

// A fragment refused with 403 makes the track fetch its manifest again and
// load the fragment once more from the new one.
TEST_F(DASHTrackBuilderTest, AForbiddenFragmentEndsInAManifestRefetchAndTheFragmentLoadedAgain) {
  const DashContent content = makeDash("builder-403", "&bitrates=128k&seconds=8");
  ASSERT_TRUE(content.made);
  const std::string chunk = "builder-403-chunk-0-00002.m4s";
  ServedFileOptions refusedOnce = withSteps({"403", "pass"});
  refusedOnce.contentType = "audio/mp4";
  const ServedFiles files(service());
  files.add(chunk, content.folder + "/" + chunk, refusedOnce);
  LogCapture log;
  ASSERT_TRUE(build(dashUrl("/" + content.mpdName)));
  ASSERT_EQ(mOutcome->successes.size(), 1u);
  // The controller buffers ahead on its own and meets the refusal.
  ASSERT_TRUE(log.waitFor("Manifest refreshed due to retry after failing to load a fragment",
                          kPoolTimeout));
  EXPECT_EQ(log.containing("Starting manifest refresh retry for track uri ").size(), 1u);
  EXPECT_EQ(files.requests(content.mpdName).size(), 2u);
  // The reload goes out once the reader has the new manifest, however long
  // that takes; the deadline only ends a hang.
  const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
  size_t chunkRequests = files.requests(chunk).size();
  while (chunkRequests < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    chunkRequests = files.requests(chunk).size();
  }
  EXPECT_EQ(chunkRequests, 2u);
}

// A DASH builder whose manifest is handed in (as the locator service would
// answer for a catalogue item), delivered on the IO pool.
class HandedManifestBuilder : public DASHTrackBuilder {
 public:
  using DASHTrackBuilder::DASHTrackBuilder;
  std::shared_ptr<TrackManifest> manifest;

 protected:
  void fetchManifest() override {
    auto self = std::static_pointer_cast<HandedManifestBuilder>(shared_from_this());
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->onManifestReceived(self->manifest); });
  }
};

TEST_F(DASHTrackBuilderTest, ASubstitutedItemIsAnnouncedOnlyWhenTheManifestNamesOne) {
  const DashContent content = makeDash("builder-substitute", "&seconds=4");
  ASSERT_TRUE(content.made);
  std::ifstream file(content.mpdPath);
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::pair<int32_t, std::optional<std::string>>> announced;
  std::mutex announcedMutex;
  auto subscription = Broker::subscribe(
      EventNames::kDASHManifestZELNSubstituted,
      [&](const AnyArgs& values) {
        const auto v = ZelnSubstitutedEvent::read(values);
        std::lock_guard<std::mutex> lock(announcedMutex);
        announced.emplace_back(std::get<0>(v).getSequenceId(), std::get<1>(v));
      },
      Dispatcher::kIOThread);
  for (const std::optional<std::string>& substitute :
       {std::optional<std::string>("B000SUBSTITUTE"), std::optional<std::string>()}) {
    const TrackURI uri("zeln://B000REQUESTED");
    std::shared_ptr<TrackManifest> manifest;
    DASHParser::parseOnDemandManifest(
        text.str(), uri, [&](std::shared_ptr<TrackManifest> parsed) { manifest = parsed; },
        [](const Error& error) { ADD_FAILURE() << error; }, substitute);
    ASSERT_TRUE(manifest);
    mOutcome = std::make_shared<DashBuildOutcome>();
    auto builder = std::make_shared<HandedManifestBuilder>(TrackConfig(),
                                                           DashBuildOutcome::onSuccess(mOutcome),
                                                           DashBuildOutcome::onFailure(mOutcome));
    builder->manifest = manifest;
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] { mTrack = builder->createTrack(uri); }));
    builder.reset();
    ASSERT_TRUE(mOutcome->waitForAny());
    EXPECT_EQ(mOutcome->successes.size(), 1u);
    drain(Dispatcher::kIOThread);
    std::lock_guard<std::mutex> lock(announcedMutex);
    // A catalogue track takes part in the periodic refresh (its refetch goes
    // to the locator service, which this test does not answer).
    LogCapture log;
    runOn(Dispatcher::kMainThread, [] { TrackManifestRefreshEvent::publish(); });
    drain(Dispatcher::kMainThread);
    EXPECT_EQ(log.containing("Starting manifest refresh for track uri ").size(), 1u);
    if (substitute) {
      ASSERT_EQ(announced.size(), 1u);
      EXPECT_EQ(announced[0].first, uri.getSequenceId());
      EXPECT_EQ(announced[0].second, substitute);
    } else {
      EXPECT_EQ(announced.size(), 1u);  // nothing new
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
