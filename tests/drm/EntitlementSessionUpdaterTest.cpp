// The licence renewal against the loopback licence service, with a fake
// session factory, the test's own clock and a schedule the test runs by
// hand: which licences are due, what a scan starts, skips and reports, and
// how the network and the interval setting steer the scans.
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "drm/WidevineEntitlementSessionUpdater.h"
#include "network/NetworkSourceChangedEvent.h"
#include "network/NetworkStallEvents.h"
#include "support/ScopedSettings.h"

#include "EntitlementTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using entitlementtest::kQuendralGroup;
using entitlementtest::kTolmirGroup;
using Updater = WidevineEntitlementSessionUpdater;

// Drives a licence-renewal updater by hand and checks which sessions it renews, skips or reports.
// The due rule is tested alone on a fixed clock; the remaining tests run scans on the DRM thread
// against the loopback service. A scan reads session records from the fake provider below, asks
// the builder for replacements and answers later through two signals, which a recorder gathers
// under a mutex. Armed scans land in a hand-run schedule, so no test waits for a timer. Tests
// therefore wait for a signal first, then drain the DRM thread, and only then check exact counts.
class FakeEntitlementSessionProvider : public Updater::WidevineEntitlementSessionProvider {
 public:
  Updater::SessionMap getPersistentSessions() override { return take(mPersistent); }
  Updater::SessionMap getTemporarySessions() override { return take(mTemporary); }

  // Stores a record with no live session behind it, only a session id and an expiration. Maps are
  // keyed by group kind, so a second add of the same kind and type replaces the first, while the
  // same kind may sit in both maps at once.
  void add(WidevineDRMSession::Type type, const PSSH& pssh, const ptime& expiration) {
    WidevineEntitlementSessionInfo info(pssh, nullptr);
    info.setCdmSessionId("00000000000000000000000000000000");
    info.setExpiration(expiration);
    std::lock_guard<std::mutex> lock(mMutex);
    (type == WidevineDRMSession::kOffline ? mPersistent : mTemporary)[pssh.getGroupKind()] = info;
  }
  // A record of a session the factory opened, its licence not yet saved:
  // no module session id or expiration recorded.
  void addLive(const PSSH& pssh, std::shared_ptr<WidevineEntitlementSession> session) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPersistent[pssh.getGroupKind()] = WidevineEntitlementSessionInfo(pssh, std::move(session));
  }
  // Counts map reads, not scans. A scan that runs to its end reads both maps and adds 2; one that
  // stops during the persistent sessions adds 1, and one that is skipped adds 0.
  int copies() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCopies;
  }

 private:
  // Returns the map by value while the lock is held, so a scan works on its own snapshot and a
  // later add from the test thread cannot disturb its iteration.
  Updater::SessionMap take(const Updater::SessionMap& map) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCopies;
    return map;
  }
  mutable std::mutex mMutex;
  Updater::SessionMap mPersistent;
  Updater::SessionMap mTemporary;
  int mCopies = 0;
};

// What the updater's two signals carried.
class RenewalResults {
 public:
  // Must be built before the first scan, since signals sent earlier are not recorded. The slots
  // capture this object and run on whichever thread emits, hence the lock in each of them.
  explicit RenewalResults(Updater& updater) {
    updater.updated.connect([this](const WidevineEntitlementSessionInfo& info) {
      std::lock_guard<std::mutex> lock(mMutex);
      mUpdated.push_back(info);
      mChanged.notify_all();
    });
    updater.failed.connect(
        [this](const PSSH& pssh, WidevineDRMSession::Type type, const Error& error) {
          std::lock_guard<std::mutex> lock(mMutex);
          mFailed.push_back({pssh, type, error.getCode()});
          mChanged.notify_all();
        });
  }
  // Keeps only the error's code, which is all the tests compare.
  struct Failure {
    PSSH pssh;
    WidevineDRMSession::Type type;
    Error::Code code;
  };
  // Returns true once both counts are reached, false on timeout. The counts are minimums over the
  // recorder's whole life: after one failure and a later success the caller waits for (1, 1), not
  // (1, 0). Extra signals also satisfy it, so an exact count needs its own check afterwards.
  bool waitFor(size_t updated, size_t failed) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout, [&] {
      return mUpdated.size() >= updated && mFailed.size() >= failed;
    });
  }
  // Returns a copy, so the caller can inspect it without holding the lock while further signals
  // arrive.
  std::vector<WidevineEntitlementSessionInfo> updated() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUpdated;
  }
  std::vector<Failure> failed() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailed;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<WidevineEntitlementSessionInfo> mUpdated;
  std::vector<Failure> mFailed;
};

