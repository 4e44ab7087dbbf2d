// The download ledger's owner: its steps run on the download sequence and
// nowhere else, a query from another thread is answered there after the
// tasks already waiting, and a step handed another ledger's sequence
// stops the process.
#include "downloads/DownloadLedger.h"

#include "core/Dispatcher.h"
#include "downloads/DownloadItem.h"
#include "support/DispatcherFixture.h"
#include "support/ThreadViolations.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

namespace plenkor {
namespace {

class DownloadLedgerTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDownloadThread);
  }
};

#ifdef PLENKOR_CHECK_THREADS
// A step on the sequence keeps the rule; the same step from any other
// thread breaks it, whichever pool that thread runs.
TEST_F(DownloadLedgerTest, OnlyTheDownloadSequenceMayTouchTheLedger) {
  createPool(Dispatcher::kIOThread);
  DownloadLedger ledger;
  test::ExpectedThreadViolations violations;
  ASSERT_TRUE(test::runOn(Dispatcher::kDownloadThread, [&] { ledger.assertOnSequence(); }));
  EXPECT_EQ(violations.count(), 0u);
  ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] { ledger.assertOnSequence(); }));
  ledger.assertOnSequence(ledger.sequence());
  EXPECT_EQ(violations.count(), 2u);
}
#endif

// The host-side forms run on the sequence, in the order they were asked,
// from any thread and from the sequence itself.
TEST_F(DownloadLedgerTest, QueriesFromAnyThreadSeeEveryEarlierChange) {
  DownloadLedger ledger;
  DownloadItem first;
  first.mTrackUri = URI("zeln://first");
  DownloadItem second;
  second.mTrackUri = URI("zeln://second");
  ledger.replaceRunning(first);
  ledger.replaceRunning(second);
  ledger.eraseRunning(first.mTrackUri);
  EXPECT_EQ(ledger.runningIds(), std::set<std::string>{"zeln://second"});
  EXPECT_EQ(ledger.runningCopy(second.mTrackUri).mTrackUri.toString(), "zeln://second");
  std::set<std::string> onSequence;
  ASSERT_TRUE(test::runOn(Dispatcher::kDownloadThread, [&] { onSequence = ledger.runningIds(); }));
  EXPECT_EQ(onSequence, std::set<std::string>{"zeln://second"});
  EXPECT_EQ(ledger.queuedCount(), 0u);
}

#ifdef PLENKOR_CHECK_THREADS
// A step handed another ledger's sequence would change the wrong
// ledger: the process stops there.
TEST(DownloadLedgerDeathTest, AFormHandedAnotherLedgersSequenceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DownloadLedger ledger;
        DownloadLedger other;
        ledger.assertOnSequence(other.sequence());
      },
      ::testing::KilledBySignal(SIGABRT), "");
}
#endif

}  // namespace
}  // namespace plenkor
