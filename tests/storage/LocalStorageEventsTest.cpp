/*
 * Checks how a RocksDB status and a storage folder are turned into metrics attributes. The status
 * is first reduced to a short text, which both events then carry beside their own figures. The
 * init event also measures the folder it is given and writes a single summary line, so its files
 * and the log capture have to be in place before it is constructed.
 */
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/StorageStatusText.h"

#include "support/LogCapture.h"
#include "support/StorageTestSupport.h"

#include <gtest/gtest.h>
#include <rocksdb/status.h>

#include <chrono>
#include <string>

namespace plenkor {
namespace {

using S = rocksdb::Status;

// Returns a marker for a missing attribute, so a test can tell "not set" from "set to an empty
// string". The iterator is compared with end() from a second getAttributes call, which is valid
// only if both calls refer to the same container.
std::string attribute(const MetricsEvent& event, const std::string& name) {
  auto found = event.getAttributes().find(name);
  return found == event.getAttributes().end() ? "<absent>" : found->second;
}

TEST(StorageStatusTextTest, NamesTheSubcode) {
  struct Case {
    S status;
    const char* text;
  };
  // The subcode decides the text whatever the main code is: kNoSpace gives "NoSpace" under both
  // IOError and NotSupported. Too many open files is recognised by message instead, ignoring case
  // and only for IOError, so the same words under Corruption give "Others_0". Subcodes without a
  // name of their own keep their number, as in "Others_9".
  const Case cases[] = {
      {S::OK(), "Ok"},
      {S::IOError("open", "Too many open files"), "TooManyOpenFiles"},
      {S::IOError("TOO MANY OPEN FILES"), "TooManyOpenFiles"},
      {S::Corruption("too many open files"), "Others_0"},
      {S::Corruption(), "Others_0"},
      {S::TimedOut(S::kMutexTimeout), "MutexTimeout"},
      {S::TimedOut(S::kLockTimeout), "LockTimeout"},
      {S::IOError(S::kLockLimit), "LockLimit"},
      {S::IOError(S::kNoSpace), "NoSpace"},
      {S::NotSupported(S::kNoSpace), "NoSpace"},
      {S::Busy(S::kDeadlock), "DeadLock"},
      {S::IOError(S::kStaleFile), "StaleFile"},
      {S::Aborted(S::kMemoryLimit), "MemoryLimit"},
      {S::IOError(S::kSpaceLimit), "SpaceLimit"},
      {S::IOError(S::kPathNotFound), "Others_9"},
  };
  for (const Case& c : cases) EXPECT_EQ(storageStatusText(c.status), c.text) << c.status.ToString();
}

TEST(LocalStorageErrorEventTest, CarriesKindStatusTextAndCode) {
  const LocalStorageErrorEvent event("setFailure", S::IOError(S::kNoSpace));
  EXPECT_EQ(event.getActionName(), "flexEvent");
  EXPECT_EQ(attribute(event, "flexEventName"), "PlenkorLocalStorageErrorEvent");
  EXPECT_EQ(attribute(event, "flexStr1"), "setFailure");
  EXPECT_EQ(attribute(event, "flexStr2"), "NoSpace");
  // This is the numeric value of the main status code, 5 for IOError, and not the subcode, which
  // is already covered by the text.
  EXPECT_EQ(attribute(event, "flexNum1"), "5");
  EXPECT_EQ(attribute(event, "flexStr3"), "<absent>");
}

TEST(LocalStorageInitEventTest, MeasuresTheFolderAndLogsOneLine) {
  test::TempDir folder;
  // The table and log make 1048576 + 524288 = 1572864 bytes of database. The manifest counts only
  // towards the folder total, 2621440.
  test::writeBytes(folder / "000001.sst", std::string(1 << 20, 'x'));
  test::writeBytes(folder / "000002.log", std::string(1 << 19, 'x'));
  test::writeBytes(folder / "MANIFEST-000003", std::string(1 << 20, 'x'));
  LogCapture capture;
  const LocalStorageInitEvent event(folder.path(), "1", 7, S::OK(),
                                    std::chrono::nanoseconds(12345678));
  EXPECT_EQ(attribute(event, "flexEventName"), "PlenkorLocalStorageInitEvent");
  EXPECT_EQ(attribute(event, "flexStr1"), folder.path().string());
  EXPECT_EQ(attribute(event, "flexStr2"), "1");
  EXPECT_EQ(attribute(event, "flexStr3"), MetricsEvent::kApplicationVersion);
  EXPECT_EQ(attribute(event, "flexStr4"), "Ok");
  // Sizes are reported in units of 1048576 bytes, so 1572864 becomes 1.5 and 2621440 becomes 2.5,
  // while the log line keeps plain bytes.
  EXPECT_EQ(attribute(event, "flexNum1"), "1.5");
  EXPECT_EQ(attribute(event, "flexNum2"), "7");
  EXPECT_EQ(attribute(event, "flexNum3"), "2.5");
  // 12345678 nanoseconds are 12.345678 milliseconds, reported as the whole number 12.
  EXPECT_EQ(attribute(event, "flexNum4"), "12");
  const auto lines = capture.containing("PlenkorLocalStorageInitEvent: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(
                "PlenkorLocalStorageInitEvent: " + folder.path().string() +
                " rocksdb size(bytes): 1572864 number completed tracks(n): 7, total size(bytes): "
                "2621440, db_version: 1, zarnel library version: " +
                std::string(MetricsEvent::kApplicationVersion) +
                ", error_status: Ok, open time spent 12345678 nanoseconds == 12 milliseconds"),
            std::string::npos)
      << lines[0].message;
}

}  // namespace
}  // namespace plenkor
