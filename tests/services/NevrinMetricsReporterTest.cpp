// The metrics reporter with real batches on a temporary metrics database and
// the loopback library service: how events are filed into batches, how
// uploads end, restarts, storage running full and the flush rules.
#include "core/MessageLoggedSignal.h"
#include "metrics/DownloadEvent.h"
#include "metrics/FlexEvent.h"
#include "metrics/MetricsReporterFixture.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace plenkor {
namespace test {
namespace {

constexpr const char* kReporterSavedLine = "Successfully saving data to Local storge for key: ";

FlexEvent reporterFlexEvent(const std::string& name, int number) {
  FlexEvent event(name);
  event.setFlexStr1("s" + std::to_string(number));
  event.setFlexNum1(number);
  return event;
}

bool batchIdStartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class NevrinMetricsReporterTest : public MetricsReporterFixture {
 protected:
  // Polls until the log holds `count` records with the text.
  bool waitForLogCount(const LogCapture& capture, const std::string& text, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
    while (capture.containing(text).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    settle();
    return true;
  }
};

TEST_F(NevrinMetricsReporterTest, FiftyOneEventsMakeTwoBatchesEachListedBeforeItsFirstEvent) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  startReporter();
  for (int i = 0; i < 51; ++i) report(reporterFlexEvent("E", i));

  const std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 2u);
  const std::string first = listed.front();
  const std::string second = listed.back();
  EXPECT_TRUE(batchIdStartsWith(first, "FlexBatch"));
  EXPECT_EQ(storedEvents(first).size(), 50u);
  ASSERT_EQ(storedEvents(second).size(), 1u);
  EXPECT_EQ(storedEvents(second)[0].getAttributes().at("flexNum1"), "50");

  // Every write of a batch comes after a write of the record listing it.
  std::vector<std::string> writes;
  for (const CapturedRecord& record : capture.containing(kReporterSavedLine)) {
    writes.push_back(record.message.substr(record.message.find(kReporterSavedLine) +
                                           strlen(kReporterSavedLine)));
  }
  for (const std::string& id : {first, second}) {
    const auto firstBatchWrite = std::find(writes.begin(), writes.end(), "Nevrin.Metrics." + id);
    ASSERT_NE(firstBatchWrite, writes.end()) << id;
    const auto listWrite = std::find(writes.begin(), firstBatchWrite, "Nevrin.Metrics.Storage");
    EXPECT_NE(listWrite, firstBatchWrite) << id;
  }
  // Only the start flush warns: the flushes that filed events asked for
  // while two batches were listed were turned away (network down) silently.
  EXPECT_EQ(capture.containing("Unable to flush events").size(), 1u);
}

TEST_F(NevrinMetricsReporterTest, DownloadAndOtherEventsGoToBatchesOfTheirOwnKind) {
  startReporter();
  report(DownloadEvent("downloadInfo"));
  report(reporterFlexEvent("E", 1));
  report(DownloadEvent("downloadRemoved"));

  const std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(batchIdStartsWith(listed.front(), "MTSBatch"));
  EXPECT_TRUE(batchIdStartsWith(listed.back(), "FlexBatch"));
  const std::vector<MetricsEvent> downloads = storedEvents(listed.front());
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].getActionName(), "downloadInfo");
  EXPECT_EQ(downloads[1].getActionName(), "downloadRemoved");
  EXPECT_EQ(storedEvents(listed.back()).size(), 1u);
}

TEST_F(NevrinMetricsReporterTest, BurstInOneMillisecondAtBatchSizeOneLosesNothing) {
  loadSettings(R"("batchSize":1)");
  startReporter();
  // The clock stands still: every batch is started in the same millisecond.
  std::vector<FlexEvent> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(reporterFlexEvent("Burst", i));
    mReporter->report(sent.back());
  }
  settle();
  const std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 12u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));

  // Once connected, each success sends the next; the timer takes the last.
  mNetwork->connected = true;
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(11));
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(12));
  std::vector<std::string> received;
  for (const auto& upload : uploads()) {
    ASSERT_EQ(upload.size(), 1u);
    received.push_back(upload[0]);
  }
  std::vector<std::string> expected;
  for (const FlexEvent& event : sent) expected.push_back(expectedJson(event));
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(storedList().empty());
  for (const std::string& id : listed) EXPECT_FALSE(hasRecord(id)) << id;
}

