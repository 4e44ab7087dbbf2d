#include "streaming/LivePrebufferController.h"

#include "core/Broker.h"
#include "core/Log.h"
#include "formats/DASHFragmentEventMessageEvent.h"
#include "formats/DASHParser.h"
#include "formats/LiveManifest.h"
#include "formats/LiveTimeSource.h"
#include "formats/MediaRequest.h"
#include "network/Client.h"
#include "network/HttpFunctions.h"
#include "network/TimeFunctions.h"
#include "streaming/RetryPolicyAfterInitialFailure.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include <plenkor/HttpClient.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Nothing is sent; cancels are accepted.
class LiveQuietTransport : public HttpClient {
 public:
  void send(const HttpRequest&, const std::shared_ptr<HttpResponseHandlerWrapper>&) override {}
  void cancel(const std::string&) override {}
  void setTimeout(int) override {}
  void shutdown(int32_t) override {}
};

// Every load is kept until the test answers it; the answers go through the
// callbacks the controller gave, which carry them to the main thread.
class LiveScriptedLoader : public FragmentLoader {
 public:
  struct Load {
    uint32_t index;
    int32_t quality;
    bool recoveryPolicy;
    Http::Request request;
    SuccessCallback onSuccess;
    FailureCallback onFailure;
  };

  Http::Request load(const FragmentLocator& locator, SuccessCallback onSuccess,
                     FailureCallback onFailure,
                     std::unique_ptr<Http::RetryPolicy> policy) override {
    Http::Request request = createMediaRequest(locator.uri);
    std::lock_guard<std::mutex> lock(mMutex);
    mLoads.push_back({locator.index, locator.representationIndex,
                      dynamic_cast<RetryPolicyAfterInitialFailure*>(policy.get()) != nullptr,
                      request, std::move(onSuccess), std::move(onFailure)});
    return request;
  }

  std::vector<Load> loads() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoads;
  }
  std::vector<uint32_t> indexes() const {
    std::vector<uint32_t> list;
    for (const Load& load : loads()) list.push_back(load.index);
    return list;
  }
  Load last() const { return loads().back(); }

 private:
  mutable std::mutex mMutex;
  std::vector<Load> mLoads;
};

// The error records among `log`'s: a failure the controller mends, passes
// over or hands to the reader as an error fragment is none; the reader tells
// the track's failure.
std::vector<std::string> errorRecords(const LogCapture& log) {
  std::vector<std::string> errors;
  for (const CapturedRecord& record : log.records()) {
    if (record.level >= PlayerLogLevel::Error) errors.push_back(record.message);
  }
  return errors;
}

