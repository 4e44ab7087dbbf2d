/*
 * Checks which key and error reports a listener hears depending on when and how it joins, and that
 * an expired session refuses to decrypt. Listener callbacks write text into a shared call log,
 * which the tests compare with the expected calls. The notifier runs these callbacks on the DRM
 * pool, so a test has to drain that pool before it reads the log. The fixture creates the pool for
 * each test, and the session test builds on the same fixture.
 */
#include "formats/DRMSession.h"

#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Listener calls as "<listener> keys" or "<listener> error <code>", in the
// order they ran; a call off the DRM pool is recorded as such.
class ListenerCallLog {
 public:
  // The callback keeps a pointer to this log, so the log must live until the DRM pool has run all
  // posted calls. The tests ensure this by draining before the log goes out of scope.
  DRMKeyNotifier::KeysAvailableCallback keys(const std::string& name) {
    return [this, name] { add(name + " keys"); };
  }
  DRMKeyNotifier::KeyErrorCallback error(const std::string& name) {
    return [this, name](const Error& e) { add(name + " error " + std::to_string(e.getCode())); };
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }

 private:
  // A call on the wrong pool is still recorded, with a suffix, so the comparison with the expected
  // calls fails and its message says why.
  void add(const std::string& call) {
    const bool onDrmPool = Dispatcher::isCurrentPool(Dispatcher::kDRMThread);
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(onDrmPool ? call : call + " (not on the DRM pool)");
  }
  std::mutex mMutex;
  std::vector<std::string> mCalls;
};

class DRMKeyNotifierTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
  }
};

// Steps: "+A" adds listener A, "?A" adds it unless keys were reported, in
// which case it is told of them at once, "keys" announces keys, "error"
// reports kDRMLicenseAcquisitionFailed, "!A" adds A hearing an error reported
// before it joined.
TEST_F(DRMKeyNotifierTest, ListenersHearWhatWasReportedAfterTheyJoined) {
  // The two flags describe the notifier after the last step; the calls are those of all listeners
  // together, in order.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> calls;
    bool hasKeys;
    bool hasNotified;
  };
  const std::string lic = " error " + std::to_string(Error::kDRMLicenseAcquisitionFailed);
  // "~A" joins like "?A" but is also told of an earlier error if that was the last report: "error,
  // ~A" calls A with the error, while "error, ?A, keys" brings A the keys alone. The keys flag
  // survives later errors, as the row "error after keys" shows.
  const Case cases[] = {
      {"nothing reported", {"+A"}, {}, false, false},
      {"listener before the keys", {"+A", "keys"}, {"A keys"}, true, true},
      {"late listener never called", {"keys", "+A"}, {}, true, true},
      {"order kept", {"+A", "+B", "keys"}, {"A keys", "B keys"}, true, true},
      {"two notifications call twice", {"+A", "keys", "keys"}, {"A keys", "A keys"}, true, true},
      {"error reaches every listener", {"+A", "+B", "error"}, {"A" + lic, "B" + lic}, false, true},
      {"keys after an error", {"+A", "error", "keys"}, {"A" + lic, "A keys"}, true, true},
      {"error after keys",
       {"+A", "keys", "+B", "error"},
       {"A keys", "A" + lic, "B" + lic},
       true,
       true},
      {"joined or told, before the keys", {"?A", "keys"}, {"A keys"}, true, true},
      {"joined or told, after the keys", {"keys", "?A"}, {"A keys"}, true, true},
      {"told of keys, not joined", {"keys", "?A", "error"}, {"A keys"}, true, true},
      {"joined after an error", {"error", "?A", "keys"}, {"A keys"}, true, true},
      {"late listener hears the earlier error", {"error", "!A"}, {"A" + lic}, false, true},
      {"late listener, keys since the error", {"error", "keys", "!A"}, {}, true, true},
      {"late listener, error since the keys", {"keys", "error", "!A"}, {"A" + lic}, true, true},
      {"late listener before the keys", {"!A", "keys"}, {"A keys"}, true, true},
      {"joined for the last word after an error", {"error", "~A"}, {"A" + lic}, false, true},
      {"joined for the last word after the keys", {"error", "keys", "~A"}, {"A keys"}, true, true},
      {"joined for the last word before an error", {"~A", "error"}, {"A" + lic}, false, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Each case has its own notifier and log, so keys reported in one row cannot be remembered in
    // the next.
    DRMKeyNotifier notifier;
    ListenerCallLog log;
    for (const std::string& step : each.steps) {
      if (step == "keys") {
        notifier.notifyKeysAvailable();
      } else if (step == "error") {
        notifier.notifyKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
      } else if (step[0] == '!') {
        const std::string name = step.substr(1);
        // Only an error that is still the latest report is passed on: "keys, error, !A" calls A,
        // "error, keys, !A" does not.
        notifier.addListenerHearingEarlierError(log.keys(name), log.error(name));
      } else if (step[0] == '?' || step[0] == '~') {
        const std::string name = step.substr(1);
        // The result is true when keys were already there and the listener was told of them at
        // once. For "~A" after an error it is false even though A is told of the error, because
        // there are still no keys.
        EXPECT_EQ(notifier.addListenerOrNotify(log.keys(name), log.error(name), step[0] == '~'),
                  notifier.hasKeys());
      } else {
        const std::string name = step.substr(1);
        notifier.addListener(log.keys(name), log.error(name));
      }
    }
    // Read before the drain on purpose: the flags have to change inside the notify call, not when
    // the pool runs the listeners.
    EXPECT_EQ(notifier.hasKeys(), each.hasKeys);
    EXPECT_EQ(notifier.hasNotified(), each.hasNotified);
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_EQ(log.calls(), each.calls);
  }
}