TEST_F(NevrinMetricsReporterTest, UploadAnswersRequeueDropOrFail) {
  const struct {
    int status;
    bool requeued;
  } cases[] = {{500, true}, {400, false}, {204, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    mLibrary = std::make_unique<ScriptedServiceFake>(service(), "nevrin", "library", "answers");
    loadSettings(R"("batchSize":1)");
    freshFolder();
    mNetwork->connected = false;
    LogCapture capture;
    startReporter();
    report(reporterFlexEvent("A", 1));
    mNowMillis += 10;
    report(reporterFlexEvent("B", 2));
    const std::list<std::string> before = storedList();
    ASSERT_EQ(before.size(), 2u);

    mLibrary->push("reportClientActions", c.status, c.status == 204 ? "" : "{}");
    mNetwork->connected = true;
    mTimer->fire();
    ASSERT_TRUE(waitForLogCount(capture, "Error while reporting metrics for batch id: ", 1));
    EXPECT_EQ(capture
                  .containing("Error while reporting metrics for batch id: " + before.front() +
                              ", with status: " + std::to_string(c.status))
                  .size(),
              1u);
    const std::list<std::string> expected =
        c.requeued ? std::list<std::string>{before.back(), before.front()}
                   : std::list<std::string>{before.back()};
    EXPECT_EQ(storedList(), expected);
    // A dropped batch keeps its record until the next start.
    EXPECT_TRUE(hasRecord(before.front()));
    dropReporter();
  }
}

TEST_F(NevrinMetricsReporterTest, FiveFailuresStopEventFlushesUntilTheTimerSucceeds) {
  loadSettings(R"("batchSize":1)");
  LogCapture capture;
  startReporter();
  report(reporterFlexEvent("A", 1));
  report(reporterFlexEvent("B", 2));
  for (int i = 0; i < 5; ++i) mLibrary->push("reportClientActions", 500, "{}");
  mNetwork->connected = true;
  for (size_t failures = 1; failures <= 5; ++failures) {
    mTimer->fire();
    ASSERT_TRUE(waitForLogCount(capture, "Error while reporting metrics for batch id: ", failures));
  }
  const size_t requestsAfterFailures = mLibrary->requests().size();
  ASSERT_EQ(requestsAfterFailures, 5u);

  report(reporterFlexEvent("C", 3));
  EXPECT_EQ(capture
                .containing("Error found when sending metrics, tooManyConsecutiveFailures. "
                            "numFailures: 5")
                .size(),
            1u);
  EXPECT_EQ(mLibrary->requests().size(), requestsAfterFailures);

  // The timer still sends; its success resets the count, and the flush it
  // requests sends the next (three were listed, two remain).
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(7));
  EXPECT_EQ(storedList().size(), 1u);
  report(reporterFlexEvent("D", 4));
  ASSERT_TRUE(waitForUploads(8));
  EXPECT_EQ(capture.containing("tooManyConsecutiveFailures").size(), 1u);
}

