// The download ledger's lock: a plain lock that knows its holder, the step
// that runs on the hold there is, and the check that a held form's lock is
// the ledger's own and held by the calling thread.
#include "downloads/DownloadLedger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <thread>

namespace plenkor {
namespace {

// Whether a thread of its own finds that it holds the lock.
bool heldOnAnotherThread(const DownloadLedger& ledger) {
  return std::async(std::launch::async, [&] { return ledger.lock().isHeldByCurrentThread(); })
      .get();
}

TEST(DownloadLedgerTest, OnlyTheHoldingThreadHoldsTheLock) {
  DownloadLedger ledger;
  EXPECT_FALSE(ledger.lock().isHeldByCurrentThread());
  {
    auto held = ledger.hold();
    EXPECT_TRUE(ledger.lock().isHeldByCurrentThread());
    EXPECT_FALSE(heldOnAnotherThread(ledger));
  }
  EXPECT_FALSE(ledger.lock().isHeldByCurrentThread());
}

// A step run by a thread that holds nothing takes the lock for its length;
// one run by the holder (an answer that comes inside the held step's call)
// runs on that hold, which stays the caller's after it.
TEST(DownloadLedgerTest, AStepRunsOnTheHoldThereIsOrOnOneOfItsOwn) {
  for (const bool callerHolds : {false, true}) {
    SCOPED_TRACE(callerHolds ? "run by the holder" : "run holding nothing");
    DownloadLedger ledger;
    std::optional<DownloadLedger::Guard> caller;
    if (callerHolds) caller.emplace(ledger.lock());
    int runs = 0;
    ledger.runHeld([&](const DownloadLedger::Lock& held) {
      ++runs;
      EXPECT_EQ(&held, &ledger.lock());
      EXPECT_TRUE(held.isHeldByCurrentThread());
      ledger.assertHeld(held);
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ledger.lock().isHeldByCurrentThread(), callerHolds);
  }
}

#ifdef PLENKOR_CHECK_THREADS
// A held form run without the lock, under another ledger's lock, or while
// another thread holds the lock, stops the process (after a log line).
TEST(DownloadLedgerDeathTest, AHeldFormWithoutItsLockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto aborted = ::testing::KilledBySignal(SIGABRT);
  EXPECT_EXIT(
      {
        DownloadLedger ledger;
        ledger.assertHeld(ledger.lock());
      },
      aborted, "");
  EXPECT_EXIT(
      {
        DownloadLedger ledger;
        DownloadLedger other;
        DownloadLedger::Guard held(other.lock());
        ledger.assertHeld(other.lock());
      },
      aborted, "");
  EXPECT_EXIT(
      {
        DownloadLedger ledger;
        std::promise<void> taken;
        std::thread holder([&] {
          DownloadLedger::Guard held(ledger.lock());
          taken.set_value();
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        holder.detach();
        taken.get_future().wait();
        ledger.assertHeld(ledger.lock());
      },
      aborted, "");
}
#endif

}  // namespace
}  // namespace plenkor
