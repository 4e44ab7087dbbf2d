#include "streaming/PrebufferController.h"

#include "StreamingEventFixture.h"
#include "network/NetworkStallEvents.h"
#include "support/FunctionClock.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"
#include "support/StreamingTestDoubles.h"
#include "support/StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>

namespace plenkor {
namespace {

using test::makeTimedFragment;
using test::TestController;
using test::TestManifest;

constexpr std::chrono::seconds kControllerLogWait{10};

class PrebufferControllerTest : public test::StreamingEventFixture {
 protected:
  std::shared_ptr<TestController> makeController(int64_t durationMs, int32_t fragmentCount,
                                                 uint32_t variants = 3) {
    auto manifest = std::make_shared<TestManifest>(durationMs, fragmentCount, variants);
    std::shared_ptr<TestController> controller;
    runOnMain([&] { controller = std::make_shared<TestController>(mUri, manifest); });
    return controller;
  }

  TrackURI mUri{"zeln://test/controller"};
};

// Fragments demuxed from a real AAC file pushed one by one, as the loader's
// completions push them: the buffered duration grows with each, the buffer
// announces every change, the prefetcher hears "ready for next" once at the
// threshold (a third of the track) and "buffered to end" after the last.
TEST_F(PrebufferControllerTest, RealFragmentsReachTheThresholdAndTheEnd) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.aacPath.empty());
  const std::vector<Fragment::Ptr> fragments = test::demuxFragments(media.aacPath, 43);
  ASSERT_GE(fragments.size(), 8u);
  const int64_t durationMs = fragments.back()->getEndTimeMs();
  auto controller = makeController(durationMs, static_cast<int32_t>(fragments.size()), 2);
  const int64_t threshold = durationMs / 3;
  EXPECT_EQ(controller->nextTrackThresholdMs(), threshold);

  int64_t expectedDuration = 0;
  size_t readyAt = fragments.size();
  for (size_t i = 0; i < fragments.size(); ++i) {
    expectedDuration += fragments[i]->getDurationMs();
    if (readyAt == fragments.size() && expectedDuration >= threshold) readyAt = i;
    runOnMain([&] {
      controller->push(fragments[i]);
      EXPECT_EQ(controller->getBufferedDurationMs(), expectedDuration);
      EXPECT_EQ(controller->getBufferedFragmentCount(), i + 1);
    });
    const size_t readyEvents = eventsNamed("TrackPrefetcher.ReadyForNext").size();
    EXPECT_EQ(readyEvents, i >= readyAt ? 1u : 0u) << "after fragment " << i;
    EXPECT_EQ(eventsNamed("TrackPrefetcher.BufferedToEnd").size(),
              i + 1 == fragments.size() ? 1u : 0u);
  }
  ASSERT_LT(readyAt, fragments.size());
  EXPECT_EQ(controller->nextTrackThresholdMs(), durationMs + 1);

  const auto sizeChanges = eventsNamed("FragmentBuffer.SizeChanged");
  ASSERT_EQ(sizeChanges.size(), fragments.size());
  EXPECT_EQ(sizeChanges.back().value, durationMs);
  EXPECT_EQ(sizeChanges.back().sequenceId, mUri.getSequenceId());
  const auto toEnd = eventsNamed("TrackPrefetcher.BufferedToEnd");
  ASSERT_EQ(toEnd.size(), 1u);
  EXPECT_EQ(toEnd[0].sequenceId, mUri.getSequenceId());
  EXPECT_EQ(toEnd[0].value, 2);

  // The packet reader takes them in order; a track buffered to its end reports
  // what each take removed instead of loading more.
  clearEvents();
  runOnMain([&] {
    for (const Fragment::Ptr& expected : fragments) {
      Fragment::Ptr taken;
      EXPECT_FALSE(controller->nextFragment(taken).isError());
      EXPECT_EQ(taken, expected);
    }
    EXPECT_EQ(controller->getBufferedDurationMs(), 0);
    EXPECT_EQ(controller->getNextFragmentIndex(), static_cast<int32_t>(fragments.size()));
    EXPECT_EQ(controller->loadMoreCount, 0);
  });
  int64_t reduced = 0;
  for (const auto& event : eventsNamed("TrackPrefetcher.BufferedDurationReduced"))
    reduced += event.value;
  EXPECT_EQ(reduced, expectedDuration);
}