// A fragment of `durationMs` (2000 by default) in sixteen packets, at its
// place in the stream (number 1 starts at 0), as the manifest has it.
Fragment::Ptr liveTestFragment(uint32_t index, int64_t durationMs = 2000) {
  std::shared_ptr<AVCodecContext> context(avcodec_alloc_context3(nullptr),
                                          [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->pkt_timebase = AVRational{1, 1000};
  auto fragment =
      Fragment::create(context, static_cast<int32_t>(index), 0, 0, Error(Error::kNoError));
  const int64_t packetMs = durationMs / 16;
  for (int64_t ms = 0; ms < durationMs; ms += packetMs) {
    std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    const int64_t startMs = (static_cast<int64_t>(index) - 1) * durationMs;
    packet->pts = startMs + ms;
    packet->duration = packetMs;
    fragment->addPacket(startMs + ms, packet);
  }
  return fragment;
}

// Availability start 1,000,000 ms, presentation delay 10 s, 2000 ms
// fragments numbered from 1 at time 0, two representations.
std::string liveControllerMpd(bool withAvailability, const std::string& extra) {
  return std::string(
             "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
             "type=\"dynamic\" ") +
         (withAvailability ? "availabilityStartTime=\"1970-01-01T00:16:40Z\" " : "") +
         "suggestedPresentationDelay=\"PT10S\"" + extra +
         ">\n<BaseURL>https://origin.test/live/</BaseURL>\n"
         "<Period id=\"p0\" start=\"PT0S\"><AdaptationSet>\n"
         "<InbandEventStream schemeIdUri=\"urn:plenkor:test:emsg\" value=\"1\"/>\n"
         "<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
         "initialization=\"i.m4s\" "
         "media=\"s-$RepresentationID$-$Number$.m4s\"/>\n"
         "<Representation id=\"0\" bandwidth=\"64000\"/><Representation id=\"1\" "
         "bandwidth=\"128000\"/>\n"
         "</AdaptationSet></Period>\n"
         "<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" "
         "value=\"https://origin.test/time\"/>\n</MPD>\n";
}

std::shared_ptr<LiveManifest> parseLive(const std::string& mpd) {
  std::shared_ptr<LiveManifest> manifest;
  DASHParser::parseLiveManifest(
      mpd, URI(), 0, 0, TrackURI("liveurl://origin.test/live.mpd"),
      [&](std::shared_ptr<TrackManifest> parsed) {
        manifest = std::dynamic_pointer_cast<LiveManifest>(parsed);
      },
      [](const Error& error) { ADD_FAILURE() << error; });
  return manifest;
}

std::shared_ptr<LiveManifest> liveControllerManifest(bool withAvailability = true,
                                                     const std::string& extra = "") {
  return parseLive(liveControllerMpd(withAvailability, extra));
}

// The same stream with segments of `segmentMs` and a presentation delay of
// `delayMs`.
std::string liveMpdWith(int64_t segmentMs, int64_t delayMs) {
  std::string mpd = liveControllerMpd(true, "");
  const auto replace = [&mpd](const std::string& from, const std::string& to) {
    const size_t at = mpd.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << from;
      return;
    }
    mpd.replace(at, from.size(), to);
  };
  char delay[32];
  std::snprintf(delay, sizeof delay, "PT%.3fS", static_cast<double>(delayMs) / 1000.0);
  replace("PT10S", delay);
  replace("duration=\"2000\"", "duration=\"" + std::to_string(segmentMs) + "\"");
  return mpd;
}

constexpr int64_t kLiveAvailabilityMs = 1000000;

class LivePrebufferControllerTest : public test::DispatcherFixture {
 protected:
  struct Delayed {
    int64_t delayMs;
    std::function<void()> task;
    // On the injected clock, when it was posted plus its delay.
    int64_t dueMs = 0;
  };
  struct SyncRequest {
    std::vector<LiveTimeSource> sources;
    LiveTimeSynchronizer::SuccessCallback onSuccess;
    LiveTimeSynchronizer::FailureCallback onFailure;
  };

  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kIOThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    Broker::initialize();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
    Http::Client::initialize(mTransport);
    setCurrentTimeMillisSource([this] { return mNowMs.load(); });
  }

  void TearDown() override {
    onMain([&] { mController.reset(); });
    mDelayed.clear();
    mSyncs.clear();
    test::drain(Dispatcher::kIOThread);
    setCurrentTimeMillisSource(nullptr);
    Http::Client::shutdown();
    Broker::shutdown();
    DispatcherFixture::TearDown();
    EXPECT_TRUE(mThreadChecks.containing("Thread check failed").empty());
  }

  static void onMain(std::function<void()> work) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, std::move(work)));
  }
  static void settleMain() {
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  }

  void make(int32_t startIndex, int64_t clockDeltaMs,
            QualitySetting setting = QualitySetting::kFixedBitrateAlternate,
            bool withAvailability = true) {
    mManifest = mMpd.empty() ? liveControllerManifest(withAvailability, mExtraMpdAttributes)
                             : parseLive(mMpd);
    ASSERT_TRUE(mManifest);
    LivePrebufferController::Seams seams;
    seams.postDelayed = [this](int64_t delayMs, std::function<void()> task) {
      mDelayed.push_back({delayMs, std::move(task), mNowMs.load() + delayMs});
    };
    seams.synchronize = [this](const std::vector<LiveTimeSource>& sources,
                               LiveTimeSynchronizer::SuccessCallback onSuccess,
                               LiveTimeSynchronizer::FailureCallback onFailure) {
      mSyncs.push_back({sources, std::move(onSuccess), std::move(onFailure)});
    };
    onMain([&] {
      mController = std::make_shared<LivePrebufferController>(
          TrackURI("liveurl://origin.test/live.mpd"), mManifest, mLoader, setting, startIndex,
          mManifest->getSegmentDurationMs(), clockDeltaMs, std::move(seams));
      mController->start();
      mController->mRefreshManifestSignal.connect(
          [this](bool retry) { mRefreshes.push_back(retry); });
    });
  }

  void loadMore() {
    onMain([&] { mController->loadMoreIfNeeded(); });
  }
  void succeed(const LiveScriptedLoader::Load& load) {
    load.onSuccess(load.request, liveTestFragment(load.index));
    settleMain();
  }
  void failLast(uint16_t status) {
    const LiveScriptedLoader::Load load = mLoader->last();
    load.onFailure(load.request, Http::fragmentErrorFromStatus(status), status);
    settleMain();
  }
  // Runs the posted tasks (on the main thread, as the Dispatcher would).
  void runDelayed() {
    std::vector<Delayed> due;
    due.swap(mDelayed);
    for (Delayed& each : due) onMain(each.task);
  }

  std::shared_ptr<LiveQuietTransport> mTransport = std::make_shared<LiveQuietTransport>();
  std::shared_ptr<LiveScriptedLoader> mLoader = std::make_shared<LiveScriptedLoader>();
  std::shared_ptr<LiveManifest> mManifest;
  std::shared_ptr<LivePrebufferController> mController;
  std::atomic<int64_t> mNowMs{0};
  std::vector<Delayed> mDelayed;
  std::vector<SyncRequest> mSyncs;
  std::vector<bool> mRefreshes;
  std::string mExtraMpdAttributes;
  // A whole MPD of the test's own instead of the default one.
  std::string mMpd;
  LogCapture mThreadChecks;
};

