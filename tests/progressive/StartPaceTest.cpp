// When a progressive track starts: the audio of the fragment being cut is
// handed to the controller as it arrives, and playback starts once a second
// of it is buffered and the rate it arrives at, timed on an injected clock,
// keeps the buffer from running dry while the next download arrives. The
// same buffer starts at a rate above the audio's and waits at one below it.
// A seek that meets those copies keeps a whole fragment to warm the decoder
// up, never a copy, and plays no copy of that warm-up.
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/TrackURI.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressivePrebufferController.h"
#include "support/DispatcherFixture.h"
#include "support/FunctionClock.h"
#include "support/StreamingTestDoubles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace plenkor {
namespace {

using test::makeTimedFragment;

// Arrival every kStepMs of wall time; how much audio each step brings is the
// row's rate.
constexpr int64_t kStepMs = 200;
// A long file: the next download is the whole initial target (30 s).
constexpr int64_t kTrackMs = 600000;

struct PaceRow {
  const char* name;
  // Audio ms that arrive per kStepMs of wall time.
  int64_t audioPerStepMs;
  // The buffered audio at which the start comes: the first step that holds
  // a second, when the rate keeps ahead; otherwise the first that covers
  // the 30 s download's shortfall, with a tenth to spare on the rate:
  // b >= (30000 - b) * (1.1 / rate - 1).
  int64_t startsWithMs;
};

const PaceRow kPaceRows[] = {
    {"1.5 times the audio's rate", 300, 1200},
    {"1.1 times the audio's rate", 220, 1100},
    // 1.1 / 0.5 - 1 = 1.2: b >= 1.2 * (30000 - b) from 16364 ms on; the
    // steps that end a fragment bring less than a step's audio, and the rate
    // measured stays a little below a half: the step at 16508 ms.
    {"half the audio's rate", 100, 16508},
};

class StartPaceTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kIOThread);
    Broker::initialize();
  }

  void TearDown() override {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [this] { mController.reset(); }));
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // A controller without a parser, fed by the test as the parser would
  // feed it: asked for the first fragment, then told the file's duration.
  void makeController(int64_t trackMs) {
    const URI url("http://127.0.0.1:9/start-pace.m4a");
    const TrackURI track(url.toString());
    auto manifest = std::make_shared<ProgressiveManifest>(url, url);
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      mController =
          std::make_shared<ProgressivePrebufferController>(track, manifest, nullptr, mArrivals);
      mController->mBufferReadySignal.connect([this] { ++mReadyCount; });
      Fragment::Ptr none;
      EXPECT_EQ(mController->getFragment(0, none).getCode(), Error::kStalling);
      manifest->initFragmentLocators(trackMs, 10000);
    }));
  }

  // Fragment `index`, from `startMs`, as far as `arrivedMs` of it arrived.
  void arrive(int32_t index, int64_t startMs, int64_t arrivedMs, bool whole = false) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      const Fragment::Ptr fragment = makeTimedFragment(index, startMs, arrivedMs);
      if (whole) {
        mController->onFragmentParsed(fragment);
      } else {
        mController->onSnapshotParsed(fragment->snapshotSoFar());
      }
    }));
  }

  int64_t buffered() {
    int64_t ms = 0;
    EXPECT_TRUE(
        test::runOn(Dispatcher::kMainThread, [&] { ms = mController->getBufferedDurationMs(); }));
    return ms;
  }

  int64_t mNowMs = 0;
  const test::FunctionClock mArrivals{[this] { return mNowMs; }};
  int mReadyCount = 0;
  std::shared_ptr<ProgressivePrebufferController> mController;
};