// The scans the updater armed, run when the test says.
class HandRunSchedule {
 public:
  // The returned function captures this object, so the schedule has to outlive any updater that
  // may still arm a scan. It only stores the delay and the task and starts nothing.
  Updater::Scheduler scheduler() {
    return [this](const boost::posix_time::time_duration& delay, Task task) {
      std::lock_guard<std::mutex> lock(mMutex);
      mArmed.emplace_back(delay, std::move(task));
    };
  }
  // Lists the delay of each arming so far in order, including scans already run, because running a
  // task does not remove it.
  std::vector<boost::posix_time::time_duration> delays() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<boost::posix_time::time_duration> delays;
    for (const auto& armed : mArmed) delays.push_back(armed.first);
    return delays;
  }
  // Runs the last armed scan on the DRM pool.
  bool runLast() {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mArmed.empty()) return false;
      // The task is copied out and the lock released before it runs: a running scan arms its
      // successor through scheduler(), which takes this same non-recursive mutex and would
      // deadlock if it were still held.
      task = mArmed.back().second;
    }
    return test::runOn(Dispatcher::kDRMThread, task);
  }

 private:
  std::mutex mMutex;
  std::vector<std::pair<boost::posix_time::time_duration, Task>> mArmed;
};

// The due rule alone: settings, the test's clock, no service.
class EntitlementRenewalRuleTest : public ::testing::Test {
 protected:
  // Passes no builder and an empty provider pointer, which is enough because these tests call only
  // the two decision methods and never start a scan.
  std::shared_ptr<Updater> makeUpdater() {
    return std::make_shared<Updater>(
        nullptr, std::weak_ptr<Updater::WidevineEntitlementSessionProvider>(), mClock);
  }
  const ptime mNow = entitlementtest::utcOfMs(entitlementtest::kTestEpochMs);
  // Reports the same instant as mNow on each call, so the minutes left in a case are exact and do
  // not shrink while the test runs.
  const test::FunctionClock mClock{{}, [] { return entitlementtest::kTestEpochMs; }};
};