// A listener's call runs later, on the DRM pool, never inside notify: one
// that notifies or registers from its own call does not deadlock, and the
// listener it adds hears only what comes after.
TEST_F(DRMKeyNotifierTest, ListenersMayCallBackIntoTheNotifier) {
  DRMKeyNotifier notifier;
  ListenerCallLog log;
  notifier.addListener(
      [&] {
        // Runs inside A's own call. The new listener joins after the keys were reported but before
        // the error, so it hears the error alone.
        notifier.addListener(log.keys("late"), log.error("late"));
        notifier.notifyKeyError(Error(Error::kDRMSessionExpired));
      },
      log.error("A"));
  notifier.notifyKeysAvailable();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // The first drain covers A's keys call. That call posts the error calls behind the first drain,
  // so a second one is needed to be sure they have run.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::string expired = " error " + std::to_string(Error::kDRMSessionExpired);
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"A" + expired, "late" + expired}));
}

class DRMSessionTest : public DRMKeyNotifierTest {};

TEST_F(DRMSessionTest, ExpiredSessionFailsEveryDecryptionAndHearsNothing) {
  const URI track("zeln://catalog/B0001");
  // The failure callback fails the test if it is ever called, so every refused decryption below
  // has to be reported by the return value alone.
  ExpiredDRMSession session(track,
                            [](const Error&) { ADD_FAILURE() << "failure callback called"; });
  EXPECT_EQ(session.getId(), "EXPIRED_SESSION");
  EXPECT_EQ(session.getUri(), track);
  EXPECT_TRUE(session.isExpired());
  EXPECT_FALSE(session.hasKeys());

  ListenerCallLog log;
  session.addKeyListener(log.keys("A"), log.error("A"));

  struct Case {
    const char* name;
    uint8_t ivLength;
    uint32_t length;
  };
  // An empty sample and a three-byte IV are refused just like ordinary input, so the refusal does
  // not depend on the arguments.
  const Case cases[] = {{"8-byte IV", 8, 64},
                        {"16-byte IV", 16, 64},
                        {"empty sample", 8, 0},
                        {"odd IV length", 3, 17}};
  const uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The buffer has 64 bytes in every case and is compared in full, so a write past a shorter
    // length, such as 17, shows up too. The changing pattern would also reveal bytes overwritten
    // with zeros.
    std::string data(64, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const std::string before = data;
    EXPECT_FALSE(
        session.decrypt(iv, each.ivLength, reinterpret_cast<uint8_t*>(&data[0]), each.length));
    EXPECT_EQ(data, before);
  }
  // A call to the listener would come through the DRM pool, so the empty log proves something only
  // after the drain.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(log.calls().empty());
  EXPECT_FALSE(session.hasKeys());
}

}  // namespace
}  // namespace plenkor