TEST_F(NevrinMetricsReporterTest, RestartSendsListedBatchesOldestFirstAndDeletesUnlisted) {
  loadSettings(R"("batchSize":2)");
  startReporter();
  std::vector<MetricsEvent> sent;
  for (int i = 0; i < 5; ++i) {
    MetricsEvent event = i % 2 ? MetricsEvent(reporterFlexEvent("R", i)) : MetricsEvent("custom");
    event.setSpecificEventVersion(std::to_string(i + 2));
    event.addAttribute("key" + std::to_string(i), "value \"" + std::to_string(i) + "\"");
    sent.push_back(event);
    report(event);
    mNowMillis += 5;
  }
  const std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 3u);
  // A stored batch that no list names, as a 400 leaves one behind.
  NevrinMetricsBatch orphan("FlexBatch1600000000000", nullptr,
                            [](const std::string&, const Error&) {});
  StorageItem orphanItem{StorageIdentifier("Nevrin.Metrics.FlexBatch1600000000000")};
  orphan.serialize(orphanItem);
  writeValue(orphanItem.identifier.getKey(), orphanItem.value);
  dropReporter();

  mNetwork->connected = true;
  startReporter();
  ASSERT_TRUE(waitForUploads(2));
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(3));
  const auto received = uploads();
  ASSERT_EQ(received.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {expectedJson(sent[0]), expectedJson(sent[1])},
      {expectedJson(sent[2]), expectedJson(sent[3])},
      {expectedJson(sent[4])}};
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(hasRecord("FlexBatch1600000000000"));
  EXPECT_TRUE(storedList().empty());
}

TEST_F(NevrinMetricsReporterTest, RecordOfClassVersionZeroGivesAnEmptyList) {
  startReporter();
  report(reporterFlexEvent("Old", 1));
  const std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 1u);
  PendingListRecord<0> legacy;
  legacy.ids = listed;
  StorageItem item{StorageIdentifier("Nevrin.Metrics.Storage")};
  writeArchive(item, legacy);
  writeValue("Nevrin.Metrics.Storage", item.value);
  dropReporter();

  mNetwork->connected = true;
  startReporter();
  mTimer->fire();
  EXPECT_TRUE(mLibrary->requests().empty());
  // Unlisted now, so deleted as a leftover.
  EXPECT_FALSE(hasRecord(listed.front()));
}

TEST_F(NevrinMetricsReporterTest, StorageFullDeletesTheOldestFlexBatchThenMts) {
  const struct {
    const char* name;
    std::vector<bool> downloads;  // the kinds of the listed batches, oldest first
    int deleted;                  // index of the batch deleted, -1 for none
  } cases[] = {
      {"flex first", {true, false, false}, 1},
      {"mts when no flex", {true, true}, 0},
      {"neither", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshFolder();
    loadSettings(R"("batchSize":1)");
    LogCapture capture;
    startReporter();
    for (bool download : c.downloads) {
      if (download) {
        report(DownloadEvent("downloadInfo"));
      } else {
        report(reporterFlexEvent("F", 1));
      }
      mNowMillis += 1;
    }
    const std::list<std::string> before = storedList();
    const std::vector<std::string> ids(before.begin(), before.end());
    // A write of a batch that is no longer listed failed for want of room.
    mReporter->onBatchStoreFailed("Nevrin.Metrics.FlexBatch1", Error(Error::kStorageFull));
    settle();
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(hasRecord(ids[i]), static_cast<int>(i) != c.deleted) << ids[i];
    }
    EXPECT_EQ(capture
                  .containing("Failed to store batch_id Nevrin.Metrics.FlexBatch1 in the Metrics "
                              "database. Error: ")
                  .size(),
              1u);
    const size_t noFlex = c.deleted >= 0 && c.downloads[c.deleted] == false ? 0 : 1;
    EXPECT_EQ(capture.containing("No batches found of type FlexBatch").size(), noFlex);
    EXPECT_EQ(capture.containing("No batches found of type MTSBatch").size(),
              c.deleted < 0 ? 1u : 0u);
    // The next batch's start writes the list as it now stands.
    report(reporterFlexEvent("next", 2));
    std::list<std::string> expected(ids.begin(), ids.end());
    if (c.deleted >= 0) expected.remove(ids[c.deleted]);
    const std::list<std::string> after = storedList();
    ASSERT_EQ(after.size(), expected.size() + 1);
    expected.push_back(after.back());
    EXPECT_EQ(after, expected);
    dropReporter();
  }
}