TEST_F(LivePrebufferControllerTest, LiveEdgeFollowsTheServerClock) {
  const struct {
    const char* name;
    int64_t deltaMs;
    int64_t localNowMs;
    uint32_t edge;
  } cases[] = {
      {"local clock 2 s ahead", 2000, 1062000, 25},
      {"just past a boundary", 2000, 1062001, 26},
      {"same clocks", 0, 1062000, 26},
      {"stream younger than the delay", 0, 1005000, 1},
      {"before the stream", 0, 900000, 1},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    mNowMs = each.localNowMs;
    make(1, each.deltaMs);
    onMain([&] { EXPECT_EQ(mController->getLiveEdgeIndex(), each.edge); });
  }
}

TEST_F(LivePrebufferControllerTest, EndedStreamKeepsItsLastFragmentAsLiveEdge) {
  // Fragments 1 to 30; the server is well past the end.
  mExtraMpdAttributes = " mediaPresentationDuration=\"PT60S\"";
  mNowMs = kLiveAvailabilityMs + 200000;
  make(10, 0);
  onMain([&] {
    EXPECT_EQ(mController->getLiveEdgeIndex(), 30u);
    EXPECT_EQ(mController->skipToLiveIfBehind(10), 30);
  });
  loadMore();
  // Away from the start fragment the first quality is prepared with the
  // fragment before (a warm-up), then the live edge loads.
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{29}));
  succeed(mLoader->last());
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{29, 30}));
  succeed(mLoader->last());
  onMain([&] { EXPECT_TRUE(mController->isBufferedToEnd()); });
  EXPECT_EQ(mLoader->loads().size(), 2u);
}

TEST_F(LivePrebufferControllerTest, FallingTooFarBehindSkipsToTheLiveEdge) {
  make(10, 2000);
  LogCapture log;
  mNowMs = 1064000;  // live edge 26: 16 fragments, 32,000 ms behind
  onMain([&] { EXPECT_EQ(mController->skipToLiveIfBehind(10), 26); });
  EXPECT_EQ(
      log.containing("Accumulate delay: 32000 reaches the maximum allowed delay: 30000 for a live "
                     "stream. Skip to live")
          .size(),
      1u);
  mNowMs = 1062000;  // live edge 25: exactly the allowed delay
  onMain([&] {
    EXPECT_EQ(mController->skipToLiveIfBehind(10), 10);
    EXPECT_EQ(mController->skipToLiveIfBehind(40), 40);
  });
}

TEST_F(LivePrebufferControllerTest, FragmentsLoadOnlyOnceTheyEndedOnTheServer) {
  // Server clock 2 s behind; fragment 25 ends at server time 1,050,000.
  mNowMs = 1052000 - 300;
  make(25, 2000);
  loadMore();
  EXPECT_TRUE(mLoader->loads().empty());
  onMain([&] { EXPECT_EQ(mController->getTimeUntilAvailableMs(25), 300); });

  mNowMs = 1052000;
  loadMore();
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{25}));
  EXPECT_FALSE(mLoader->last().recoveryPolicy);
  succeed(mLoader->last());
  // 26 ends 2000 ms later: nothing until then, then exactly one request each.
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{25}));
  for (uint32_t next = 26; next <= 28; ++next) {
    mNowMs = 1052000 + (next - 25) * 2000 - 1;
    loadMore();
    EXPECT_EQ(mLoader->loads().size(), next - 25);
    mNowMs += 1;
    loadMore();
    loadMore();
    ASSERT_EQ(mLoader->last().index, next);
    succeed(mLoader->last());
  }
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{25, 26, 27, 28}));
}

