#include "streaming/StreamingPrebufferController.h"

#include "StreamingControllerMedia.h"
#include "core/Broker.h"
#include "network/Client.h"
#include "network/HttpFunctions.h"
#include "network/RequestId.h"
#include "services/CustomerSubscription.h"
#include "streaming/StartHighSelector.h"
#include "support/DispatcherFixture.h"
#include "support/FakeFragmentLoader.h"
#include "support/FunctionClock.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"

#include <plenkor/HttpClient.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::FakeFragmentLoader;
using test::LadderManifest;

// The host transport of these tests: nothing is sent, cancels are recorded.
class CancelRecordingTransport : public HttpClient {
 public:
  void send(const HttpRequest&, const std::shared_ptr<HttpResponseHandlerWrapper>&) override {}
  void cancel(const std::string& requestId) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled.push_back(requestId);
  }
  void setTimeout(int) override {}
  void shutdown(int32_t) override {}

  std::vector<std::string> cancelled() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mCancelled;
};

// Opens what the tests look at inside the controller.
class ProbedController : public StreamingPrebufferController {
 public:
  using StreamingPrebufferController::StreamingPrebufferController;

  void setAheadMs(int64_t ms) { mBufferedAheadMs = ms; }
  BitrateSelector* adaptiveSelector() const { return mBitrateSelector.get(); }
  BitrateSelector* settingSelector() const { return mBitrateSelectorForQualitySetting.get(); }
  int32_t currentQualityIndex() const { return mCurrentQualityIndex; }
  int32_t pendingIndex() const { return mPendingFragmentIndex; }
  bool contains(int32_t index) const { return mBuffer.contains(index); }
};

// A ladder whose list the first loaded fragment lengthens by one, as a
// template's list grows once a fragment shows the media's lead-in.
class LengtheningLadder : public LadderManifest {
 public:
  explicit LengtheningLadder(const std::vector<uint32_t>& kbps) : LadderManifest(kbps, 20) {
    setFragmentCount(19);
  }
  void updateFragmentTimes(const std::shared_ptr<Fragment>& /*fragment*/) override {
    setFragmentCount(20);
  }
};

class StreamingPrebufferControllerTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kIOThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    Broker::initialize();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
    Http::Client::initialize(mTransport);
  }

  void TearDown() override {
    settle();
    onMain([&] { mController.reset(); });
    test::drain(Dispatcher::kIOThread);
    Http::Client::shutdown();
    StartHighSelectorState::destroyInstance();
    Broker::shutdown();
    DispatcherFixture::TearDown();
    // Every controller call above ran on the pool that owns it.
    EXPECT_TRUE(mThreadChecks.containing("Thread check failed").empty());
  }

  static void onMain(std::function<void()> work) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, std::move(work)));
  }

  // A controller over the four-bitrate media; a target of 0 takes the
  // settings' targets (the builders' form).
  // Each read of the arrival clock moves it on by `transferMs`: every
  // transfer takes that long. The default is a network too slow to lift the
  // quality above what the buffer level chooses.
  // A manifest given takes the place of the ladder of 20 fragments.
  std::shared_ptr<ProbedController> makeController(
      const std::string& trackUri, QualitySetting setting, int64_t targetMs = 0,
      int64_t transferMs = 3600000, std::shared_ptr<LadderManifest> manifest = nullptr) {
    const test::LadderMedia& media = test::ladderMedia();
    EXPECT_GE(media.fragmentCount(), 20);
    mManifest = manifest ? std::move(manifest) : std::make_shared<LadderManifest>(media.kbps, 20);
    mLoader = std::make_shared<FakeFragmentLoader>(
        [&media](const FragmentLocator& locator) { return media.makeFragment(locator); });
    // UTC on mNowSeconds; each monotonic read moves the arrival time on.
    const Clock& clock = *mClocks.emplace_back(std::make_unique<test::FunctionClock>(
        [this, transferMs] { return mArrivalMs += transferMs; },
        [this] { return mNowSeconds.load() * 1000; }));
    onMain([&] {
      if (targetMs == 0) {
        mController = std::make_shared<ProbedController>(TrackURI(trackUri), mManifest, mLoader,
                                                         setting, clock);
      } else {
        mController = std::make_shared<ProbedController>(TrackURI(trackUri), mManifest, mLoader,
                                                         targetMs, setting, clock);
      }
      mController->start();
      mController->mRefreshManifestSignal.connect([this](bool retry) {
        EXPECT_TRUE(retry);
        ++mRefreshRequests;
      });
    });
    return mController;
  }

  // Lets every answer and every load it starts run until nothing moves. On a
  // loaded machine one quiet round was seen to fall between an answer and the
  // load it starts (the next load then appeared after the checks), so the
  // count must stay put for two rounds in a row.
  void settle() {
    size_t before = SIZE_MAX;
    int stillRounds = 0;
    for (int round = 0; round < 1000; ++round) {
      ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
      ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
      const size_t now = mLoader ? mLoader->loadCount() : 0;
      stillRounds = now == before ? stillRounds + 1 : 0;
      if (stillRounds == 2) return;
      before = now;
    }
    FAIL() << "loading never settled";
  }

  // The loader holds its answers; fragment 0 is asked for and comes, and
  // the load after it goes out (held).
  void loadTheStartFragmentHeld() {
    mLoader->hold(true);
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
    ASSERT_TRUE(mLoader->release(0));
    settle();
    ASSERT_EQ(mLoader->loadCount(), 2u);
  }

  Error getFragment(int32_t index, Fragment::Ptr& fragment) {
    Error result(Error::kNoError);
    onMain([&] { result = mController->getFragment(index, fragment); });
    return result;
  }

  std::vector<std::string> cancelledIds() {
    EXPECT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
    return mTransport->cancelled();
  }

  LogLevelGuard mLogLevel;
  LogCapture mThreadChecks;
  std::shared_ptr<CancelRecordingTransport> mTransport =
      std::make_shared<CancelRecordingTransport>();
  // Every controller's clock, kept while any controller may read it.
  std::vector<std::unique_ptr<test::FunctionClock>> mClocks;
  std::shared_ptr<LadderManifest> mManifest;
  std::shared_ptr<FakeFragmentLoader> mLoader;
  std::shared_ptr<ProbedController> mController;
  std::atomic<int64_t> mNowSeconds{1700000000};
  std::atomic<int64_t> mArrivalMs{0};
  std::atomic<int> mRefreshRequests{0};
};