TEST_F(NevrinMetricsReporterTest, FullStorageRetryWritesEveryEventOfTheFailedBatch) {
  loadSettings(R"("batchSize":3)");
  startReporter();
  for (int i = 0; i < 3; ++i) report(reporterFlexEvent("Old", i));
  mNowMillis += 10;
  report(reporterFlexEvent("New", 3));
  const std::list<std::string> before = storedList();
  ASSERT_EQ(before.size(), 2u);

  // The next write finds the device full; as soon as the failure is logged
  // (on the IO pool, before room is made) the space comes back, so the
  // retry after the deletion can succeed.
  boost::signals2::scoped_connection freeSpaceAgain = Log::instance().messageLogged.connect(
      [](int64_t, PlayerLogLevel, const std::string& message, const std::string&) {
        if (message.find("Failed to store batch_id") != std::string::npos) {
          DownloadCoordinatorConfigSetEvent::publish(int64_t{0});
        }
      });
  DownloadCoordinatorConfigSetEvent::publish(int64_t{1} << 40);
  settle();
  report(reporterFlexEvent("New", 4));

  EXPECT_FALSE(hasRecord(before.front()));
  const std::vector<MetricsEvent> kept = storedEvents(before.back());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].getAttributes().at("flexNum1"), "3");
  EXPECT_EQ(kept[1].getAttributes().at("flexNum1"), "4");
  EXPECT_EQ(storedList(), std::list<std::string>{before.back()});
}

TEST_F(NevrinMetricsReporterTest, FlushNeedsNetworkCredentialsAndAKnownMarketplace) {
  const struct {
    const char* name;
    bool connected;
    int credentials;  // 0 none, 1 token, 2 authenticator not initialised
    const char* marketplace;
    PlayerLogLevel level;
    const char* message;
  } cases[] = {
      {"offline", false, 1, "MKT-US", PlayerLogLevel::Warning,
       "Unable to flush events due to no network available."},
      // Nobody signed in is an ordinary state: the events wait.
      {"no credentials", true, 0, "MKT-US", PlayerLogLevel::Debug,
       "Unable to flush events due to missing AuthStrategy."},
      {"no authenticator", true, 2, "MKT-US", PlayerLogLevel::Debug,
       "Unable to flush events due to missing AuthStrategy."},
      {"no marketplace", true, 1, "", PlayerLogLevel::Debug,
       "Don't attempt to send metrics while the marketplace id hasn't been received from Kolvast"},
      {"unknown marketplace", true, 1, "MKT-ZZ", PlayerLogLevel::Warning,
       "Unable to flush events due to unknown marketplace MKT-ZZ, which leads to an unknown "
       "endpoint"},
  };
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  startReporter();
  report(reporterFlexEvent("Waiting", 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mNetwork->connected = c.connected;
    if (c.credentials == 2) {
      Authenticator::shutdown();
    } else {
      Authenticator::initialize();
      Authenticator::setStrategy(c.credentials ? std::make_unique<OauthStrategy>("t") : nullptr);
    }
    setMarketplace(c.marketplace);
    settle();
    LogCapture capture;
    mTimer->fire();
    const auto lines = capture.containing(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
  }
  EXPECT_TRUE(mLibrary->requests().empty());
  EXPECT_EQ(storedList().size(), 1u);
}

TEST_F(NevrinMetricsReporterTest, BatchBeingFilledIsDetachedBeforeItIsSent) {
  mNetwork->connected = true;
  startReporter();
  const FlexEvent first = reporterFlexEvent("First", 1);
  report(first);
  mTimer->fire();  // sends the only batch, which is still being filled
  ASSERT_TRUE(waitForUploads(1));
  const FlexEvent second = reporterFlexEvent("Second", 2);
  report(second);
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(2));
  const std::vector<std::vector<std::string>> expected = {{expectedJson(first)},
                                                          {expectedJson(second)}};
  EXPECT_EQ(uploads(), expected);
}

TEST_F(NevrinMetricsReporterTest, FailedDeletionAfterAcceptanceFreesTheUploadSlot) {
  loadSettings(R"("batchSize":1)");
  LogCapture capture;
  startReporter();
  report(reporterFlexEvent("A", 1));
  const FlexEvent second = reporterFlexEvent("B", 2);
  report(second);
  mLibrary->push("reportClientActions", 200, "{}", /*hold=*/true);
  mNetwork->connected = true;
  mTimer->fire();
  ASSERT_TRUE(mLibrary->waitForRequests(1));
  // The accepted batch's record cannot be deleted.
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] { mReporter->getLocalStorage()->close(); }));
  mLibrary->release();
  ASSERT_TRUE(waitForLogCount(capture, "could not be purged due to error", 1));
  Error reopened(Error::kNoError);
  ASSERT_TRUE(
      runOn(Dispatcher::kIOThread, [&] { reopened = mReporter->getLocalStorage()->open(); }));
  ASSERT_FALSE(reopened.isError());
  // With one upload allowed at a time, the next goes out only if the slot
  // was freed.
  mTimer->fire();
  ASSERT_TRUE(waitForUploads(2));
  EXPECT_EQ(uploads()[1], std::vector<std::string>{expectedJson(second)});
}