// Nothing but the controller's own timers moves loading on: each fragment not
// yet on the server is asked for once, when its end has passed there.
TEST_F(LivePrebufferControllerTest, AFragmentNotYetOnTheServerIsAskedForWhenItEnds) {
  // Server clock 2 s behind; fragment 25 ends at server time 1,050,000.
  mNowMs = 1052000 - 300;
  make(25, 2000);
  loadMore();
  loadMore();
  EXPECT_TRUE(mLoader->loads().empty());
  ASSERT_EQ(mDelayed.size(), 1u) << "one look again, however often loading is asked for";
  EXPECT_EQ(mDelayed[0].delayMs, 300);
  mNowMs += 300;
  runDelayed();
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{25}));
  for (uint32_t next = 26; next <= 40; ++next) {
    succeed(mLoader->last());
    // The first fragment, just on the server, also looks again at the
    // buffer when it has been there for the start margin.
    ASSERT_EQ(mDelayed.size(), next == 26 ? 2u : 1u) << "fragment " << next;
    mNowMs += mDelayed[0].delayMs;
    runDelayed();
    ASSERT_EQ(mLoader->last().index, next);
  }
  std::vector<uint32_t> expected;
  for (uint32_t index = 25; index <= 40; ++index) expected.push_back(index);
  EXPECT_EQ(mLoader->indexes(), expected);
  // A look that finds a request already pending neither loads nor waits again.
  runDelayed();
  EXPECT_EQ(mLoader->loads().size(), expected.size());
  EXPECT_TRUE(mDelayed.empty());
}

TEST_F(LivePrebufferControllerTest,
       WithoutAvailabilityStartEveryFragmentIsThereAndNothingIsSkipped) {
  mNowMs = 5000000;
  make(3, 0, QualitySetting::kFixedBitrateAlternate, false);
  onMain([&] {
    EXPECT_EQ(mController->getTimeUntilAvailableMs(1000), 0);
    EXPECT_EQ(mController->skipToLiveIfBehind(3), 3);
  });
  loadMore();
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{3}));
}

TEST_F(LivePrebufferControllerTest, QualitySettingPicksOneVariant) {
  const struct {
    QualitySetting setting;
    uint32_t quality;
  } cases[] = {{QualitySetting::kAdaptive, 0},
               {QualitySetting::kFixedBitrate, 1},
               {QualitySetting::kBufferOccupancy, 1},
               {QualitySetting::kFixedBitrateAlternate, 0}};
  for (const auto& each : cases) {
    mNowMs = 1062000;
    make(25, 0, each.setting);
    onMain([&] {
      EXPECT_EQ(mController->selectQuality(), each.quality) << static_cast<int>(each.setting);
    });
  }
}