TEST_F(StreamingPrebufferControllerTest,
       LoadsOneFragmentAtATimeUpToTheTargetAndResumesAsTheyAreTaken) {
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  EXPECT_FALSE(fragment);
  settle();
  // About 2 s fragments up to the 30 s target, at the lowest bitrate while
  // the buffer is below the reservoir.
  auto expectFilledToTarget = [&](size_t taken) {
    onMain([&] {
      const int64_t buffered = controller->getBufferedDurationMs();
      EXPECT_GE(buffered, 30000);
      EXPECT_LT(buffered, 30000 + 2100);
      EXPECT_FALSE(controller->shouldLoadMore());
      EXPECT_EQ(controller->getBufferedFragmentCount() + taken, mLoader->loadCount());
      EXPECT_EQ(controller->getNextFragmentIndex(), static_cast<int32_t>(mLoader->loadCount()));
    });
  };
  expectFilledToTarget(0);
  EXPECT_GE(mLoader->loadCount(), 14u);
  const size_t firstFill = mLoader->loadCount();

  EXPECT_FALSE(getFragment(0, fragment).isError());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 0);
  EXPECT_EQ(fragment->getQualityIndex(), 0);
  EXPECT_GT(fragment->getPackets().size(), 80u);
  settle();
  EXPECT_GT(mLoader->loadCount(), firstFill);
  expectFilledToTarget(1);
  for (const auto& load : mLoader->loads()) EXPECT_EQ(load.locator.representationIndex, 0);

  const auto loads = mLoader->loads();
  for (size_t i = 0; i < loads.size(); ++i) {
    EXPECT_EQ(loads[i].locator.index, i);
    EXPECT_EQ(loads[i].answeredBefore, i) << "load " << i << " overlapped an outstanding one";
  }
  EXPECT_TRUE(cancelledIds().empty());
}

// The buffer alone would keep all of these at the lowest quality (the 60 s
// reservoir); adaptive playback climbs as far as the last transfer carried
// with half again to spare, within the cap, from the second fragment on.
TEST_F(StreamingPrebufferControllerTest, AdaptiveQualityClimbsToWhatTheTransfersCarry) {
  struct Case {
    const char* name;
    QualitySetting setting;
    int64_t transferMs;  // per 2 s fragment
    int32_t cap;         // -1: none
    std::vector<int32_t> qualities;
  };
  const std::vector<Case> cases = {
      {"at once", QualitySetting::kAdaptive, 1, -1, {0, 3, 3, 3, 3, 3}},
      // 4x real time at 48 kbps carries 192 kbps: 96 fits, 160 not; at 96
      // kbps it carries 384: 256 fits exactly.
      {"four times real time", QualitySetting::kAdaptive, 500, -1, {0, 1, 3, 3, 3, 3}},
      {"real time", QualitySetting::kAdaptive, 2000, -1, {0, 0, 0, 0, 0, 0}},
      {"at once under a cap", QualitySetting::kAdaptive, 1, 1, {0, 1, 1, 1, 1, 1}},
      {"at once, buffer occupancy setting",
       QualitySetting::kBufferOccupancy,
       1,
       -1,
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto controller = makeController("dashurl://cdn.test/ladder", each.setting, 0, each.transferMs);
    if (each.cap >= 0) onMain([&] { controller->setMaxQuality(each.cap); });
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);  // starts the loading
    settle();
    std::vector<int32_t> qualities;
    for (int32_t index = 0; index < static_cast<int32_t>(each.qualities.size()); ++index) {
      ASSERT_FALSE(getFragment(index, fragment).isError()) << index;
      ASSERT_TRUE(fragment);
      qualities.push_back(fragment->getQualityIndex());
      settle();
    }
    EXPECT_EQ(qualities, each.qualities);
    onMain([&] { mController.reset(); });
    settle();
  }
}