// A licence counts as held for its full length minus the time left. With the default length of
// 43200 minutes and interval of 1440, 41760 minutes left means exactly 1440 held, which is due,
// while 41761 means 1439 and is not.
TEST_F(EntitlementRenewalRuleTest, ALicenceIsDueOnceItHasBeenHeldForAnUpdateInterval) {
  struct Case {
    const char* name;
    const char* drmSettings;
    boost::posix_time::time_duration left;
    bool due;
  };
  // Time left is compared in whole minutes, so 41760 minutes and 59 seconds still counts as 41760.
  // The short licences move the limit to 100 - 10 = 90 minutes left. When the interval exceeds the
  // licence length the answer is due however much time is left, here even 500000 minutes.
  const Case cases[] = {
      {"defaults, a minute too early", "", minutes(41761), false},
      {"defaults, just held a day", "", minutes(41760), true},
      {"defaults, seconds cut off", "", minutes(41760) + seconds(59), true},
      {"defaults, a day and a half held", "", minutes(41000), true},
      {"defaults, expired", "", -minutes(5), true},
      {"defaults, expired seconds ago", "", -seconds(30), true},
      {"short licences, not yet",
       "\"licenseExpirationLengthMins\":100,\"licenseUpdateIntervalMins\":10", minutes(91), false},
      {"short licences, due",
       "\"licenseExpirationLengthMins\":100,\"licenseUpdateIntervalMins\":10", minutes(90), true},
      {"interval longer than the licence",
       "\"licenseExpirationLengthMins\":1000,\"licenseUpdateIntervalMins\":2000", minutes(500000),
       true},
      // A zero interval counts as one minute: a licence just granted is not due.
      {"zero interval, just granted", "\"licenseUpdateIntervalMins\":0", minutes(43200), false},
      {"zero interval, held a minute", "\"licenseUpdateIntervalMins\":0", minutes(43199), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are replaced before the updater is made and restored at the end of each pass, so no
    // case sees the values of another.
    test::ScopedSettings settings(std::string("{\"zarnel\":{\"drm\":{") + c.drmSettings + "}}}");
    LogCapture log;
    // The rule also logs its decision, so a due case must leave exactly one line and any other
    // case none.
    EXPECT_EQ(makeUpdater()->isUpdateDue(mNow + c.left), c.due);
    EXPECT_EQ(
        log.containing("Entilement license update interval has passed, triggering update").size(),
        c.due ? 1u : 0u);
  }
  test::ScopedSettings settings("{}");
  // A licence that never expires has an infinite time left and must not become due.
  EXPECT_FALSE(makeUpdater()->isUpdateDue(ptime(boost::posix_time::pos_infin)));
}

// needsUpdate decides on the record as a whole: an unset expiration or one in the past is enough
// by itself, and a licence granted just now with its full 43200 minutes left needs nothing.
TEST_F(EntitlementRenewalRuleTest, UnknownAndPastExpiriesNeedAnUpdate) {
  test::ScopedSettings settings("{}");
  struct Case {
    const char* name;
    ptime expiration;
    bool needed;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown expiry", ptime(), true,
       "Found entitlement session with invalid expiration, updating: QUENDRAL_CONTENT"},
      // Expired: renewed without asking whether the interval has passed.
      {"expired", mNow - seconds(1), true, nullptr},
      {"fresh", mNow + minutes(43200), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    WidevineEntitlementSessionInfo info(kQuendralGroup.pssh(), nullptr);
    info.setExpiration(c.expiration);
    EXPECT_EQ(makeUpdater()->needsUpdate(info, WidevineDRMSession::kOffline), c.needed);
    // A null text means the log is not checked for that case, not that it must be empty.
    if (c.logged) {
      EXPECT_EQ(log.containing(c.logged).size(), 1u);
    }
  }
}

class EntitlementUpdaterTest : public entitlementtest::EntitlementServiceFixture {
 protected:
  void SetUp() override {
    EntitlementServiceFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // updater would be built on a fixture that is not ready.
    if (HasFatalFailure()) return;
    // The updater does not keep the provider alive; the fixture's pointer is the only owner, which
    // lets a test take the provider away by resetting it.
    mUpdater = std::make_shared<Updater>(mBuilder, mProvider, mNowClock, mSchedule.scheduler());
    mResults = std::make_unique<RenewalResults>(*mUpdater);
  }
  void TearDown() override {
    mResults.reset();
    mUpdater.reset();
    EntitlementServiceFixture::TearDown();
  }

  // Runs one scan directly, without arming a next one. It returns when the scan has run, not when
  // its renewals are answered; those arrive later through the signals.
  bool scan() {
    return test::runOn(Dispatcher::kDRMThread, [this] { mUpdater->runUpdate(); });
  }
  // Leaves 41000 of 43200 minutes, so the licence has been held for 2200, well past the default
  // interval of 1440 but not expired.
  ptime dueExpiration() const { return now() + minutes(41000); }

  std::shared_ptr<FakeEntitlementSessionProvider> mProvider =
      std::make_shared<FakeEntitlementSessionProvider>();
  // Declared before the updater so that it is destroyed after it, since the updater holds a
  // function pointing into this object.
  HandRunSchedule mSchedule;
  std::shared_ptr<Updater> mUpdater;
  std::unique_ptr<RenewalResults> mResults;
};

TEST_F(EntitlementUpdaterTest, ADueLicenceIsRenewedAndHandedBackWithTheNewModuleSession) {
  // The new licence runs 30 days, or 43200 minutes, from the test's epoch, which gives the
  // 2030-Jan-31 expected in the log below.
  const int64_t licenceExpirationMs =
      entitlementtest::kTestEpochMs + 30LL * 24 * 60 * entitlementtest::kMsPerMinute;
  // The two records sit on either side of the limit: the first has been held for 1440 minutes and
  // is due, the second for 1439 and must cause no request.
  mProvider->add(WidevineDRMSession::kOffline, kQuendralGroup.pssh(), now() + minutes(41760));
  mProvider->add(WidevineDRMSession::kTemporary, kTolmirGroup.pssh(), now() + minutes(41761));

  LogCapture log;
  ASSERT_TRUE(scan());
  ASSERT_TRUE(mResults->waitFor(1, 0));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<WidevineEntitlementSessionInfo> updated = mResults->updated();
  ASSERT_EQ(updated.size(), 1u);
  const WidevineEntitlementSessionInfo& info = updated[0];
  EXPECT_EQ(info.getPssh(), kQuendralGroup.pssh());
  ASSERT_TRUE(info.getSession());
  EXPECT_EQ(info.getSession()->getType(), WidevineDRMSession::kOffline);
  EXPECT_FALSE(info.getCdmSessionId().empty());
  // The returned record must carry the id of the replacement session and not the one the
  // provider's record was given.
  EXPECT_EQ(info.getCdmSessionId(), info.getSession()->getCdmSessionId());
  EXPECT_NE(info.getCdmSessionId(), "00000000000000000000000000000000");
  EXPECT_EQ(info.getExpiration(), entitlementtest::utcOfMs(licenceExpirationMs));
  EXPECT_EQ(
      log.containing("Updated entitlement session successfully created for: QUENDRAL_CONTENT with "
                     "session id: " +
                     info.getSession()->getDrmSessionId() + " and expiration: 2030-Jan-31 00:00:00")
          .size(),
      1u);
  EXPECT_TRUE(mResults->failed().empty());

  // One persistent entitlement licence request, for the renewal's own track.
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 1);
  EXPECT_EQ(licenceRequestsOf(kTolmirGroup), 0);
  const rapidjson::Document requests = licenceRequests();
  ASSERT_EQ(requests.Size(), 1u);
  EXPECT_STREQ(requests[0]["DrmType"].GetString(), "WIDEVINE_ENTITLEMENT");
  EXPECT_TRUE(requests[0]["persistent"].IsTrue());
  EXPECT_NE(service().fetch("/_locator/" + mTag + "/requests").find("ENTITLEMENT_UPDATE"),
            std::string::npos);
  // One scan read each of the two maps once; the finished renewal did not set off another.
  EXPECT_EQ(mProvider->copies(), 2);
}

