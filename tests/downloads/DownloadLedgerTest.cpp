// The download ledger's owner: a query from another thread is answered on
// the download sequence after the tasks already waiting, and what a step
// reads is a copy that the ledger's later changes leave alone.
#include "downloads/DownloadLedger.h"

#include "core/Dispatcher.h"
#include "downloads/DownloadItem.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <optional>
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

// A step reads copies: a change the ledger makes after the read (the
// entry erased, or changed in place by a step run on it) leaves what the
// step holds as it was read.
TEST_F(DownloadLedgerTest, WhatAStepReadsOutlivesTheEntry) {
  DownloadLedger ledger;
  DownloadItem item;
  item.mTrackUri = URI("zeln://kept");
  item.mRetryCount = 1;
  ledger.replaceRunning(item);
  std::optional<DownloadItem> read;
  bool changed = false;
  bool changedGone = true;
  std::optional<DownloadItem> afterErase;
  ASSERT_TRUE(test::runOn(Dispatcher::kDownloadThread, [&] {
    OnSequence<DownloadSequence>::runIfCurrent([&](const DownloadTurn&) {
      read = ledger.running(item.mTrackUri);
      changed =
          ledger.changeRunning(item.mTrackUri, [](DownloadItem& entry) { entry.mRetryCount = 2; });
      EXPECT_EQ(ledger.running(item.mTrackUri)->mRetryCount, 2);
      ledger.eraseRunningOnSequence(item.mTrackUri);
      changedGone = ledger.changeRunning(item.mTrackUri, [](DownloadItem&) {
        ADD_FAILURE() << "a change ran on an entry that is gone";
      });
      afterErase = ledger.running(item.mTrackUri);
    });
  }));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->mTrackUri.toString(), "zeln://kept");
  EXPECT_EQ(read->mRetryCount, 1);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(changedGone);
  EXPECT_FALSE(afterErase.has_value());
}

}  // namespace
}  // namespace plenkor