// Climbing makes warm-ups: the fragment after one comes at the warm-up's
// quality even when a stall set the current quality back while the warm-up
// was on its way (the reader otherwise finds no warm-up for its quality),
// and the late answer of a warm-up that a seek replaced goes nowhere.
TEST_F(StreamingPrebufferControllerTest, TheFragmentAfterAWarmupComesAtTheWarmupsQuality) {
  for (const bool seekMeanwhile : {false, true}) {
    SCOPED_TRACE(seekMeanwhile ? "a seek meanwhile" : "a stall meanwhile");
    LogCapture log;
    auto controller =
        makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 6000, 1);
    loadTheStartFragmentHeld();
    if (HasFatalFailure()) return;
    Fragment::Ptr fragment;
    // Fragment 0 came at once: fragment 1 goes up, after a warm-up (held).
    EXPECT_EQ(mLoader->loads()[1].locator.index, 0u);
    EXPECT_EQ(mLoader->loads()[1].locator.representationIndex, 3);
    EXPECT_FALSE(getFragment(0, fragment).isError());
    onMain([&] {
      ASSERT_EQ(controller->getBufferedFragmentCount(), 0u);
      if (seekMeanwhile) {
        Fragment::Ptr none;
        EXPECT_EQ(controller->getFragment(8, none).getCode(), Error::kStalling);
      } else {
        controller->startRebuffer();
        EXPECT_EQ(controller->currentQualityIndex(), 0);
      }
    });
    ASSERT_TRUE(mLoader->release(1));
    settle();
    const auto loads = mLoader->loads();
    if (seekMeanwhile) {
      // The seek's load (at the same quality: no warm-up) is the last one,
      // and only the warm-up was cancelled.
      ASSERT_EQ(loads.size(), 3u);
      EXPECT_EQ(loads[2].locator.index, 8u);
      EXPECT_EQ(cancelledIds(), std::vector<std::string>{Http::toString(loads[1].request.id())});
      EXPECT_EQ(log.containing("The fetched warmup fragment is unexpected. Fragment : #0").size(),
                1u);
    } else {
      ASSERT_EQ(loads.size(), 3u);
      EXPECT_EQ(loads[2].locator.index, 1u);
      EXPECT_EQ(loads[2].locator.representationIndex, 3);
      ASSERT_TRUE(mLoader->release(2));
      settle();
      Fragment::Ptr next;
      onMain([&] {
        EXPECT_FALSE(controller->nextFragment(next).isError());
        ASSERT_TRUE(next);
        EXPECT_EQ(next->getIndex(), 1);
        EXPECT_TRUE(next->followsWarmup());
        const Fragment::Ptr warmup = controller->getWarmupFragment(0, next->getQualityIndex());
        ASSERT_TRUE(warmup);
        EXPECT_EQ(warmup->getQualityIndex(), 3);
      });
    }
    EXPECT_TRUE(log.containing("Expected fragment quality not found").empty());
    onMain([&] { mController.reset(); });
    settle();
  }
}

TEST_F(StreamingPrebufferControllerTest, ASeekCancelsTheOutstandingRequestAndDropsItsLateAnswer) {
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive);
  mLoader->hold(true);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  LogCapture log;
  // Asking again for the fragment being loaded keeps its request.
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  EXPECT_EQ(log.containing("Attempt to load duplicated fragemnt #0 while it is pending").size(),
            1u);
  EXPECT_EQ(mLoader->loadCount(), 1u);
  EXPECT_TRUE(cancelledIds().empty());

  EXPECT_EQ(getFragment(5, fragment).getCode(), Error::kStalling);
  auto loads = mLoader->loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1].locator.index, 5u);
  EXPECT_EQ(cancelledIds(), std::vector<std::string>{Http::toString(loads[0].request.id())});
  EXPECT_EQ(log.containing("Pending request for fragment 0 cancelling outstanding request").size(),
            1u);

  // The cancelled request's answer arrives anyway.
  ASSERT_TRUE(mLoader->release(0));
  settle();
  EXPECT_EQ(
      log.containing(" The fetched fragment is unexpected. Fragment : #0 Pending fragment : #5")
          .size(),
      1u);
  onMain([&] { EXPECT_EQ(controller->getBufferedFragmentCount(), 0u); });

  ASSERT_TRUE(mLoader->release(1));
  settle();
  EXPECT_FALSE(getFragment(5, fragment).isError());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 5);
}

// The late answer of a cancelled request arrives while nothing is pending and
// lengthens the manifest's list: nothing is pending after it either. (The
// count before is the mark of "nothing pending", and must not become a
// fragment waited for that no request will bring.)
TEST_F(StreamingPrebufferControllerTest, ALateAnswerThatLengthensTheListLeavesNothingPending) {
  auto controller =
      makeController("dashurl://cdn.test/lengthened", QualitySetting::kAdaptive, 1000, 3600000,
                     std::make_shared<LengtheningLadder>(test::ladderMedia().kbps));
  mLoader->hold(true);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  // The seek's fragment fails for good: an error fragment, nothing pending.
  mLoader->queueFailure(Error(Error::kNetworkRequestFailed), 0);
  EXPECT_EQ(getFragment(5, fragment).getCode(), Error::kStalling);
  ASSERT_TRUE(mLoader->release(1));
  settle();
  onMain([&] { EXPECT_FALSE(controller->isRequestInFlight()); });
  EXPECT_EQ(getFragment(5, fragment).getCode(), Error::kNetworkRequestFailed);

  ASSERT_TRUE(mLoader->release(0));
  settle();
  onMain([&] {
    EXPECT_EQ(mManifest->getFragmentCount(), 20);
    EXPECT_FALSE(controller->isRequestInFlight());
    EXPECT_EQ(controller->pendingIndex(), 20);
  });
  // The next fragment loads when asked for.
  mLoader->hold(false);
  EXPECT_EQ(getFragment(6, fragment).getCode(), Error::kStalling);
  settle();
  EXPECT_FALSE(getFragment(6, fragment).isError());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 6);
}