TEST_F(StartPaceTest, TheStartWaitsForTheMeasuredRateToCoverTheNextDownload) {
  for (const PaceRow& row : kPaceRows) {
    SCOPED_TRACE(row.name);
    makeController(kTrackMs);
    mNowMs = 1000;
    mReadyCount = 0;
    // The first fragment lasts 2 s, the next 2.8 s, ...: its snapshots grow
    // and then the fragment itself comes, the next one's snapshots after.
    int32_t index = 0;
    int64_t fragmentStartMs = 0;
    int64_t arrivedMs = 0;
    std::optional<int64_t> startedWith;
    while (!startedWith && arrivedMs < 30000) {
      const int64_t plannedMs = ProgressiveManifest::fragmentTargetMs(index, 10000);
      int64_t inFragmentMs = std::min(arrivedMs - fragmentStartMs + row.audioPerStepMs, plannedMs);
      const bool whole = inFragmentMs == plannedMs;
      arrive(index, fragmentStartMs, inFragmentMs, whole);
      arrivedMs = fragmentStartMs + inFragmentMs;
      if (whole) {
        fragmentStartMs += plannedMs;
        ++index;
      }
      if (mReadyCount > 0) startedWith = arrivedMs;
      mNowMs += kStepMs;
    }
    ASSERT_TRUE(startedWith) << "never started";
    EXPECT_EQ(mReadyCount, 1);
    // Snapshots replace each other: the buffer holds what arrived, once.
    EXPECT_EQ(buffered(), *startedWith);
    EXPECT_EQ(*startedWith, row.startsWithMs);
  }
}

// A file shorter than the second a start waits for: once its last fragment
// is whole there is nothing left to wait for, whatever the rate.
TEST_F(StartPaceTest, AFileShorterThanASecondStartsOnceItsLastFragmentIsWhole) {
  makeController(700);
  mNowMs = 1000;
  arrive(0, 0, 300);
  mNowMs += 2000;
  arrive(0, 0, 500);
  EXPECT_EQ(mReadyCount, 0);
  mNowMs += 2000;
  arrive(0, 0, 700, /*whole=*/true);
  EXPECT_EQ(mReadyCount, 1);
  EXPECT_EQ(buffered(), 700);
}

// The same controller, sought while a fragment is being cut.
class GrowingCopySeekTest : public StartPaceTest {
 protected:
  // What the controller hands a seek's reader: the fragment buffered first
  // and the warm-up kept for the fragment before `index`.
  void expectSeekGets(int32_t index, int64_t wholeBeforeMs) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
      Fragment::Ptr front;
      EXPECT_EQ(mController->nextFragment(front).getCode(), Error::kNoError);
      ASSERT_TRUE(front);
      EXPECT_EQ(front->getIndex(), index);
      const Fragment::Ptr warmup = mController->getWarmupFragment(index - 1, 0);
      ASSERT_TRUE(warmup) << "no warm-up for fragment #" << index;
      EXPECT_FALSE(warmup->hasMoreToFollow()) << "a copy of a fragment being cut";
      EXPECT_EQ(warmup->getIndex(), index - 1);
      EXPECT_EQ(warmup->getDurationMs(), wholeBeforeMs);
    }));
  }
};

// Past what is mapped, into the fragment being cut: the buffer held a copy
// of it behind fragment 1, and the warm-up is fragment 1, whole.
TEST_F(GrowingCopySeekTest, PastTheMappedPartTheWarmUpIsTheLastWholeFragment) {
  makeController(kTrackMs);
  arrive(0, 0, 2000, /*whole=*/true);
  arrive(1, 2000, 2800, /*whole=*/true);
  arrive(2, 4800, 1000);
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
    mController->setSeekTarget(7000);
    mController->clearBuffer();
  }));
  // Copies of fragment 2 without the target are passed by.
  arrive(2, 4800, 1500);
  arrive(2, 4800, 2500);
  expectSeekGets(2, 2800);
}

// Back near the start of a fragment played already: loading goes back to
// the one before, whose copies are not played and whose whole is the
// warm-up.
TEST_F(GrowingCopySeekTest, TheFragmentLoadedForTheWarmUpIsKeptWholeAndNotPlayed) {
  makeController(kTrackMs);
  arrive(0, 0, 2000, /*whole=*/true);
  arrive(1, 2000, 2800, /*whole=*/true);
  arrive(2, 4800, 3920, /*whole=*/true);
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [&] {
    for (int32_t index = 0; index < 3; ++index) {
      Fragment::Ptr taken;
      EXPECT_EQ(mController->nextFragment(taken).getCode(), Error::kNoError);
    }
    Fragment::Ptr none;
    EXPECT_EQ(mController->getFragmentForSeek(2, 4810, none).getCode(), Error::kStalling);
  }));
  arrive(1, 2000, 1200);
  arrive(1, 2000, 2800, /*whole=*/true);
  arrive(2, 4800, 400);
  expectSeekGets(2, 2800);
}

}  // namespace
}  // namespace plenkor