TEST_F(NevrinMetricsReporterTest, TimerStopsAfterShutdownAndHoldsTheReporterWeakly) {
  loadSettings(R"("timeOut":0)");
  startReporter();
  ASSERT_EQ(mTimer->armedCount(), 1u);
  EXPECT_EQ(mTimer->periods.back(), 1u);  // a period of 0 would spin
  mTimer->fire();
  EXPECT_EQ(mTimer->armedCount(), 1u);
  mReporter->shutdown();
  mTimer->fire();
  EXPECT_EQ(mTimer->armedCount(), 0u);

  // A task or timer left for a released reporter does nothing.
  mReporter.reset();
  mReporter = std::make_shared<NevrinMetricsReporter>(mFolder->folder(), seams());
  mReporter->start();
  mReporter->report(reporterFlexEvent("Late", 1));
  mReporter.reset();
  settle();
  mTimer->fire();
  EXPECT_EQ(mTimer->armedCount(), 0u);
}

// Nothing can be sent (no network): what waits for upload keeps within its
// byte bound by dropping the oldest batches, whose records go, and each
// dropped event is counted, so that every event reported either waits or is
// counted as dropped. The batch being filled always stays.
TEST_F(NevrinMetricsReporterTest, WaitingBatchesPastTheByteBoundAreDroppedOldestFirstAndCounted) {
  const struct {
    const char* name;
    uint64_t maxBytes;
    bool dropsAny;
  } cases[] = {
      {"one byte: only the batch being filled", 1, true},
      {"a few batches", 2000, true},
      {"room for all", 1 << 20, false},
  };
  constexpr int kEvents = 60;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    freshFolder();
    mMaxPendingBytes = each.maxBytes;
    loadSettings(R"("batchSize":4)");
    LogCapture capture;
    startReporter();
    for (int i = 0; i < kEvents; ++i) {
      report(reporterFlexEvent("Bounded", i));
      mNowMillis += 3;
    }
    const std::list<std::string> listed = storedList();
    ASSERT_FALSE(listed.empty());
    // The listed batches hold the newest events, in order, to the last one.
    std::vector<int> waiting;
    for (const std::string& id : listed) {
      for (const MetricsEvent& event : storedEvents(id)) {
        waiting.push_back(std::stoi(event.getAttributes().at("flexNum1")));
      }
    }
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting.back(), kEvents - 1);
    for (size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i], waiting[i - 1] + 1);
    EXPECT_EQ(waiting.size() + mReporter->getDroppedEventCount(), static_cast<size_t>(kEvents));
    EXPECT_EQ(mReporter->getDroppedEventCount() > 0, each.dropsAny);
    // However many batches go, the spell is told once, at warning.
    size_t told = 0;
    for (const CapturedRecord& record : capture.containing("passed their bounds")) {
      if (record.level >= PlayerLogLevel::Warning) ++told;
    }
    EXPECT_EQ(told, each.dropsAny ? 1u : 0u);
    if (each.maxBytes == 1) {
      EXPECT_EQ(listed.size(), 1u);
    }
    // No record is left of a dropped batch: the store holds the listed ones
    // and the list.
    std::set<std::string> keys;
    EXPECT_TRUE(
        runOn(Dispatcher::kIOThread, [&] { keys = mReporter->getKeys("Nevrin.Metrics."); }));
    EXPECT_EQ(keys.size(), listed.size() + 1);
    dropReporter();
  }
}