// A seek that settles in a fragment's first packet needs the fragment before
// to warm the decoder: it is loaded first, as a warm-up, only where the
// target lies within two codec frames (22 ms each here) of the fragment's
// start and neither fragment is buffered.
TEST_F(StreamingPrebufferControllerTest, ASeekNearAFragmentsStartLoadsTheFragmentBeforeFirst) {
  const struct {
    const char* name;
    int32_t index;
    int64_t intoMs;  // the target's distance from the fragment's start
    std::vector<uint32_t> loaded;
  } cases[] = {
      {"in the first packet", 12, 5, {11, 12}}, {"on the start", 12, 0, {11, 12}},
      {"within two frames", 12, 43, {11, 12}},  {"two frames in", 12, 44, {12}},
      {"mid-fragment", 12, 1000, {12}},         {"the fragment before buffered", 2, 5, {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto controller =
        makeController("dashurl://cdn.test/ladder", QualitySetting::kFixedBitrateAlternate,
                       3 * test::kControllerFragmentMs);
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
    settle();
    EXPECT_FALSE(getFragment(0, fragment).isError());
    const size_t before = mLoader->loadCount();
    Error result(Error::kNoError);
    onMain([&] {
      result = controller->getFragmentForSeek(
          each.index, each.index * test::kControllerFragmentMs + each.intoMs, fragment);
    });
    settle();
    std::vector<uint32_t> loaded;
    const auto loads = mLoader->loads();
    for (size_t i = before; i < loads.size() && loaded.size() < each.loaded.size() + 1; ++i)
      loaded.push_back(loads[i].locator.index);
    if (each.loaded.empty()) {
      EXPECT_FALSE(result.isError());
      ASSERT_TRUE(fragment);
      EXPECT_EQ(fragment->getIndex(), each.index);
      continue;
    }
    EXPECT_EQ(result.getCode(), Error::kStalling);
    ASSERT_GE(loaded.size(), each.loaded.size());
    loaded.resize(each.loaded.size());
    EXPECT_EQ(loaded, each.loaded);
    Fragment::Ptr next;
    onMain([&] {
      EXPECT_FALSE(controller->nextFragment(next).isError());
      ASSERT_TRUE(next);
      EXPECT_EQ(next->getIndex(), each.index);
      EXPECT_EQ(next->followsWarmup(), each.loaded.size() == 2u);
      const Fragment::Ptr warmup =
          controller->getWarmupFragment(each.index - 1, next->getQualityIndex());
      EXPECT_EQ(static_cast<bool>(warmup), each.loaded.size() == 2u);
    });
    onMain([&] { mController.reset(); });
    settle();
  }
}

TEST_F(StreamingPrebufferControllerTest, FailedFragmentsAreRetriedOrBecomeErrorFragments) {
  struct Case {
    const char* name;
    const char* trackUri;
    Error error;
    uint16_t status;
    int failures;
    size_t expectedLoads;
    Error::Code expectedCode;
  };
  const Case cases[] = {
      {"malformed data spends the budget", "dashurl://cdn.test/a", Error(Error::kFileFormat), 200,
       4, 4, Error::kFileFormat},
      {"a success within the budget", "dashurl://cdn.test/b", Error(Error::kFileFormat), 200, 3, 4,
       Error::kNoError},
      {"network failures are not retried here", "dashurl://cdn.test/c",
       Error(Error::kNetworkRequestFailed), 0, 1, 1, Error::kNetworkRequestFailed},
      {"DRM failures are not retried", "dashurl://cdn.test/d", Error(Error::kDRMDecryptionFailed),
       0, 1, 1, Error::kDRMDecryptionFailed},
      {"a forbidden catalogue track", "zeln://track/e", Error(Error::kNetworkRequestForbidden), 403,
       4, 4, Error::kFragmentRequestFailed},
      {"a missing fragment", "dashurl://cdn.test/f", Error(Error::kNoError), 404, 4, 4,
       Error::kFragmentRequestFailed},
      // The request's own policy has retried it with its back-off already.
      {"a server error", "dashurl://cdn.test/g", Error(Error::kNoError), 500, 1, 1,
       Error::kFragmentRequestFailed},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    // A target of one fragment: nothing else loads after it.
    auto controller = makeController(each.trackUri, QualitySetting::kAdaptive, 1000);
    for (int i = 0; i < each.failures; ++i) mLoader->queueFailure(each.error, each.status);
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
    settle();
    EXPECT_EQ(mLoader->loadCount(), each.expectedLoads);
    for (const auto& load : mLoader->loads()) EXPECT_EQ(load.locator.index, 0u);
    EXPECT_EQ(getFragment(0, fragment).getCode(), each.expectedCode);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->getIndex(), 0);
    EXPECT_EQ(mRefreshRequests.load(), 0);
    const bool forbidden = each.error.getCode() == Error::kNetworkRequestForbidden;
    EXPECT_EQ(
        log.containing("Overriding forbidden error with fragment request failed error for: uri = " +
                       std::string(each.trackUri) + " fragment index = 0 ) ")
            .size(),
        forbidden ? 1u : 0u);
    onMain([&] { mController.reset(); });
  }
}

TEST_F(StreamingPrebufferControllerTest,
       AFragmentStillForbiddenAfterARefreshFailsInsteadOfWaiting) {
  test::ScopedSettings settings(
      R"({"zarnel": {"prebuffer": {"default": {"retryRefreshManifestSecondsInterval": 60}}}})");
  LogCapture log;
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 1000);
  for (int i = 0; i < 5; ++i) mLoader->queueFailure(Error(Error::kNetworkRequestForbidden), 403);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  settle();
  EXPECT_EQ(mRefreshRequests.load(), 1);
  // Nothing reaches the consumer yet; the request waits for the new manifest.
  onMain([&] {
    EXPECT_EQ(controller->getBufferedFragmentCount(), 0u);
    EXPECT_EQ(controller->pendingIndex(), 0);
  });

  // Refused again from the refreshed manifest, even once the interval has
  // passed: no second refresh, the retries run out and the consumer meets
  // the failure.
  mNowSeconds += 61;
  onMain([&] { controller->setManifest(mManifest, true); });
  settle();
  EXPECT_EQ(mLoader->loadCount(), 5u);
  EXPECT_EQ(mRefreshRequests.load(), 1);
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kFragmentRequestFailed);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 0);
  EXPECT_EQ(
      log.containing("Overriding forbidden error with fragment request failed error for: uri = "
                     "dashurl://cdn.test/ladder fragment index = 0 ) ")
          .size(),
      1u);
}