TEST_F(EntitlementUpdaterTest, APendingRenewalIsNotStartedAgainUnlessItsExpiryIsUnknown) {
  // With answers held back, the renewals of the first scan are still pending when the second scan
  // meets the same records.
  setGroupMode(kQuendralGroup, "hold");
  setGroupMode(kTolmirGroup, "hold");
  // The same group renews apart per session type.
  mProvider->add(WidevineDRMSession::kOffline, kQuendralGroup.pssh(), dueExpiration());
  mProvider->add(WidevineDRMSession::kTemporary, kQuendralGroup.pssh(), dueExpiration());
  mProvider->add(WidevineDRMSession::kOffline, kTolmirGroup.pssh(), ptime());

  ASSERT_TRUE(scan());
  ASSERT_EQ(licenceRequestsOf(kQuendralGroup, 2), 2);
  ASSERT_EQ(licenceRequestsOf(kTolmirGroup, 1), 1);

  // Capturing starts after the first scan, which also logs the unknown expiry, so the counts below
  // belong to the second scan alone.
  LogCapture log;
  ASSERT_TRUE(scan());
  EXPECT_EQ(
      log.containing(
             "Found an already pending entilement session update for: QUENDRAL_CONTENT, skipping "
             "this update")
          .size(),
      2u);
  EXPECT_EQ(
      log.containing("Found entitlement session with invalid expiration, updating: TOLMIR_CONTENT")
          .size(),
      1u);
  // The unknown expiry overrides the pending check, so Tolmir is requested again while both
  // Quendral renewals are skipped.
  ASSERT_EQ(licenceRequestsOf(kTolmirGroup, 2), 2);

  // The first Tolmir replacement was dropped for the second: its licence
  // finds no session, and only the second is handed back.
  setGroupMode(kQuendralGroup, "answer");
  setGroupMode(kTolmirGroup, "answer");
  // Four requests were sent but three renewals come back: two for Quendral, one per session type,
  // and one for Tolmir.
  ASSERT_TRUE(mResults->waitFor(3, 0));
  ASSERT_TRUE(log.waitFor("Received license response for unknown session", test::kPoolTimeout));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // Counting by group and type makes a duplicate hand-back show as 2 and a missing one as an
  // absent key.
  std::map<std::string, int> renewals;
  for (const WidevineEntitlementSessionInfo& info : mResults->updated()) {
    ASSERT_TRUE(info.getSession());
    ++renewals[info.getPssh().getGroupKind() +
               (info.getSession()->getType() == WidevineDRMSession::kOffline ? " offline"
                                                                             : " temporary")];
  }
  EXPECT_EQ(renewals, (std::map<std::string, int>{{"QUENDRAL_CONTENT offline", 1},
                                                  {"QUENDRAL_CONTENT temporary", 1},
                                                  {"TOLMIR_CONTENT offline", 1}}));
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 2);
  EXPECT_EQ(licenceRequestsOf(kTolmirGroup), 2);
  EXPECT_TRUE(mResults->failed().empty());
}