TEST_F(LivePrebufferControllerTest, PausedTicksKeepTheBufferAFragmentBelowTarget) {
  test::ScopedSettings settings(
      "{\"zarnel\":{\"prebuffer\":{\"live\":{\"targetDurationMS\":10000}}}}");
  mNowMs = kLiveAvailabilityMs + 60 * 2000;  // fragment 60 has just ended
  make(60, 0);
  onMain([&] { mController->cancelScheduledLoading(); });
  std::vector<int64_t> delays;
  while (!mDelayed.empty() && delays.size() < 20) {
    // Time passes as the tick asked; one more fragment ends each time.
    delays.push_back(mDelayed.front().delayMs);
    mNowMs += std::max<int64_t>(mDelayed.front().delayMs, 0);
    const size_t before = mLoader->loads().size();
    runDelayed();
    if (mLoader->loads().size() > before) succeed(mLoader->last());
  }
  // The tick that finds 8,000 ms buffered (the target less one fragment)
  // posts no other; its own load still completes.
  EXPECT_EQ(delays, (std::vector<int64_t>{0, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{60, 61, 62, 63, 64}));
  EXPECT_TRUE(mDelayed.empty());
  mNowMs += 10000;
  onMain([&] { EXPECT_EQ(mController->getBufferedDurationMs(), 10000); });
  loadMore();
  EXPECT_EQ(mLoader->loads().size(), 5u);

  // Resumed, a tick still queued runs once and posts nothing more.
  onMain([&] {
    mController->scheduleLoading();
    mController->cancelScheduledLoading();
    mController->scheduleLoading();
  });
  runDelayed();
  EXPECT_TRUE(mDelayed.empty());
}

TEST_F(LivePrebufferControllerTest, EventMessageRefreshesTheManifestOnce) {
  mNowMs = 1062000;
  make(25, 0);
  const auto publish = [](const std::string& scheme, const std::string& value, uint32_t index) {
    EventMessageParser::EventMessage message;
    message.schemeIdUri = scheme;
    message.value = value;
    DASHFragmentEventMessageEvent::publish(message, index);
    settleMain();
  };
  publish("urn:plenkor:test:emsg", "2", 25);
  publish("urn:other", "1", 25);
  EXPECT_TRUE(mRefreshes.empty());
  LogCapture log;
  publish("urn:plenkor:test:emsg", "1", 25);
  publish("urn:plenkor:test:emsg", "1", 26);
  EXPECT_EQ(mRefreshes, (std::vector<bool>{false}));
  EXPECT_EQ(
      log.containing("Trigger manifest refreshing due to EMSG atom found in fragment #: 25").size(),
      1u);

  // Meanwhile loads only note their index.
  loadMore();
  EXPECT_TRUE(mLoader->loads().empty());
  onMain([&] { mController->setManifest(liveControllerManifest(), false); });
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{25}));
  EXPECT_FALSE(mLoader->last().recoveryPolicy);
  onMain([&] { EXPECT_FALSE(mController->isRefreshingManifest()); });
}

TEST_F(LivePrebufferControllerTest, MissingFragmentGoesThroughResyncRefreshAndSkips) {
  mNowMs = 1092000;  // live edge 41
  make(40, 0);
  loadMore();
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{40}));
  LogCapture log;

  failLast(404);
  ASSERT_EQ(mSyncs.size(), 1u);
  EXPECT_EQ(
      mSyncs[0].sources,
      (std::vector<LiveTimeSource>{{LiveTimeSource::Kind::kHttpIso, "https://origin.test/time"}}));
  EXPECT_EQ(log.containing("Retrying time sync").size(), 1u);
  // The local clock turns out 3 s ahead; fragment 40 has ended on the server.
  mSyncs[0].onSuccess(3000, mNowMs.load());
  settleMain();
  onMain([&] { EXPECT_EQ(mController->getClockDeltaMs(), 3000); });
  ASSERT_EQ(mDelayed.size(), 1u);
  EXPECT_EQ(mDelayed[0].delayMs, 0);
  runDelayed();
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{40, 40}));
  EXPECT_TRUE(mLoader->last().recoveryPolicy);

  failLast(404);
  EXPECT_EQ(mRefreshes, (std::vector<bool>{true}));
  onMain([&] { mController->setManifest(liveControllerManifest(), true); });
  ASSERT_EQ(mLoader->indexes(), (std::vector<uint32_t>{40, 40, 40}));
  EXPECT_TRUE(mLoader->last().recoveryPolicy);

  // Ten skips at most, one fragment at a time.
  for (uint32_t next = 41; next <= 50; ++next) {
    failLast(404);
    ASSERT_EQ(mLoader->last().index, next);
    EXPECT_TRUE(mLoader->last().recoveryPolicy);
  }
  onMain([&] { EXPECT_EQ(mController->getSkippedFragmentCount(), 10u); });
  // Each segment passed over is told once, in a warning naming it.
  for (uint32_t skipped = 40; skipped < 50; ++skipped) {
    const std::vector<CapturedRecord> told =
        log.containing("Skipped fragment #" + std::to_string(skipped) + " ");
    ASSERT_EQ(told.size(), 1u) << skipped;
    EXPECT_EQ(told[0].level, PlayerLogLevel::Warning);
  }
  failLast(404);
  EXPECT_EQ(mLoader->last().index, 50u);
  EXPECT_EQ(
      log.containing("Error loading a live stream fragment after all attempts, HTTP response : 404 "
                     "( fragment index = 50 ) ")
          .size(),
      1u);
  EXPECT_EQ(mRefreshes.size(), 1u);
  onMain([&] {
    Fragment::Ptr failed;
    EXPECT_EQ(mController->nextFragment(failed).getCode(),
              Http::fragmentErrorFromStatus(404).getCode());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->getIndex(), 50);
  });
  EXPECT_EQ(errorRecords(log), std::vector<std::string>{});
}