TEST_F(StreamingPrebufferControllerTest, ARefreshedManifestEndsARefusalAndRefreshesArePaced) {
  test::ScopedSettings settings(
      R"({"zarnel": {"prebuffer": {"default": {"retryRefreshManifestSecondsInterval": 60}}}})");
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 1000);
  mLoader->queueFailure(Error(Error::kNetworkRequestForbidden), 403);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(0, fragment).getCode(), Error::kStalling);
  settle();
  EXPECT_EQ(mRefreshRequests.load(), 1);
  onMain([&] { controller->setManifest(mManifest, true); });
  settle();
  EXPECT_EQ(mLoader->loadCount(), 2u);
  // A refresh without a pending fragment and of the same length requests nothing.
  onMain([&] { controller->setManifest(mManifest, true); });
  settle();
  EXPECT_EQ(mLoader->loadCount(), 2u);
  EXPECT_FALSE(getFragment(0, fragment).isError());

  // Another fragment refused within the interval gets no refresh: it is
  // retried and then fails.
  mNowSeconds += 60;
  for (int i = 0; i < 4; ++i) mLoader->queueFailure(Error(Error::kNetworkRequestForbidden), 403);
  EXPECT_EQ(getFragment(5, fragment).getCode(), Error::kStalling);
  settle();
  size_t loadsOfFive = 0;
  for (const auto& load : mLoader->loads()) loadsOfFive += load.locator.index == 5u ? 1 : 0;
  EXPECT_EQ(loadsOfFive, 4u);
  EXPECT_EQ(mRefreshRequests.load(), 1);
  EXPECT_EQ(getFragment(5, fragment).getCode(), Error::kFragmentRequestFailed);

  // Past the interval a refused fragment asks for a refresh again.
  mNowSeconds += 1;
  mLoader->queueFailure(Error(Error::kNetworkRequestForbidden), 403);
  EXPECT_EQ(getFragment(9, fragment).getCode(), Error::kStalling);
  settle();
  EXPECT_EQ(mRefreshRequests.load(), 2);
  onMain([&] { controller->setManifest(mManifest, true); });
  settle();
  EXPECT_FALSE(getFragment(9, fragment).isError());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 9);
}

TEST_F(StreamingPrebufferControllerTest, StaleFailuresChangeNothing) {
  LogCapture log;
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 1000);
  mLoader->hold(true);
  mLoader->queueFailure(Error(Error::kFileFormat), 200);  // load 0
  mLoader->queueFailure(Error(Error::kFileFormat), 200);  // load 1
  Fragment::Ptr fragment;
  getFragment(0, fragment);
  getFragment(5, fragment);  // cancels load 0
  getFragment(9, fragment);  // cancels load 1
  ASSERT_EQ(mLoader->loadCount(), 3u);

  // Load 0 fails while another request is pending.
  ASSERT_TRUE(mLoader->release(0));
  settle();
  EXPECT_EQ(log.containing("Previous connection failed with error ").size(), 1u);
  EXPECT_EQ(
      log.containing(" ignoring this error.  We already have another pending request.").size(), 1u);

  // Load 2 completes; with one fragment as target nothing else is pending
  // when load 1's failure arrives.
  ASSERT_TRUE(mLoader->release(2));
  settle();
  ASSERT_TRUE(mLoader->release(1));
  settle();
  EXPECT_EQ(log.containing("while no fragment is pending, ignoring this error.").size(), 1u);
  EXPECT_EQ(mLoader->loadCount(), 3u);
  onMain([&] {
    EXPECT_EQ(controller->getBufferedFragmentCount(), 1u);
    EXPECT_EQ(controller->pendingIndex(), 20);
  });
  EXPECT_FALSE(getFragment(9, fragment).isError());
}