// A spell of drops is told once when it starts, and once more, with what it
// dropped, when an upload goes through; a later spell is told again.
TEST_F(NevrinMetricsReporterTest, DroppedBatchesAreToldOnceAndAgainWhenUploadsResume) {
  mMaxPendingBytes = 2000;
  loadSettings(R"("batchSize":4)");
  LogCapture capture;
  const auto warningsAbout = [&capture](const std::string& text) {
    size_t count = 0;
    for (const CapturedRecord& record : capture.containing(text)) {
      if (record.level == PlayerLogLevel::Warning) ++count;
    }
    return count;
  };
  startReporter();
  for (int i = 0; i < 60; ++i) {
    report(reporterFlexEvent("Bounded", i));
    mNowMillis += 3;
  }
  const uint64_t dropped = mReporter->getDroppedEventCount();
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(warningsAbout("passed their bounds"), 1u);
  EXPECT_TRUE(capture.containing("Metrics uploads resumed").empty());

  mNetwork->connected = true;
  mTimer->fire();
  ASSERT_TRUE(waitForLogCount(capture, "Metrics uploads resumed", 1));
  const std::vector<CapturedRecord> resumed = capture.containing("Metrics uploads resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].level, PlayerLogLevel::Warning);
  EXPECT_NE(resumed[0].message.find("(" + std::to_string(dropped) + " events) were dropped"),
            std::string::npos)
      << resumed[0].message;
  ASSERT_TRUE(waitForUploads(1));
  settle();

  // Cut off again: a new spell, told once more.
  mNetwork->connected = false;
  for (int i = 60; i < 120; ++i) {
    report(reporterFlexEvent("Bounded", i));
    mNowMillis += 3;
  }
  EXPECT_EQ(warningsAbout("passed their bounds"), 2u);
  EXPECT_EQ(capture.containing("Metrics uploads resumed").size(), 1u);
}

// Batches older than the age bound are dropped when the next event comes and
// on the flush timer while none comes; younger ones and the batch being
// filled stay.
TEST_F(NevrinMetricsReporterTest, WaitingBatchesPastTheAgeBoundAreDroppedAndCounted) {
  mMaxPendingAgeMillis = 60 * 1000;
  loadSettings(R"("batchSize":1)");
  startReporter();
  for (int i = 0; i < 3; ++i) {
    report(reporterFlexEvent("Old", i));
    mNowMillis += 10;
  }
  ASSERT_EQ(storedList().size(), 3u);

  // On the timer: the two older batches go, the one being filled stays.
  mNowMillis += 61 * 1000;
  mTimer->fire();
  settle();
  std::list<std::string> listed = storedList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(storedEvents(listed.front()).at(0).getAttributes().at("flexNum1"), "2");
  EXPECT_EQ(mReporter->getDroppedEventCount(), 2u);
  EXPECT_FALSE(hasRecord("FlexBatch1700000000000"));

  // With the next event: a new batch is filled and the old one goes.
  report(reporterFlexEvent("New", 3));
  listed = storedList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(storedEvents(listed.front()).at(0).getAttributes().at("flexNum1"), "3");
  EXPECT_EQ(mReporter->getDroppedEventCount(), 3u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