TEST_F(LivePrebufferControllerTest, ReloadAfterResyncWaitsForTheFragmentOnTheServerClock) {
  const struct {
    const char* name;
    bool synced;
    int64_t deltaMs;
    int64_t waitMs;
  } cases[] = {
      // Server clock 13 s behind: fragment 40 ends 1 s from now there.
      {"local clock ahead", true, 13000, 1000},
      {"failed sync keeps the old delta", false, 0, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    mLoader = std::make_shared<LiveScriptedLoader>();
    mSyncs.clear();
    mDelayed.clear();
    mNowMs = 1092000;
    make(40, 0);
    loadMore();
    failLast(404);
    ASSERT_EQ(mSyncs.size(), 1u);
    LogCapture log;
    if (each.synced) {
      mSyncs[0].onSuccess(each.deltaMs, mNowMs.load());
    } else {
      mSyncs[0].onFailure(Error(Error::kNetworkRequestFailed), mNowMs.load());
    }
    settleMain();
    onMain([&] { EXPECT_EQ(mController->getClockDeltaMs(), each.deltaMs); });
    ASSERT_EQ(mDelayed.size(), 1u);
    EXPECT_EQ(mDelayed[0].delayMs, each.waitMs);
    EXPECT_EQ(log.containing("Wait for " + std::to_string(each.waitMs) +
                             " milliseconds and try loading fragment: #40after resync clock time")
                  .size(),
              1u);
    EXPECT_EQ(mLoader->loads().size(), 1u);
    runDelayed();
    EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{40, 40}));
    // A clock left unsynchronized plays on: a warning, not an error.
    EXPECT_EQ(errorRecords(log), std::vector<std::string>{});
    EXPECT_EQ(log.containing("Failed to synchronize time for track uri").size(),
              each.synced ? 0u : 1u);
  }
}