// The reader waits for the fragment being loaded: a stall, logged at debug.
TEST_F(PrebufferControllerTest, NextFragmentOnAnEmptyBufferStalls) {
  auto controller = makeController(60000, 6);
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  runOnMain([&] {
    controller->setPendingFragmentIndex(2);
    Fragment::Ptr untouched = makeTimedFragment(99, 0, 1);
    const Fragment::Ptr before = untouched;
    EXPECT_EQ(controller->nextFragment(untouched).getCode(), Error::kStalling);
    EXPECT_EQ(controller->nextFragment(untouched).getCode(), Error::kStalling);
    EXPECT_EQ(untouched, before);
    EXPECT_EQ(controller->retryCount, 2);
  });
  const std::string line =
      "Nothing is in the buffer. Pending fragment#:2Buffer empty:1 Next fragment in sequence: 0 "
      "while "
      "target buffer duration is 30000";
  ASSERT_TRUE(log.waitFor(line, kControllerLogWait));
  const auto lines = log.containing(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Debug);
}

TEST_F(PrebufferControllerTest, TakeFragmentRemovesThroughTheIndexAndReportsOnce) {
  auto controller = makeController(5000, 5);
  runOnMain([&] {
    for (int32_t i = 0; i < 5; ++i) controller->push(makeTimedFragment(i, i * 1000, 1000));
  });
  clearEvents();
  runOnMain([&] {
    const Fragment::Ptr taken = controller->takeFragment(2);
    EXPECT_EQ(taken->getIndex(), 2);
    EXPECT_EQ(controller->getBufferedFragmentCount(), 2u);
    EXPECT_EQ(controller->getNextFragmentIndex(), 5);
  });
  const auto reduced = eventsNamed("TrackPrefetcher.BufferedDurationReduced");
  ASSERT_EQ(reduced.size(), 1u);
  EXPECT_EQ(reduced[0].value, 3000);
}

TEST_F(PrebufferControllerTest, TakingAGoodFragmentLoadsMoreButAnErrorFragmentDoesNot) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    controller->push(makeTimedFragment(0, 0, 1000));
    controller->push(makeTimedFragment(1, 1000, 0, Error(Error::kFragmentRequestFailed)));
    Fragment::Ptr taken;
    EXPECT_FALSE(controller->nextFragment(taken).isError());
    EXPECT_EQ(controller->loadMoreCount, 1);
    EXPECT_EQ(controller->nextFragment(taken).getCode(), Error::kFragmentRequestFailed);
    EXPECT_EQ(taken->getIndex(), 1);
    EXPECT_EQ(controller->loadMoreCount, 1);
    // Emptied: the next index follows the last fragment taken.
    EXPECT_EQ(controller->getNextFragmentIndex(), 2);
  });
}

TEST_F(PrebufferControllerTest, InitialBufferingNeedsTheFragmentsThreshold) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    EXPECT_EQ(controller->fragmentsThreshold(), 2u);
    controller->setStartFragmentIndex(3);
    controller->push(makeTimedFragment(4, 0, 1000));
    EXPECT_TRUE(controller->isBuffering());
    EXPECT_EQ(controller->bufferReadyCount, 0);
    controller->push(makeTimedFragment(5, 1000, 1000));
    EXPECT_FALSE(controller->isBuffering());
    EXPECT_EQ(controller->bufferReadyCount, 1);
  });
}

TEST_F(PrebufferControllerTest, TheStartOrTheLastFragmentAloneIsEnough) {
  auto startsHere = makeController(10000, 10);
  auto lastOne = makeController(10000, 10);
  runOnMain([&] {
    startsHere->push(makeTimedFragment(0, 0, 1000));
    EXPECT_EQ(startsHere->bufferReadyCount, 1);
    lastOne->setStartFragmentIndex(3);
    lastOne->push(makeTimedFragment(9, 9000, 1000));
    EXPECT_EQ(lastOne->bufferReadyCount, 1);
  });
}

// Once playing, a reader that ran the buffer dry is released by the one
// fragment that arrives next: waiting for a second would stall it for a whole
// fragment's transfer. Only the start waits for the threshold.
TEST_F(PrebufferControllerTest, AfterTheStartOneArrivingFragmentReleasesAWaitingReader) {
  auto controller = makeController(20000, 20);
  runOnMain([&] {
    controller->setStartFragmentIndex(2);
    controller->arrive(makeTimedFragment(3, 0, 1000));
    EXPECT_EQ(controller->bufferReadyCount, 0);
    controller->arrive(makeTimedFragment(4, 1000, 1000));
    EXPECT_EQ(controller->bufferReadyCount, 1);
    for (int32_t round = 0; round < 3; ++round) {
      Fragment::Ptr taken;
      while (controller->getBufferedFragmentCount() > 0) controller->nextFragment(taken);
      // The reader found nothing at a quality above the lowest: no rebuffer target.
      controller->setCurrentQualityIndex(2);
      controller->startRebuffer();
      ASSERT_FALSE(controller->rebufferTarget());
      const int32_t next = controller->getNextFragmentIndex();
      controller->arrive(makeTimedFragment(next, next * 1000, 1000));
      EXPECT_EQ(controller->bufferReadyCount, 2 + round) << "round " << round;
      EXPECT_FALSE(controller->isBuffering());
    }
  });
}