TEST_F(StreamingPrebufferControllerTest, ASwitchDownToIndexTwoOrBelowLoadsAWarmupFragmentFirst) {
  for (const bool askWithWrongQualityFirst : {false, true}) {
    SCOPED_TRACE(askWithWrongQualityFirst ? "wrong quality first" : "expected quality");
    LogCapture log;
    auto controller =
        makeController("dashurl://cdn.test/ladder", QualitySetting::kFixedBitrate, 1000);
    onMain([&] { controller->setMaxQuality(1); });
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(10, fragment).getCode(), Error::kStalling);
    settle();
    const auto loads = mLoader->loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].locator.index, 9u);
    EXPECT_EQ(loads[1].locator.index, 10u);
    for (const auto& load : loads) EXPECT_EQ(load.locator.representationIndex, 1);
    EXPECT_EQ(
        log.containing("Ready for bitrate switching. Loaded the warmup fragment for Track").size(),
        1u);
    EXPECT_EQ(log.containing(" fragment #9 at quality #1 (bitrate 96000)").size(), 1u);

    EXPECT_FALSE(getFragment(10, fragment).isError());
    ASSERT_TRUE(fragment);
    EXPECT_TRUE(fragment->followsWarmup());
    onMain([&] {
      if (askWithWrongQualityFirst) {
        EXPECT_FALSE(controller->getWarmupFragment(9, 2));
        EXPECT_EQ(
            log.containing(
                   "Expected fragment quality not found in mWarmupFragmentMap.Expected: 2 Got: 1")
                .size(),
            1u);
        EXPECT_FALSE(controller->getWarmupFragment(9, 1));
      } else {
        const Fragment::Ptr warmup = controller->getWarmupFragment(9, 1);
        ASSERT_TRUE(warmup);
        EXPECT_EQ(warmup->getIndex(), 9);
        EXPECT_FALSE(controller->getWarmupFragment(9, 1));
      }
    });
    // Taking fragment 10 went on with 11; staying at the same quality, a
    // seek to 15 needs no warm-up.
    EXPECT_EQ(getFragment(15, fragment).getCode(), Error::kStalling);
    settle();
    const auto later = mLoader->loads();
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later[2].locator.index, 11u);
    EXPECT_EQ(later[3].locator.index, 15u);
    onMain([&] { mController.reset(); });
  }
}

// A stall sets the selection to the lowest quality without loading anything
// at it: whether the next fragment is a switch is judged against the
// quality of the fragment before it. At the same quality it comes without a
// warm-up (fetching the fragment before twice); at a lower one, after one.
TEST_F(StreamingPrebufferControllerTest, AfterAStallASwitchIsJudgedByTheFragmentBefore) {
  const struct {
    int32_t cap;
    std::vector<std::pair<uint32_t, int32_t>> loadsAfterStall;  // (index, quality)
  } cases[] = {{1, {{2, 1}}}, {0, {{1, 0}, {2, 0}}}};
  for (const auto& each : cases) {
    SCOPED_TRACE("quality " + std::to_string(each.cap) + " after the stall");
    auto controller =
        makeController("dashurl://cdn.test/ladder", QualitySetting::kFixedBitrate, 6000);
    onMain([&] { controller->setMaxQuality(1); });
    loadTheStartFragmentHeld();
    if (HasFatalFailure()) return;
    Fragment::Ptr fragment;
    // Fragment 0 is in, 1 on its way; 0 is played and the buffer runs dry.
    EXPECT_EQ(mLoader->loads()[1].locator.index, 1u);
    EXPECT_FALSE(getFragment(0, fragment).isError());
    onMain([&] {
      controller->startRebuffer();
      EXPECT_EQ(controller->currentQualityIndex(), 0);
      controller->setMaxQuality(each.cap);
    });
    mLoader->hold(false);
    ASSERT_TRUE(mLoader->release(1));
    settle();
    const auto loads = mLoader->loads();
    ASSERT_GE(loads.size(), 2 + each.loadsAfterStall.size());
    for (size_t i = 0; i < each.loadsAfterStall.size(); ++i) {
      EXPECT_EQ(loads[2 + i].locator.index, each.loadsAfterStall[i].first) << i;
      EXPECT_EQ(loads[2 + i].locator.representationIndex, each.loadsAfterStall[i].second) << i;
    }
    onMain([&] { mController.reset(); });
    settle();
  }
}