// A session still waiting for its first licence is left to it: a renewal
// would replace it before it answers. Once it holds keys, an unknown expiry
// is renewed as before.
TEST_F(EntitlementUpdaterTest, ASessionWaitingForItsFirstLicenceIsNotRenewed) {
  setGroupMode(kTolmirGroup, "hold");
  entitlementtest::KeyEventLog events;
  // This is an ordinary playback session and not a renewal; its request is held, so it has no keys
  // when the first scan finds its record.
  const std::shared_ptr<WidevineEntitlementSession> session = mBuilder->build(
      URI("zeln://B0EARLY"), kTolmirGroup.pssh(), [](const Error&) {}, events.onKeys(),
      events.onError(), WidevineDRMSession::kOffline);
  ASSERT_TRUE(session);
  mProvider->addLive(kTolmirGroup.pssh(), session);
  // The request must have reached the service before the scan, so that the scan meets a session
  // that is truly waiting.
  ASSERT_EQ(licenceRequestsOf(kTolmirGroup, 1), 1);

  {
    LogCapture log;
    ASSERT_TRUE(scan());
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_EQ(
        log.containing(
               "Entitlement session for TOLMIR_CONTENT is still waiting for its first licence, "
               "skipping this update")
            .size(),
        1u);
    EXPECT_TRUE(log.containing("Found entitlement session with invalid expiration").empty());
    // Still the session's own first request; the scan added none.
    EXPECT_EQ(licenceRequestsOf(kTolmirGroup), 1);
  }

  setGroupMode(kTolmirGroup, "answer");
  ASSERT_TRUE(events.waitForAny());
  EXPECT_EQ(events.keys(), 1);
  // Holding keys is what turns the same record from skipped to renewed, so it has to be true
  // before the next scan.
  ASSERT_TRUE(session->hasKeys());

  // The record still names no expiration: with keys held, renewed.
  LogCapture log;
  ASSERT_TRUE(scan());
  EXPECT_EQ(
      log.containing("Found entitlement session with invalid expiration, updating: TOLMIR_CONTENT")
          .size(),
      1u);
  ASSERT_TRUE(mResults->waitFor(1, 0));
  // One request for the first licence and one for the renewal.
  EXPECT_EQ(licenceRequestsOf(kTolmirGroup), 2);
}

TEST_F(EntitlementUpdaterTest, ARefusedReplacementIsReportedOnceAndALaterScanTriesAgain) {
  setGroupMode(kQuendralGroup, "refuse");
  mProvider->add(WidevineDRMSession::kTemporary, kQuendralGroup.pssh(), dueExpiration());
  LogCapture log;
  ASSERT_TRUE(scan());
  ASSERT_TRUE(mResults->waitFor(0, 1));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // Draining again also covers work queued by tasks of the first pass, so a second failure would
  // have shown up before the exact count below.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<RenewalResults::Failure> failed = mResults->failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].pssh, kQuendralGroup.pssh());
  EXPECT_EQ(failed[0].type, WidevineDRMSession::kTemporary);
  EXPECT_EQ(failed[0].code, Error::kDRMLicenseAcquisitionFailed);
  // Two warnings, the key error first.
  const std::vector<CapturedRecord> warnings =
      log.containing("reported for updated entitlement session for: QUENDRAL_CONTENT");
  // The refusal reaches the updater both as a key error and as a session error. Both are logged,
  // but only one may come out of the failed signal.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].message.find("Decryption key error: "), std::string::npos)
      << warnings[0].message;
  EXPECT_NE(warnings[1].message.find(
                "Error reported for updated entitlement session for: QUENDRAL_CONTENT error: "),
            std::string::npos)
      << warnings[1].message;

  // Nothing is pending any more.
  setGroupMode(kQuendralGroup, "answer");
  // A renewal left pending would make this scan skip the record, so a success here shows that the
  // failure cleared it.
  ASSERT_TRUE(scan());
  ASSERT_TRUE(mResults->waitFor(1, 1));
  EXPECT_EQ(mResults->updated()[0].getPssh(), kQuendralGroup.pssh());
}

