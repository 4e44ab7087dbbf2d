/*
 * Tests the three services a Widevine CDM gets from its host: file storage, a wall clock and
 * timers. Storage is exercised on temporary folders, through what its calls return and what is
 * then on disk. The timer tests run on the real DRM pool; where a cancel or a destruction must
 * come before the expiry, a gate task occupies the pool first, the timeouts are set and withdrawn
 * behind it, and only then is the gate opened. A recording client collects the contexts that
 * fired.
 */
#include "core/Clock.h"
#include "drm/WidevineClock.h"
#include "drm/WidevineStorage.h"
#include "drm/WidevineTimer.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/TestClock.h"

#include "CdmTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace plenkor {
namespace {

TEST(WidevineStorageTest, RecordsRoundTripInAFolderMadeOnFirstWrite) {
  cdmtest::TempFolder temp;
  WidevineStorage storage(temp.path() / "records");
  // Seeded with a stale name to show that list() replaces the vector's contents, even when there
  // is nothing to list.
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(storage.list(&names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(std::filesystem::exists(storage.folder())) << "nothing on disk before a write";

  LogCapture log;
  std::string read = "untouched";
  EXPECT_FALSE(storage.read("missing", &read));
  EXPECT_EQ(read, "untouched");
  // The output may be null when the record is missing; the call still just answers false.
  EXPECT_FALSE(storage.read("missing", nullptr));
  EXPECT_TRUE(storage.remove("missing"));
  EXPECT_EQ(storage.size("missing"), 0);
  EXPECT_FALSE(storage.exists("missing"));
  // Asking after a missing record is ordinary, so none of the calls above may log.
  EXPECT_TRUE(log.records().empty());

  // The explicit length of 9 is needed: built from the literal alone, the string would end at the
  // first NUL, after "a".
  const std::string bytes("a\0b\0\0c\n\r\x80", 9);
  ASSERT_TRUE(storage.write("record", bytes));
  ASSERT_TRUE(storage.read("record", &read));
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(storage.size("record"), 9);
  struct stat info {};
  ASSERT_EQ(::stat((storage.folder() / "record").c_str(), &info), 0);
  // The mask keeps the permission bits only; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "records hold licences";

  ASSERT_TRUE(storage.write("empty", ""));
  EXPECT_TRUE(storage.exists("empty"));
  EXPECT_EQ(storage.size("empty"), 0);
  // Seven bytes over nine: a write must replace the record, leaving no tail of the old one.
  ASSERT_TRUE(storage.write("record", "shorter"));
  ASSERT_TRUE(storage.read("record", &read));
  EXPECT_EQ(read, "shorter");

  const uint8_t raw[] = {1, 0, 2};
  EXPECT_EQ(storage.writeBytes("raw", raw, 3), 3);
  // A null buffer or a zero length writes nothing and leaves the record as it was, so its size is
  // still 3 below.
  EXPECT_EQ(storage.writeBytes("raw", nullptr, 3), 0);
  EXPECT_EQ(storage.writeBytes("raw", raw, 0), 0);
  EXPECT_EQ(storage.size("raw"), 3);

  ASSERT_TRUE(storage.list(&names));
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "raw", "record"}));
  EXPECT_TRUE(storage.remove("record"));
  EXPECT_FALSE(storage.exists("record"));
  // An entry whose size cannot be read answers 0 instead of throwing.
  ASSERT_TRUE(std::filesystem::create_directory(storage.folder() / "folder"));
  EXPECT_EQ(storage.size("folder"), 0);
  std::filesystem::remove(storage.folder() / "folder");
  EXPECT_FALSE(storage.list(nullptr));
}

TEST(WidevineStorageTest, NamesThatCouldLeaveTheFolderAreRefused) {
  cdmtest::TempFolder temp;
  WidevineStorage storage(temp.path() / "records");
  // Written first, so that the folder exists and the checks at the end can show that the refused
  // calls left its contents alone.
  ASSERT_TRUE(storage.write("inside", "x"));
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../escape"),
        std::string("a/b"), std::string("a\\b"), std::string("nul\0name", 8)}) {
    SCOPED_TRACE(name);
    std::string read;
    EXPECT_FALSE(storage.write(name, "data"));
    EXPECT_EQ(storage.writeBytes(name, reinterpret_cast<const uint8_t*>("d"), 1), 0);
    EXPECT_FALSE(storage.read(name, &read));
    EXPECT_FALSE(storage.exists(name));
    // Unlike a missing record with a valid name, whose removal answers true, a refused name
    // answers false.
    EXPECT_FALSE(storage.remove(name));
    EXPECT_EQ(storage.size(name), 0);
  }
  // This is where "../escape" would have landed, one level above the records folder.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "escape"));
  EXPECT_TRUE(storage.exists("inside"));
  std::vector<std::string> names;
  ASSERT_TRUE(storage.list(&names));
  EXPECT_EQ(names, std::vector<std::string>{"inside"});
}