TEST_F(StreamingPrebufferControllerTest, TheFirstFragmentIsReloadedAtMostOnceForTheNextTrack) {
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 3000);
  std::vector<Fragment::Ptr> reloaded;
  onMain([&] {
    controller->mFirstFragmentSignal.connect(
        [&reloaded](const Fragment::Ptr& f) { reloaded.push_back(f); });
  });
  Fragment::Ptr fragment;
  getFragment(0, fragment);
  settle();
  ASSERT_EQ(mLoader->loadCount(), 2u);

  // Same variant count and quality: nothing to reload.
  onMain([&] { controller->updatePlayedPosition(4, 0); });
  settle();
  EXPECT_EQ(mLoader->loadCount(), 2u);

  // The track before had another variant count: fragment 0 again, handed to
  // the signal and not buffered, then loading goes on from 1 to the target.
  onMain([&] { controller->updatePlayedPosition(2, 0); });
  settle();
  const auto loads = mLoader->loads();
  ASSERT_EQ(loads.size(), 5u);
  EXPECT_EQ(loads[2].locator.index, 0u);
  EXPECT_EQ(loads[3].locator.index, 1u);
  EXPECT_EQ(loads[4].locator.index, 2u);
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0]->getIndex(), 0);
  onMain([&] {
    EXPECT_FALSE(controller->contains(0));
    EXPECT_EQ(controller->getBufferedFragmentCount(), 2u);
    controller->updatePlayedPosition(3, 0);
  });
  settle();
  EXPECT_EQ(mLoader->loadCount(), 5u);
  EXPECT_EQ(reloaded.size(), 1u);
}

TEST_F(StreamingPrebufferControllerTest, AnErrorFragmentIsReplacedWhenTheNetworkComesBack) {
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 6000);
  mLoader->hold(true);
  Fragment::Ptr fragment;
  getFragment(0, fragment);
  mLoader->queueFailure(Error(Error::kNetworkRequestFailed), 0);  // load 1: fragment 1
  ASSERT_TRUE(mLoader->release(0));
  settle();
  ASSERT_TRUE(mLoader->release(1));
  settle();
  onMain([&] { EXPECT_EQ(controller->getBufferedFragmentCount(), 2u); });

  // Taking fragment 0 starts fragment 2 behind the error fragment.
  EXPECT_FALSE(getFragment(0, fragment).isError());
  settle();
  auto loads = mLoader->loads();
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[2].locator.index, 2u);

  // The network is back: fragment 1 is loaded again in place of its error.
  onMain([&] { controller->retryPendingFragment(); });
  loads = mLoader->loads();
  ASSERT_EQ(loads.size(), 4u);
  EXPECT_EQ(loads[3].locator.index, 1u);
  EXPECT_EQ(cancelledIds(), std::vector<std::string>{Http::toString(loads[2].request.id())});
  ASSERT_TRUE(mLoader->release(3));
  settle();
  EXPECT_FALSE(getFragment(1, fragment).isError());
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 1);
  EXPECT_FALSE(fragment->getPackets().empty());
}

// The buffer empty while the next fragment is on its way (at the start, say,
// while the other representations' initialisation segments load): the
// reader running dry waits for it, and so does the network coming back;
// the request is neither cancelled nor sent twice.
TEST_F(StreamingPrebufferControllerTest, ARequestOnItsWayIsWaitedForNotSentAgain) {
  const struct {
    const char* name;
    std::function<void(ProbedController&)> meanwhile;
  } cases[] = {
      {"the reader runs dry",
       [](ProbedController& controller) {
         Fragment::Ptr next;
         for (int look = 0; look < 3; ++look)
           EXPECT_EQ(controller.nextFragment(next).getCode(), Error::kStalling);
       }},
      {"the network comes back",
       [](ProbedController& controller) {
         // Nothing to retry: the request on its way ends in a fragment of its own.
         EXPECT_FALSE(controller.shouldRetryPendingFragment());
         controller.retryPendingFragment();
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 6000);
    mLoader->hold(true);
    Fragment::Ptr fragment;
    getFragment(0, fragment);  // load 0
    ASSERT_TRUE(mLoader->release(0));
    settle();  // load 1: fragment 1, held
    EXPECT_FALSE(getFragment(0, fragment).isError());
    onMain([&] {
      ASSERT_EQ(controller->getBufferedFragmentCount(), 0u);
      each.meanwhile(*controller);
    });
    settle();
    ASSERT_EQ(mLoader->loadCount(), 2u);
    EXPECT_TRUE(cancelledIds().empty());
    ASSERT_TRUE(mLoader->release(1));
    settle();
    Fragment::Ptr next;
    onMain([&] { EXPECT_FALSE(controller->nextFragment(next).isError()); });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getIndex(), 1);
    for (const auto& load : mLoader->loads()) EXPECT_LE(load.locator.index, 2u);
  }
}

TEST_F(StreamingPrebufferControllerTest, ALateAnswerOfACancelledRetryKeepsTheBufferedFragments) {
  auto controller = makeController("dashurl://cdn.test/ladder", QualitySetting::kAdaptive, 6000);
  mLoader->hold(true);
  Fragment::Ptr fragment;
  getFragment(0, fragment);                                       // load 0
  mLoader->queueFailure(Error(Error::kNetworkRequestFailed), 0);  // load 1: fragment 1
  ASSERT_TRUE(mLoader->release(0));
  settle();
  ASSERT_TRUE(mLoader->release(1));
  settle();
  EXPECT_FALSE(getFragment(0, fragment).isError());     // load 2: fragment 2
  onMain([&] { controller->retryPendingFragment(); });  // load 3: fragment 1 again
  ASSERT_EQ(mLoader->loadCount(), 4u);

  // A seek cancels the retry; its fragment arrives before the retry's answer.
  getFragment(7, fragment);  // load 4
  ASSERT_TRUE(mLoader->release(4));
  settle();
  ASSERT_TRUE(mLoader->release(3));
  settle();
  onMain([&] {
    EXPECT_TRUE(controller->contains(7));
    EXPECT_FALSE(controller->contains(1));
  });
  EXPECT_FALSE(getFragment(7, fragment).isError());
}