TEST_F(EntitlementUpdaterTest, AReplacementWhoseModuleSessionFailsIsReportedTwice) {
  // The group id stays valid while the header decodes to plain text, so the session fails before
  // any licence request is made.
  const PSSH unreadable(base64Encode("not a pssh box"), kQuendralGroup.groupId, "");
  mProvider->add(WidevineDRMSession::kOffline, unreadable, dueExpiration());
  ASSERT_TRUE(scan());
  // Unlike a refused licence, this failure comes out of the signal twice with the same code, so a
  // listener must tolerate repeats for one renewal.
  ASSERT_TRUE(mResults->waitFor(0, 2));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::vector<RenewalResults::Failure> failed = mResults->failed();
  ASSERT_EQ(failed.size(), 2u);
  for (const RenewalResults::Failure& failure : failed) {
    EXPECT_EQ(failure.pssh, unreadable);
    EXPECT_EQ(failure.type, WidevineDRMSession::kOffline);
    EXPECT_EQ(failure.code, Error::kDRMSessionNotInitialized);
  }
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 0);
}

TEST_F(EntitlementUpdaterTest, KeysOfARenewalNoLongerPendingStartAFullScan) {
  LogCapture log;
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [this] {
    // Called directly with nothing pending, as if the renewal had been dropped before its keys
    // arrived.
    mUpdater->onUpdatedSessionKeys(kQuendralGroup.pssh(), WidevineDRMSession::kOffline);
  }));
  const std::vector<CapturedRecord> records = log.records();
  // The record count serves as the not-found value, since no index reaches it; the two assertions
  // after the loop rely on that.
  size_t warning = records.size();
  size_t scanned = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& message = records[i].message;
    if (message.find("Unable to update session for QUENDRAL_CONTENT becasue it no longer exists, "
                     "restarting") != std::string::npos) {
      warning = i;
    }
    if (message.find("Running new entitlement session update") != std::string::npos) scanned = i;
  }
  ASSERT_LT(warning, records.size());
  ASSERT_LT(scanned, records.size());
  EXPECT_LT(warning, scanned);
  // Both maps were read although both are empty, so the restart was a full scan and not a retry of
  // the one group.
  EXPECT_EQ(mProvider->copies(), 2);
  EXPECT_TRUE(mResults->updated().empty());
}