TEST(WidevineStorageTest, RemoveLicencesExceptKeepsTheNamedAndEveryOtherRecord) {
  cdmtest::TempFolder temp;
  WidevineStorage storage(temp.path());
  for (const char* name : {"A.lic", "B.lic", "cert.bin", "C.LIC", "lic", "D.lic.bak"}) {
    ASSERT_TRUE(storage.write(name, "x"));
  }
  // The kept set holds names without the suffix: "A" protects "A.lic", and only "B.lic" goes. The
  // match is case-sensitive and needs ".lic" at the very end, so "C.LIC", "lic" and "D.lic.bak" do
  // not count as licences.
  storage.removeLicencesExcept({"A"});
  std::vector<std::string> names;
  ASSERT_TRUE(storage.list(&names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.lic", "C.LIC", "D.lic.bak", "cert.bin", "lic"}));

  LogCapture log;
  WidevineStorage missing(temp.path() / "absent");
  missing.removeLicencesExcept({});
  EXPECT_TRUE(log.containing("Error getting list of file names in storage.").empty())
      << "a missing folder lists as empty";
}

TEST(WidevineClockTest, AnswersTheEnginesWallClock) {
  WidevineClock clock;
  const int64_t before = systemClock().wallMillis();
  const int64_t now = clock.now();
  // The exact time cannot be known, so the reading is bracketed by two readings of the engine's
  // clock.
  EXPECT_GE(now, before);
  EXPECT_LE(now, systemClock().wallMillis());

  // The clock it is given, not the machine's.
  test::TestClock given;
  given.setWallMillis(1234567890123);
  EXPECT_EQ(WidevineClock(given).now(), 1234567890123);
}

// Records every expiry with its context and whether it ran on the DRM pool; the two lists grow
// together, so equal indexes describe the same expiry.
class RecordingTimerClient : public cdm::ITimer::IClient {
 public:
  // Notifies under the lock: a waiter that sees the count may return and
  // destroy the client, condition variable included, as soon as it is free.
  void onTimerExpired(void* context) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mContexts.push_back(context);
    mOnDrmPool.push_back(Dispatcher::isCurrentPool(Dispatcher::kDRMThread));
    mFired.notify_all();
  }
  // Counts all expiries since construction, so it returns at once when enough have already fired,
  // and false when the time runs out.
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mFired.wait_for(lock, test::kPoolTimeout, [&] { return mContexts.size() >= count; });
  }
  std::vector<void*> contexts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mContexts;
  }
  std::vector<bool> onDrmPool() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOnDrmPool;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mFired;
  std::vector<void*> mContexts;
  std::vector<bool> mOnDrmPool;
};

class WidevineTimerTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
  }
  void TearDown() override {
    // Pending timeouts are dropped while the dispatcher is still up.
    mTimer->cancelAll();
    DispatcherFixture::TearDown();
  }

  std::shared_ptr<WidevineTimer> mTimer = std::make_shared<WidevineTimer>();
  // Only the addresses of these two matter, as distinct contexts; their values are never read.
  int mX = 0;
  int mY = 0;
};

TEST_F(WidevineTimerTest, TimeoutsFireInDueOrderOnTheDrmPool) {
  RecordingTimerClient client;
  // The later timeout is set first, so the expected order can only come from the due times, not
  // from the order of the calls.
  mTimer->setTimeout(30, &client, &mY);
  mTimer->setTimeout(0, &client, &mX);
  ASSERT_TRUE(client.waitForCount(2));
  EXPECT_EQ(client.contexts(), (std::vector<void*>{&mX, &mY}));
  EXPECT_EQ(client.onDrmPool(), (std::vector<bool>{true, true}));
}

TEST_F(WidevineTimerTest, ACancelledTimeoutNeverFires) {
  RecordingTimerClient cancelled, everyOne, kept;
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  // Due at once, but the pool is busy until the cancels are done.
  mTimer->setTimeout(0, &cancelled, &mX);
  mTimer->setTimeout(0, &cancelled, &mY);
  mTimer->setTimeout(0, &kept, &mX);
  // Cancelling goes by client: both of its timeouts are dropped, while the one of `kept` stays.
  mTimer->cancel(&cancelled);
  mTimer->cancel(&cancelled);  // nothing left: ignored
  gate.open();
  ASSERT_TRUE(kept.waitForCount(1));

  test::Gate second;
  Dispatcher::post(Dispatcher::kDRMThread, second.holdTask());
  ASSERT_TRUE(second.waitEntered());
  mTimer->setTimeout(0, &everyOne, &mX);
  mTimer->setTimeout(0, &kept, &mY);
  mTimer->cancelAll();
  second.open();
  // Nothing is expected to fire, so there is no count to wait for; draining the pool gives a
  // wrongly surviving timeout its chance to show.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(cancelled.contexts().empty());
  EXPECT_TRUE(everyOne.contexts().empty());
  // The &mX comes from the first round; the &mY set in the second fell to cancelAll().
  EXPECT_EQ(kept.contexts(), std::vector<void*>{&mX});
}

TEST_F(WidevineTimerTest, PendingTimeoutsOfADestroyedTimerDoNothing) {
  RecordingTimerClient client;
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  auto timer = std::make_shared<WidevineTimer>();
  timer->setTimeout(0, &client, &mX);
  // Drops the test's only reference while the timeout waits behind the gate; the pending task must
  // cope with the timer being gone.
  timer.reset();
  gate.open();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(client.contexts().empty());
}

}  // namespace
}  // namespace plenkor