// While a request is on its way, a reader polling an empty buffer (and the
// network's return) waits for it instead of sending a copy that fetches the
// same bytes again; with nothing on its way the pending fragment is retried.
TEST_F(PrebufferControllerTest, ARequestOnItsWayIsNeverSentAgainForAnEmptyBuffer) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    controller->setPendingFragmentIndex(2);
    controller->requestInFlight = true;
    Fragment::Ptr taken;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(controller->nextFragment(taken), Error::kStalling);
    EXPECT_EQ(controller->retryCount, 0);
    EXPECT_FALSE(controller->shouldRetryPendingFragment());
    controller->requestInFlight = false;
    EXPECT_TRUE(controller->shouldRetryPendingFragment());
    EXPECT_EQ(controller->nextFragment(taken), Error::kStalling);
    EXPECT_EQ(controller->retryCount, 1);
    // An error fragment at the end is replaced whatever is on its way.
    controller->requestInFlight = true;
    controller->arrive(makeTimedFragment(2, 2000, 0, Error(Error::kFragmentRequestFailed)));
    EXPECT_TRUE(controller->shouldRetryPendingFragment());
  });
}

TEST_F(PrebufferControllerTest, BufferReadyAnswers) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    // Not buffering: not ready.
    EXPECT_FALSE(controller->isBufferReady());
    // Buffering before anything loaded: -1 compares, unsigned, as the last index.
    controller->setBuffering(true);
    controller->setStartFragmentIndex(4);
    controller->setLastLoadedFragmentIndex(-1);
    EXPECT_TRUE(controller->isBufferReady());
    controller->setLastLoadedFragmentIndex(2);
    EXPECT_FALSE(controller->isBufferReady());
  });
}

TEST_F(PrebufferControllerTest, ErrorFragmentWhileBufferingReleasesTheConsumer) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    controller->setStartFragmentIndex(5);
    controller->push(makeTimedFragment(1, 0, 0, Error(Error::kFragmentRequestFailed)));
    EXPECT_EQ(controller->bufferReadyCount, 1);
    EXPECT_TRUE(controller->isBuffering());
  });
}

TEST_F(PrebufferControllerTest, RebufferSequence) {
  test::ScopedSettings settings;
  auto controller = makeController(600000, 100);
  runOnMain([&] {
    controller->push(makeTimedFragment(0, 0, 1000));
    controller->setCurrentQualityIndex(3);
    controller->startRebuffer();  // fragments buffered: nothing changes
    EXPECT_EQ(controller->currentQualityIndex(), 3);
    EXPECT_FALSE(controller->rebufferTarget());

    Fragment::Ptr taken;
    controller->nextFragment(taken);
    controller->startRebuffer();  // first stall: lowest quality only
    EXPECT_EQ(controller->currentQualityIndex(), 0);
    EXPECT_FALSE(controller->rebufferTarget());
    controller->startRebuffer();  // stalled again at the lowest quality
    ASSERT_TRUE(controller->rebufferTarget());
    EXPECT_EQ(*controller->rebufferTarget(), 120000);

    const int readyBefore = controller->bufferReadyCount;
    for (int32_t i = 1; i < 12; ++i) controller->push(makeTimedFragment(i, i * 10000, 10000));
    EXPECT_EQ(controller->bufferReadyCount, readyBefore);  // 110000 ms < 120000
    controller->push(makeTimedFragment(12, 120000, 10000));
    EXPECT_EQ(controller->bufferReadyCount, readyBefore + 1);
    EXPECT_FALSE(controller->rebufferTarget());
  });
}