TEST_F(EntitlementUpdaterTest, ScansNeedTheNetworkAndTheFactory) {
  // Held for only 43200 - 43000 = 200 minutes, so this record is not due and the scans here can be
  // counted without any licence traffic.
  mProvider->add(WidevineDRMSession::kTemporary, kQuendralGroup.pssh(), now() + minutes(43000));
  mNetwork->connected = false;
  LogCapture log;
  mUpdater->start();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(
      log.containing("Skipping entitlement session update due to no network reachability").size(),
      1u);
  // Reachability is checked before the provider is asked, so a skipped scan copies no map.
  EXPECT_EQ(mProvider->copies(), 0);

  struct Step {
    const char* name;
    bool connected;
    const char* event;
    bool scans;
  };
  const Step steps[] = {
      {"restored while disconnected", false, NetworkStallRestoredEvent::kName, false},
      {"source changed while disconnected", false, NetworkSourceChangedEvent::kName, false},
      {"restored while connected", true, NetworkStallRestoredEvent::kName, true},
      {"source changed while connected", true, NetworkSourceChangedEvent::kName, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    mNetwork->connected = step.connected;
    LogCapture stepLog;
    // Copies add up over the whole test, so each step compares against its own starting value.
    const int copiesBefore = mProvider->copies();
    Broker::publish(step.event, AnyArgs());
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_EQ(stepLog.containing("Network status changed, checking if an update is needed").size(),
              step.scans ? 1u : 0u);
    EXPECT_EQ(stepLog.containing("Running new entitlement session update").size(),
              step.scans ? 1u : 0u);
    EXPECT_EQ(mProvider->copies() - copiesBefore, step.scans ? 2 : 0);
    // While disconnected the event itself is ignored, so not even the skip message of a scan
    // appears.
    EXPECT_TRUE(stepLog.containing("Skipping entitlement session update").empty());
  }
  // Network events move no scheduled scan.
  EXPECT_EQ(mSchedule.delays().size(), 1u);

  // Without the factory a scan does nothing.
  mProvider.reset();
  LogCapture lastLog;
  ASSERT_TRUE(scan());
  // The scan gives up before announcing itself, so the missing line shows it never began.
  EXPECT_TRUE(lastLog.containing("Running new entitlement session update").empty());
  EXPECT_EQ(licenceRequestsOf(kQuendralGroup), 0);
}

TEST_F(EntitlementUpdaterTest, AScanThatThrowsEndsButTheNextOneIsArmed) {
  // A builder without an adapter: the first due session's build throws.
  auto updater =
      std::make_shared<Updater>(std::make_shared<WidevineEntitlementSessionBuilder>(nullptr),
                                mProvider, mNowClock, mSchedule.scheduler());
  mProvider->add(WidevineDRMSession::kOffline, kQuendralGroup.pssh(), dueExpiration());
  mProvider->add(WidevineDRMSession::kOffline, kTolmirGroup.pssh(), dueExpiration());
  LogCapture log;
  std::string thrown;
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    // The exception is caught inside the task so that it does not escape into the pool, and its
    // text is carried out for the check.
    try {
      updater->scheduleNextUpdate();
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
  }));
  EXPECT_EQ(thrown, "Could not create an entitlement drm session");
  // The next scan is armed although this one threw; otherwise a single failed build would end
  // renewals for good.
  EXPECT_EQ(mSchedule.delays(), std::vector<boost::posix_time::time_duration>{minutes(1440)});
  // The second session was not looked at.
  EXPECT_EQ(log.containing("Entilement license update interval has passed").size(), 1u);
  // The persistent map is read and worked through first, so the exception came before the
  // temporary one was asked for.
  EXPECT_EQ(mProvider->copies(), 1);
}

TEST_F(EntitlementUpdaterTest, TheIntervalSettingIsReadAtEachArming) {
  LogCapture log;
  mUpdater->start();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(mSchedule.delays(), std::vector<boost::posix_time::time_duration>{minutes(1440)});
  EXPECT_EQ(log.containing("Running new entitlement session update").size(), 1u);

  // Changing the setting does not touch the scan already armed for 1440 minutes; the new value
  // shows only when that scan runs and arms the next one.
  applySettings("\"licenseUpdateIntervalMins\":60");
  ASSERT_TRUE(mSchedule.runLast());
  EXPECT_EQ(mSchedule.delays(),
            (std::vector<boost::posix_time::time_duration>{minutes(1440), minutes(60)}));
  EXPECT_EQ(log.containing("Running new entitlement session update").size(), 2u);

  // An armed scan of an updater that is gone does nothing.
  mResults.reset();
  mUpdater.reset();
  // Runs the scan armed for 60 minutes. The task does not keep the updater alive, so it finds it
  // gone, arms nothing and logs nothing.
  ASSERT_TRUE(mSchedule.runLast());
  EXPECT_EQ(mSchedule.delays().size(), 2u);
  EXPECT_EQ(log.containing("Running new entitlement session update").size(), 2u);
}

// A zero interval from the settings never re-arms the scan without delay:
// each arming waits at least a minute, however often it runs.
TEST_F(EntitlementUpdaterTest, AZeroIntervalArmsTheNextScanAMinuteLater) {
  applySettings("\"licenseUpdateIntervalMins\":0");
  LogCapture log;
  mUpdater->start();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(mSchedule.runLast());
  // start() arms once and each of the three runs arms once more, which makes four delays of one
  // minute.
  EXPECT_EQ(mSchedule.delays(), std::vector<boost::posix_time::time_duration>(4, minutes(1)));
  EXPECT_EQ(log.containing("Running new entitlement session update").size(), 4u);
  // The provider is empty, so no due check takes place and the four warnings amount to one per
  // arming.
  EXPECT_EQ(log.containing("Licence update interval 0 is below 1 minute; using 1").size(), 4u);
}

}  // namespace
}  // namespace plenkor