TEST_F(LivePrebufferControllerTest, OtherStatusesTakeShorterRoads) {
  const struct {
    const char* name;
    uint16_t status;
    bool refreshFirst;
    std::vector<uint32_t> loads;
    size_t refreshes;
    size_t finalLines;
    // What the consumer meets at fragment 40: a refusal is told as a
    // refused fragment with its status, as on the on-demand roads.
    Error::Code met;
    int64_t detail;
  } cases[] = {
      {"forbidden is final at once", 403, false, {40}, 0, 1, Error::kFragmentRequestFailed, 403},
      {"server error asks for a manifest", 503, false, {40}, 1, 0, Error::kStalling, 0},
      {"server error during a refresh skips ahead", 503, true, {40, 41}, 1, 0, Error::kStalling, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    mLoader = std::make_shared<LiveScriptedLoader>();
    mRefreshes.clear();
    mNowMs = 1092000;
    make(40, 0);
    loadMore();
    if (each.refreshFirst) {
      EventMessageParser::EventMessage message;
      message.schemeIdUri = "urn:plenkor:test:emsg";
      message.value = "1";
      DASHFragmentEventMessageEvent::publish(message, 40);
      settleMain();
    }
    LogCapture log;
    failLast(each.status);
    EXPECT_TRUE(mSyncs.empty());
    EXPECT_EQ(mLoader->indexes(), each.loads);
    EXPECT_EQ(mRefreshes.size(), each.refreshes);
    EXPECT_EQ(log.containing("Error loading a live stream fragment after all attempts").size(),
              each.finalLines);
    EXPECT_EQ(errorRecords(log), std::vector<std::string>{});
    onMain([&] {
      Fragment::Ptr fragment;
      const Error met = mController->getFragment(40, fragment);
      EXPECT_EQ(met.getCode(), each.met) << met;
      EXPECT_EQ(met.getDetail(), each.detail) << met;
    });
  }
}

// A segment passed over after a wait that left playback too far behind the
// live edge: it and every one after it up to the live edge are told, each
// once, in a warning naming it; loading goes on at the live edge.
TEST_F(LivePrebufferControllerTest, SkipPastTheLiveEdgeTellsEverySegmentPassedOver) {
  mNowMs = 1092000;
  make(40, 0);
  loadMore();
  EventMessageParser::EventMessage message;
  message.schemeIdUri = "urn:plenkor:test:emsg";
  message.value = "1";
  DASHFragmentEventMessageEvent::publish(message, 40);
  settleMain();
  // The server answered 503 for 40 s meanwhile.
  mNowMs = 1132000;
  int32_t live = 0;
  onMain([&] { live = static_cast<int32_t>(mController->getLiveEdgeIndex()); });
  ASSERT_GT(live, 41 + 15);
  LogCapture log;
  failLast(503);
  EXPECT_EQ(mLoader->last().index, static_cast<uint32_t>(live));
  EXPECT_EQ(log.containing("that the origin never served").size(), 1u);
  for (int32_t index = 40; index < live; ++index) {
    const std::vector<CapturedRecord> told =
        log.containing("Skipped fragment #" + std::to_string(index) + " ");
    ASSERT_EQ(told.size(), 1u) << index;
    EXPECT_EQ(told[0].level, PlayerLogLevel::Warning);
  }
  EXPECT_EQ(log.containing("Skipped fragment #" + std::to_string(live) + " ").size(), 0u);
  EXPECT_EQ(errorRecords(log), std::vector<std::string>{});
}

TEST_F(LivePrebufferControllerTest, LateAnswersOfReplacedRequestsAreIgnored) {
  mNowMs = 1092000;
  make(40, 0);
  loadMore();
  const LiveScriptedLoader::Load first = mLoader->last();
  // A seek elsewhere replaces the request.
  onMain([&] { mController->loadFragmentAt(30); });
  first.onFailure(first.request, Error(Error::kNetworkRequestCancelled), 0);
  settleMain();
  EXPECT_TRUE(mSyncs.empty());
  EXPECT_EQ(mLoader->indexes(), (std::vector<uint32_t>{40, 30}));
}

TEST(RetryPolicyAfterInitialFailureTest, NotFoundIsRetryable) {
  RetryPolicyAfterInitialFailure policy;
  for (uint16_t status : {404, 429, 500, 503})
    EXPECT_TRUE(policy.isRetryableStatus(status)) << status;
  for (uint16_t status : {400, 403}) EXPECT_FALSE(policy.isRetryableStatus(status)) << status;
}

TEST(RetryPolicyAfterInitialFailureTest, RetryCountIsReadAsAByte) {
  const struct {
    const char* value;
    uint8_t retries;
  } cases[] = {{"300", 3}, {"7", 7}, {"-1", 3}, {"lots", 3}};
  for (const auto& each : cases) {
    test::ScopedSettings settings(
        std::string("{\"zarnel\":{\"network\":{\"retryPolicy\":{\"live\":{\"maxRetries\":\"") +
        each.value + "\"}}}}}");
    RetryPolicyAfterInitialFailure policy;
    EXPECT_EQ(policy.backoff().maxRetries(), each.retries) << each.value;
  }
  RetryPolicyAfterInitialFailure unset;
  EXPECT_EQ(unset.backoff().maxRetries(), 3);
}

// Ninety seconds of a live stream on the injected clocks: the first
// fragment arrives in 50 ms, every later one in 150 to 400 ms; a reader in the manner of the packet
// reader takes the next fragment when the device is within kReadAheadMs of the end of what it has
// (the frame queue's reach), or, having found none, when the controller says the buffer is ready;
// the device stalls when it has played everything before the next fragment is taken, and then asks
// for a rebuffer as the track does. Segments of 1.92 s and 1.28 s, presentation delays of 0, 1 and
// 2 segments, the start just after a segment edge, in the middle and just before the next edge:
// playback starts at the stated edge and never stalls.
TEST_F(LivePrebufferControllerTest, NinetySecondsOfLivePlayWithoutAStall) {
  // A quick first answer, slower ones after it: the start must leave room
  // for them.
  const auto fetchMs = [](size_t load) -> int64_t {
    return load == 0 ? 50 : 150 + static_cast<int64_t>(load * 97 % 251);
  };
  constexpr int64_t kReadAheadMs = 940;
  constexpr int64_t kRunMs = 90000;
  for (const int64_t segmentMs : {int64_t{1920}, int64_t{1280}}) {
    for (const int delaySegments : {0, 1, 2}) {
      for (const int64_t phaseMs : {int64_t{1}, segmentMs / 2, segmentMs - 1}) {
        SCOPED_TRACE(std::to_string(segmentMs) + " ms segments, delay " +
                     std::to_string(delaySegments) + ", " + std::to_string(phaseMs) +
                     " ms into a segment");
        mMpd = liveMpdWith(segmentMs, delaySegments * segmentMs);
        mNowMs = kLiveAvailabilityMs + 20 * segmentMs + phaseMs;
        const int64_t startMs = mNowMs;
        // The segment that holds now less the delay, numbered from 1, as the
        // track builder picks it.
        const int32_t edge =
            static_cast<int32_t>((20 * segmentMs + phaseMs - delaySegments * segmentMs) /
                                 segmentMs) +
            1;
        mLoader = std::make_shared<LiveScriptedLoader>();
        mDelayed.clear();
        make(edge, 0, QualitySetting::kAdaptive);
        std::atomic<int> readySignals{0};
        onMain([&] {
          mController->mBufferReadySignal.connect([&readySignals] { ++readySignals; });
          Fragment::Ptr none;
          EXPECT_EQ(mController->getFragment(edge, none).getCode(), Error::kStalling);
        });

        std::vector<int64_t> loadDue;
        size_t answered = 0;
        bool playing = false;
        bool waiting = true;  // for the first fragment
        bool stalled = false;
        int stalls = 0;
        int seenSignals = 0;
        int64_t deviceEndMs = 0;
        std::vector<int32_t> taken;
        const auto take = [&]() {
          Fragment::Ptr next;
          Error result(Error::kNoError);
          onMain([&] { result = mController->nextFragment(next); });
          if (result.isError() || !next) return false;
          taken.push_back(next->getIndex());
          const int64_t now = mNowMs;
          deviceEndMs = (!playing || now > deviceEndMs ? now : deviceEndMs) + next->getDurationMs();
          playing = true;
          waiting = false;
          stalled = false;
          return true;
        };
        while (mNowMs < startMs + kRunMs) {
          // What is due now, until nothing moves.
          for (bool moved = true; moved;) {
            moved = false;
            const std::vector<LiveScriptedLoader::Load> loads = mLoader->loads();
            while (loadDue.size() < loads.size())
              loadDue.push_back(mNowMs + fetchMs(loadDue.size()));
            while (answered < loads.size() && loadDue[answered] <= mNowMs) {
              const LiveScriptedLoader::Load& load = loads[answered++];
              load.onSuccess(load.request, liveTestFragment(load.index, segmentMs));
              settleMain();
              moved = true;
            }
            std::vector<Delayed> due;
            for (auto it = mDelayed.begin(); it != mDelayed.end();) {
              if (it->dueMs <= mNowMs) {
                due.push_back(std::move(*it));
                it = mDelayed.erase(it);
              } else {
                ++it;
              }
            }
            for (Delayed& each : due) onMain(each.task);
            moved = moved || !due.empty();
            if (waiting && readySignals > seenSignals) {
              seenSignals = readySignals;
              moved = take() || moved;
            }
            if (playing && !waiting && mNowMs >= deviceEndMs - kReadAheadMs) {
              if (!take()) waiting = true;
              moved = true;
            }
            if (playing && waiting && !stalled && mNowMs >= deviceEndMs) {
              stalled = true;
              ++stalls;
              onMain([&] { mController->startRebuffer(); });
              moved = true;
            }
          }
          // On to the next thing that can happen.
          int64_t next = startMs + kRunMs;
          if (answered < loadDue.size()) next = std::min(next, loadDue[answered]);
          for (const Delayed& each : mDelayed) next = std::min(next, each.dueMs);
          if (playing && !waiting) next = std::min(next, deviceEndMs - kReadAheadMs);
          if (playing && waiting && !stalled) next = std::min(next, deviceEndMs);
          mNowMs = std::max(next, mNowMs.load() + 1);
        }
        EXPECT_EQ(stalls, 0);
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.front(), edge);
        for (size_t i = 1; i < taken.size(); ++i) ASSERT_EQ(taken[i], taken[i - 1] + 1) << i;
        // Playback went on to the end of the run (a fragment less, for the
        // one on its way).
        EXPECT_GE(static_cast<int64_t>(taken.size()) * segmentMs,
                  kRunMs - 2 * segmentMs - segmentMs / 2);
        onMain([&] { mController.reset(); });
        mDelayed.clear();
      }
    }
  }
}

}  // namespace
}  // namespace plenkor