// After a cut, a rebuffer ends as soon as a few seconds are buffered and the
// fragments arrive faster than they play; arriving slower, it waits for its
// whole target. The first fragment after the cut only starts the measure,
// and one that arrived just before the network went quiet does not make
// those after the silence look slow.
TEST_F(PrebufferControllerTest, RebufferEndsEarlyOnlyWhileArrivalKeepsAhead) {
  struct Case {
    const char* name;
    int64_t arrivalIntervalMs;  // per 2000 ms fragment
    int64_t silenceAfterFirstMs;
    int32_t readyAfterFragments;
  };
  const Case cases[] = {
      {"one and a half times real time", 1333, 0, 2},
      {"unthrottled", 0, 0, 2},
      {"slower than real time", 2500, 0, 60},
      {"one and a half times real time after a silence", 1333, 20000, 4},
      {"unthrottled after a silence", 0, 20000, 4},
      {"slower than real time after a silence", 2500, 20000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedSettings settings;
    auto controller = makeController(600000, 300);
    auto nowMs = std::make_shared<int64_t>(1000000);
    const test::FunctionClock arrivals([nowMs] { return *nowMs; });
    runOnMain([&] {
      controller->useArrivalClock(arrivals);
      controller->startRebuffer();  // at the lowest quality: the long target
      ASSERT_TRUE(controller->rebufferTarget());
      const int readyBefore = controller->bufferReadyCount;
      int32_t readyAt = -1;
      for (int32_t i = 0; i < 100 && readyAt < 0; ++i) {
        if (i > 0) *nowMs += c.arrivalIntervalMs;
        if (i == 1) *nowMs += c.silenceAfterFirstMs;
        controller->arrive(makeTimedFragment(i + 10, (i + 10) * 2000, 2000));
        if (controller->bufferReadyCount > readyBefore) readyAt = i + 1;
      }
      EXPECT_EQ(readyAt, c.readyAfterFragments);
      EXPECT_FALSE(controller->rebufferTarget());
    });
  }
}

// A maximum load target below the rebuffer setting: loading stops at that
// maximum, so on a network slower than playback the rebuffer ends there
// instead of waiting for fragments that are never asked for.
TEST_F(PrebufferControllerTest, RebufferGoalNeverExceedsWhatTheLoaderFetches) {
  test::ScopedSettings settings;
  auto manifest = std::make_shared<TestManifest>(600000, 300);
  auto nowMs = std::make_shared<int64_t>(1000000);
  const test::FunctionClock arrivals([nowMs] { return *nowMs; });
  std::shared_ptr<TestController> controller;
  runOnMain([&] {
    controller = std::make_shared<TestController>(mUri, manifest, 4000, 8000);
    controller->useArrivalClock(arrivals);
    controller->startRebuffer();
    ASSERT_TRUE(controller->rebufferTarget());
    EXPECT_EQ(*controller->rebufferTarget(), 8000);
    const int readyBefore = controller->bufferReadyCount;
    int32_t readyAt = -1;
    for (int32_t i = 0; i < 10 && readyAt < 0; ++i) {
      *nowMs += 2500;  // slower than the 2000 ms each fragment plays
      controller->arrive(makeTimedFragment(i + 10, (i + 10) * 2000, 2000));
      if (controller->bufferReadyCount > readyBefore) readyAt = i + 1;
    }
    EXPECT_EQ(readyAt, 4);  // 8000 ms buffered
    EXPECT_FALSE(controller->rebufferTarget());
  });
}

TEST_F(PrebufferControllerTest, RebufferEndsWhenTheTrackIsBufferedToItsEnd) {
  auto controller = makeController(3000, 3);
  runOnMain([&] {
    controller->startRebuffer();
    ASSERT_TRUE(controller->rebufferTarget());
    controller->push(makeTimedFragment(1, 1000, 1000));
    controller->push(makeTimedFragment(2, 2000, 1000));
    EXPECT_FALSE(controller->rebufferTarget());
    EXPECT_GE(controller->bufferReadyCount, 1);
  });
}

TEST_F(PrebufferControllerTest, TargetFollowsPlayedPositionAndPrefetcher) {
  auto controller = makeController(600000, 100);
  runOnMain([&] {
    controller->updatePlayedPosition(3, 200000);
    EXPECT_EQ(controller->getTargetDurationMs(), 40000);
    controller->adjustTarget(10000);
    EXPECT_EQ(controller->getTargetDurationMs(), 50000);
    EXPECT_EQ(controller->bufferedAheadMs(), 190000);
    EXPECT_EQ(controller->loadMoreCount, 1);
    controller->adjustTarget(1000000);
    EXPECT_EQ(controller->getTargetDurationMs(), 240000);
    controller->raiseTargetToMax();
    EXPECT_EQ(controller->getTargetDurationMs(), 240000);
    EXPECT_EQ(controller->bufferedAheadMs(), 0);
    EXPECT_EQ(controller->loadMoreCount, 3);
  });
}

TEST_F(PrebufferControllerTest, NextFragmentNoticeIsRaisedOnce) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    controller->mNextFragmentNotice.request();
    controller->push(makeTimedFragment(0, 0, 1000));
    controller->push(makeTimedFragment(1, 1000, 1000));
    EXPECT_EQ(controller->nextFragmentCount, 1);
  });
}