// The quality setting picks the selector; later caps reach it only for
// settings 0 and 1.
TEST_F(StreamingPrebufferControllerTest, QualitySettingsAndCapsChooseTheIndex) {
  struct Case {
    QualitySetting setting;
    std::vector<uint32_t> kbps;
    int64_t aheadMs;
    uint32_t expected;
    int32_t cap;
    uint32_t expectedAfterCap;
  };
  const Case cases[] = {
      {QualitySetting::kFixedBitrate, {64, 320}, 0, 1, 0, 0},
      {QualitySetting::kFixedBitrate, {64, 128, 256, 320, 512}, 0, 3, 1, 1},
      {QualitySetting::kFixedBitrate, {64, 128, 256, 320, 512}, 0, 3, 7, 4},
      {QualitySetting::kFixedBitrateAlternate, {64, 128, 256, 320}, 200000, 0, 3, 0},
      {QualitySetting::kBufferOccupancy, {64, 128, 256, 320}, 200000, 2, 3, 2},
      {QualitySetting::kAdaptive, {64, 128, 256, 320}, 200000, 3, 1, 1},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(static_cast<int>(each.setting));
    auto manifest = std::make_shared<LadderManifest>(each.kbps, 10);
    auto loader =
        std::make_shared<FakeFragmentLoader>([](const FragmentLocator&) { return nullptr; });
    onMain([&] {
      auto controller = std::make_shared<ProbedController>(TrackURI("dashurl://cdn.test/q"),
                                                           manifest, loader, each.setting);
      EXPECT_EQ(loader->getBaseURI().toString(), manifest->getUri().toString());
      controller->setAheadMs(each.aheadMs);
      EXPECT_EQ(controller->selectQuality(), each.expected);
      controller->setMaxQuality(each.cap);
      EXPECT_EQ(controller->selectQuality(), each.expectedAfterCap);
    });
  }
}

TEST_F(StreamingPrebufferControllerTest, TheTierSubscriptionGivesStartHighSelectorsThatCapsReach) {
  test::MediaFolder folder("plenkor-tier");
  CustomerSubscription::initialize(folder.folder());
  CustomerSubscription::setCustomerBenefits(false, false, true);
  auto manifest = std::make_shared<LadderManifest>(std::vector<uint32_t>{64, 128, 256, 320}, 10);
  auto loader =
      std::make_shared<FakeFragmentLoader>([](const FragmentLocator&) { return nullptr; });
  onMain([&] {
    auto controller = std::make_shared<ProbedController>(TrackURI("dashurl://cdn.test/t"), manifest,
                                                         loader, QualitySetting::kAdaptive);
    EXPECT_TRUE(dynamic_cast<StartHighSelector*>(controller->adaptiveSelector()));
    EXPECT_TRUE(dynamic_cast<StartHighSelector*>(controller->settingSelector()));
    EXPECT_EQ(controller->selectQuality(), 3u);
    controller->setMaxQuality(1);
    EXPECT_EQ(controller->adaptiveSelector()->select(0), 1u);
    EXPECT_EQ(controller->selectQuality(), 1u);

    // The setting in force with both selectors present builds nothing.
    BitrateSelector* before = controller->settingSelector();
    EXPECT_EQ(controller->setQualitySetting(0), 0);
    EXPECT_EQ(controller->settingSelector(), before);
    // A new setting rebuilds both, so the earlier cap is gone.
    controller->setQualitySetting(2);
    EXPECT_TRUE(dynamic_cast<StartHighSelector*>(controller->adaptiveSelector()));
    EXPECT_EQ(controller->adaptiveSelector()->select(0), 3u);
  });
  CustomerSubscription::shutdown();
}

// Every change of quality after the start fragment is warmed up, up as well
// as down: a cold decoder gets the first frame after a switch wrong.
TEST_F(StreamingPrebufferControllerTest, CanSwitchQualityOnEveryChangeAfterTheStart) {
  auto manifest = std::make_shared<LadderManifest>(std::vector<uint32_t>{64, 128, 256, 320}, 10);
  auto loader =
      std::make_shared<FakeFragmentLoader>([](const FragmentLocator&) { return nullptr; });
  onMain([&] {
    auto controller = std::make_shared<ProbedController>(TrackURI("dashurl://cdn.test/s"), manifest,
                                                         loader, QualitySetting::kAdaptive);
    const struct {
      uint32_t index, previous, current;
      bool expected;
    } cases[] = {{4, 3, 2, true},
                 {4, 2, 1, true},
                 {4, 4, 5, true},
                 {4, 0, 3, true},
                 {0, 3, 2, false},
                 {0, 1, 3, false},
                 {4, static_cast<uint32_t>(-1), 1, true},
                 {4, static_cast<uint32_t>(-1), 3, true},
                 {4, 3, 3, false},
                 {4, 1, 1, false}};
    for (const auto& each : cases) {
      EXPECT_EQ(controller->canSwitchQuality(each.index, each.previous, each.current),
                each.expected)
          << each.index << " " << each.previous << " " << each.current;
    }
  });
}

}  // namespace
}  // namespace plenkor