TEST_F(PrebufferControllerTest, ZeroDurationManifestIsReadyForNextAtOnceThenNeverAgain) {
  auto controller = makeController(0, 4);
  EXPECT_EQ(controller->nextTrackThresholdMs(), 0);
  runOnMain([&] {
    controller->push(makeTimedFragment(0, 0, 0));
    EXPECT_EQ(controller->nextTrackThresholdMs(), 1);
    controller->push(makeTimedFragment(1, 0, 0));
  });
  EXPECT_EQ(eventsNamed("TrackPrefetcher.ReadyForNext").size(), 1u);
}

TEST_F(PrebufferControllerTest, ThresholdIsTheSmallerOfSettingAndShareOfTheTrack) {
  auto longTrack = makeController(600000, 60);
  EXPECT_EQ(longTrack->nextTrackThresholdMs(), 30000);
  auto shortTrack = makeController(60000, 6);
  EXPECT_EQ(shortTrack->nextTrackThresholdMs(), 20000);
}

TEST_F(PrebufferControllerTest, ZeroDenominatorFallsBackToTheDefault) {
  test::ScopedSettings settings(
      R"({"zarnel": {"prebuffer": {"default": {"nextTrackThresholdDenominator": 0,
                                                "numberOfFragmentsBufferedThreshold": 4}}}})");
  LogCapture log;
  auto controller = makeController(60000, 6);
  EXPECT_EQ(controller->nextTrackThresholdMs(), 20000);
  EXPECT_EQ(controller->fragmentsThreshold(), 4u);
  EXPECT_TRUE(log.waitFor("Next track threshold denominator of 0", kControllerLogWait));
}

TEST_F(PrebufferControllerTest, NetworkRestoredRetriesOnlyAStalledPendingFragment) {
  auto stalled = makeController(10000, 10);
  auto healthy = makeController(10000, 10);
  auto idle = makeController(10000, 10);
  runOnMain([&] {
    stalled->start();
    healthy->start();
    idle->start();
    stalled->setPendingFragmentIndex(3);  // empty buffer, a fragment pending
    healthy->setPendingFragmentIndex(3);
    healthy->push(makeTimedFragment(2, 0, 1000));  // good last fragment
    // idle: nothing pending (the index equals the fragment count).
  });
  runOnMain([] { NetworkStallRestoredEvent::publish(); });
  runOnMain([&] {
    EXPECT_EQ(stalled->retryCount, 1);
    EXPECT_EQ(healthy->retryCount, 0);
    EXPECT_EQ(idle->retryCount, 0);
    // A failed last fragment is retried too.
    healthy->push(makeTimedFragment(3, 1000, 0, Error(Error::kFragmentRequestFailed)));
    EXPECT_TRUE(healthy->shouldRetryPendingFragment());
  });
}

TEST_F(PrebufferControllerTest, NetworkRestoredForADestroyedControllerIsDropped) {
  auto controller = makeController(10000, 10);
  runOnMain([&] {
    controller->start();
    controller->setPendingFragmentIndex(1);
  });
  runOnMain([&] {
    NetworkStallRestoredEvent::publish();
    controller.reset();  // gone before the delivery runs
  });
  EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
}

TEST_F(PrebufferControllerTest, StartNeedsSharedOwnership) {
  auto manifest = std::make_shared<TestManifest>(1000, 1);
  runOnMain([&] {
    TestController unowned(mUri, manifest);
    EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
  });
}

TEST_F(PrebufferControllerTest, BaseDefaults) {
  auto controller = makeController(12345, 4);
  runOnMain([&] {
    EXPECT_EQ(controller->setQualitySetting(2), 12345);
    EXPECT_EQ(controller->getWarmupFragment(1, 0), nullptr);
    EXPECT_EQ(controller->getStartFragmentIndex(), 0);
    EXPECT_EQ(controller->getTrackURI(), mUri);
    controller->setSeekTarget(777);
    ASSERT_TRUE(controller->seekTarget());
    EXPECT_EQ(*controller->seekTarget(), 777);
    controller->push(makeTimedFragment(0, 0, 100));
    controller->clearBuffer();
    EXPECT_EQ(controller->getBufferedFragmentCount(), 0u);
    auto longer = std::make_shared<TestManifest>(99999, 4);
    controller->setManifest(longer, true);
    EXPECT_EQ(controller->setQualitySetting(0), 99999);
  });
}

}  // namespace
}  // namespace plenkor
