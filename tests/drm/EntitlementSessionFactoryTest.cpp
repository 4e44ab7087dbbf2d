// Entitlement licences from the DRM session factory against the loopback
// licence service: which group a track's headers select, when tracks share a
// licence, when a persistent licence is reloaded, reused, refreshed or
// ignored, and what a download's licence request answers.
#include "drm/DRMSessionFactory.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSessionFactory.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "services/OauthStrategy.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include "EntitlementFactoryFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using entitlementtest::contentKeyId;
using entitlementtest::entitlementDecrypts;
using entitlementtest::entitlementKeysArrive;
using entitlementtest::EntitlementOutcomes;
using entitlementtest::header;
using entitlementtest::kQuendral;
using entitlementtest::kTolmir;
using entitlementtest::kVeska;

// Requests licences through the process-wide factory and judges the outcome by keys, decryption,
// the factory's records, log lines and the number of requests the service saw. A test first sets
// the customer's tiers, in the order tavor, quendral, tolmir, then asks for a track's session or
// refreshes an offline licence. Licences come back on other threads, so a test waits for keys, a
// completion or a log line, and drains the DRM pool, before it trusts the records. Where the order
// of two events matters it is forced, either by a gate that holds the DRM pool or by a builder
// that delays its return.
class EntitlementSessionFactoryTest : public entitlementtest::EntitlementFactoryFixture {};

// Builds as the real builder does, then keeps the new session from its
// factory until the session's licence has come back: the licence arrives
// before the building thread has recorded the session.
class LicenceFirstBuilder : public WidevineEntitlementSessionBuilder {
 public:
  using WidevineEntitlementSessionBuilder::WidevineEntitlementSessionBuilder;

  // Wraps onKeys, lets the real builder start the request, then blocks until the wrapped callback
  // has run or kPoolTimeout has passed. The calling thread is held meanwhile, so the licence must
  // be able to arrive on another one.
  std::shared_ptr<WidevineEntitlementSession> build(const URI& uri, const PSSH& pssh,
                                                    DRMSession::FailureCallback onFailure,
                                                    DRMKeyNotifier::KeysAvailableCallback onKeys,
                                                    DRMKeyNotifier::KeyErrorCallback onKeyError,
                                                    WidevineDRMSession::Type type) const override {
    // Shared ownership, because the callback holds the promise and may still run after a timed-out
    // wait has let build return.
    auto arrived = std::make_shared<std::promise<void>>();
    std::future<void> licence = arrived->get_future();
    // Setting a promise twice throws std::future_error, so the flag lets the callback run more
    // than once without harm.
    auto once = std::make_shared<std::once_flag>();
    // The factory hears of the licence first; only then may build return.
    auto keys = [onKeys, arrived, once] {
      onKeys();
      std::call_once(*once, [&] { arrived->set_value(); });
    };
    std::shared_ptr<WidevineEntitlementSession> session =
        WidevineEntitlementSessionBuilder::build(uri, pssh, onFailure, keys, onKeyError, type);
    // Only keys fulfil the promise. A key error goes straight to the factory's own callback, so
    // after one the wait runs to its limit and the counter stays where it was.
    if (licence.wait_for(test::kPoolTimeout) == std::future_status::ready)
      licencesFirst.fetch_add(1);
    return session;
  }

  // Mutable because build is const, and atomic so that the count can be read from a thread other
  // than the one that built.
  mutable std::atomic<int> licencesFirst{0};
};

class LicenceBeforeRecordTest : public EntitlementSessionFactoryTest {
 protected:
  // SetUp passes this maker to DRMSessionFactory::init. The fixture keeps its own reference to the
  // builder so the test can read the counter. The maker captures the fixture, which outlives the
  // factory because TearDown shuts that down first.
  DRMSessionFactory::EntitlementBuilderMaker builderMaker() override {
    return [this](const std::shared_ptr<WidevineCDM>& cdm) {
      mBuilder = std::make_shared<LicenceFirstBuilder>(cdm);
      return mBuilder;
    };
  }

  std::shared_ptr<LicenceFirstBuilder> mBuilder;
};

TEST_F(LicenceBeforeRecordTest, AnOfflineLicenceThatComesBackBeforeItsSessionIsRecordedIsSaved) {
  holdTiers(false, true, false);
  LogCapture log;
  EntitlementOutcomes outcomes;
  DRMSessionFactory::refreshOfflineLicense(TrackURI("zeln_downloaded://B0DOWNLOAD"),
                                           {header(kQuendral, 3)}, outcomes.callback());
  // Checks the premise of the test. A count of 0 would mean that the wait timed out, and the
  // checks below would then say nothing about a licence that overtakes its record. No wait is
  // needed, since the build happens inside the refresh call.
  ASSERT_EQ(mBuilder->licencesFirst.load(), 1)
      << "the licence did not come back while the session was built";
  EXPECT_EQ(outcomes.await(1), std::vector<Error::Code>{Error::kNoError});
  // Gives a second completion, if one were on its way through the pool, time to show up before the
  // count is taken again.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(outcomes.now().size(), 1u);
  EXPECT_TRUE(log.containing("Unable to find entry to save active entitlement session").empty());
  // An entry for the group is not enough: it must also carry the module's session id, which is
  // what a later load needs. The last check asks for the stored copy as well as the one in the
  // map.
  const auto stored = factory()->records().getPersistentSessions();
  ASSERT_EQ(stored.count(kQuendral), 1u);
  EXPECT_FALSE(stored.at(kQuendral).getCdmSessionId().empty());
  EXPECT_TRUE(factory()->records().hasStoredPersistentSession(kQuendral));
}

TEST_F(EntitlementSessionFactoryTest, StreamedTracksOfAGroupShareOneTemporaryLicence) {
  holdTiers(false, false, true);
  LogCapture log;
  // Both tracks are asked for before the first licence can arrive.
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  // Until the gate task is running, the pool could still serve the first request ahead of it, and
  // the second track would find a licence already there instead of one in progress.
  ASSERT_TRUE(gate.waitEntered());
  const std::shared_ptr<DRMSession> first = sessionFor("zeln://B0FIRST", {header(kTolmir, 1)}, 1);
  const std::shared_ptr<DRMSession> second = sessionFor("zeln://B0SECOND", {header(kTolmir, 2)}, 2);
  gate.open();
  // Asserted only after the gate is open, so a failure here does not leave the test with the pool
  // still held.
  ASSERT_TRUE(first && second);
  // The licence is shared but the sessions are not: each track gets a session with its own id,
  // holding the content key from its own header.
  EXPECT_NE(first->getId(), second->getId());

  ASSERT_TRUE(entitlementKeysArrive(*first));
  ASSERT_TRUE(entitlementKeysArrive(*second));
  EXPECT_TRUE(entitlementDecrypts(*first, 1));
  EXPECT_TRUE(entitlementDecrypts(*second, 2));
  EXPECT_FALSE(entitlementDecrypts(*first, 2))
      << "each sub-session decrypts with its own track's key";
  // Two tracks, one request: the second track joined the licence that the first was still waiting
  // for.
  EXPECT_EQ(licenceRequests(), 1u);

  EXPECT_EQ(log.containing("Creating a new Temporary entitlemnt session for track: zeln://B0FIRST")
                .size(),
            1u);
  EXPECT_EQ(
      log.containing(
             "Using an existing temporary entitlement session for track: zeln://B0SECOND, using "
             "pssh group: TOLMIR_CONTENT")
          .size(),
      1u);
  // The records are updated on the DRM pool after the keys are announced, so they are read only
  // once the pool has run dry.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // A streaming licence is neither stored nor reported to anyone waiting.
  EXPECT_EQ(factory()->records().getTemporarySessions().size(), 1u);
  EXPECT_TRUE(factory()->records().getPersistentSessions().empty());
  EXPECT_TRUE(log.containing("Refresh Session completed with").empty());
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
}

TEST_F(EntitlementSessionFactoryTest, NoUsableHeaderAsksForTheTiersAndGivesNoSession) {
  // Credentials make the subscription sync reach the account service. Their
  // arrival starts a sync of its own: let it finish first.
  mAccount->setBenefits("{}");
  {
    LogCapture credentials;
    Authenticator::setStrategy(std::make_unique<OauthStrategy>("token"));
    ASSERT_TRUE(credentials.waitFor("Received subscription status", test::kPoolTimeout));
  }
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  // A baseline, because the sync started by the new credentials has already asked the account
  // service. The later check for asked + 1 then shows that the missing session caused exactly one
  // more sync.
  const size_t asked = mAccount->count("isAccountValid");
  ASSERT_GT(asked, 0u);

  // Opened after the first sync has finished, so the "Received subscription status" awaited below
  // can only belong to the sync that the failed request triggers.
  LogCapture log;
  // The customer holds neither tier and no persistent licence exists, so both headers are turned
  // down and listed in the log, and the service is not asked for a licence.
  EXPECT_FALSE(sessionFor("zeln://B0NOTIER", {header(kVeska, 1), header(kQuendral, 1)}, 1));
  EXPECT_EQ(
      log.containing("Unable to find usable PSSH for track: zeln://B0NOTIER, PSSHs available: ")
          .size(),
      1u);
  EXPECT_EQ(log.containing("PSSH: VESKA_CONTENT").size(), 1u);
  EXPECT_EQ(log.containing("PSSH: QUENDRAL_CONTENT").size(), 1u);
  EXPECT_EQ(
      log.containing(
             "Unable to find a valid entitlement session for track: zeln://B0NOTIER, triggering a "
             "customer subscription sync now.")
          .size(),
      1u);
  EXPECT_TRUE(log.waitFor("Received subscription status", test::kPoolTimeout));
  EXPECT_EQ(mAccount->count("isAccountValid"), asked + 1);
  EXPECT_EQ(licenceRequests(), 0u);
}

TEST_F(EntitlementSessionFactoryTest, AnExpiredPersistentLicenceGivesExpiredSessions) {
  holdTiers(false, false, true);
  // The time now in milliseconds less 3600 * 1000 = 3,600,000, which is one hour. It replaces the
  // thirty days that SetUp gave, and has to do so before the licence is requested.
  const int64_t anHourAgoMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() -
                              3600 * 1000;
  licencesExpireAt(anHourAgoMs);
  // An already expired licence is still accepted and recorded: this helper asserts that the
  // refresh completes with kNoError. The expiry only shows when a track asks for a session.
  obtainOfflineLicence(header(kTolmir, 1));

  // Streamed and downloaded tracks are treated alike. The caller gets a session object that
  // reports itself expired, not a null pointer.
  for (const char* uri : {"zeln://B0EXPIRED", "zeln_downloaded://B0EXPIRED"}) {
    SCOPED_TRACE(uri);
    const std::shared_ptr<DRMSession> session = sessionFor(uri, {header(kTolmir, 1)}, 1);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isExpired());
    EXPECT_EQ(session->getId(), "EXPIRED_SESSION");
  }
  // The streamed track did not fall back to a temporary licence, although the customer holds the
  // tier. An expired licence does not count as an offline licence either.
  EXPECT_TRUE(factory()->records().getTemporarySessions().empty());
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
}

TEST_F(EntitlementSessionFactoryTest, AFailedTemporarySessionIsErasedAndTheNextTrackMakesANewOne) {
  holdTiers(false, false, true);
  // Only this group's answers change, and the mode stays until it is set back below, so the
  // request fails at the service while the customer's tier remains valid.
  groupAnswers(kTolmir, "refuse");
  LogCapture log;
  const std::shared_ptr<DRMSession> failed =
      sessionFor("zeln://B0REJECTED", {header(kTolmir, 1)}, 1);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(entitlementKeysArrive(*failed));
  // The key error can reach the listener before the factory has erased its entry. Waiting for this
  // line keeps the next checks, and the next track's request, from seeing the failed session.
  ASSERT_TRUE(log.waitFor("Removing temporary entitlement session info for group: TOLMIR_CONTENT",
                          test::kPoolTimeout));
  EXPECT_EQ(log.containing("Error setting up entitlement session for group: TOLMIR_CONTENT").size(),
            1u);
  EXPECT_TRUE(factory()->records().getTemporarySessions().empty());
  {
    // The failure callback appends from another thread, so the list is read under its lock. One
    // code is expected: the failure is reported once.
    std::lock_guard<std::mutex> lock(mFailuresMutex);
    EXPECT_EQ(mFailures, std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});
  }

  groupAnswers(kTolmir, "answer");
  const std::shared_ptr<DRMSession> next = sessionFor("zeln://B0NEXT", {header(kTolmir, 2)}, 2);
  ASSERT_TRUE(next);
  ASSERT_TRUE(entitlementKeysArrive(*next));
  EXPECT_TRUE(entitlementDecrypts(*next, 2));
  // The capture covers both tracks, so the two lines are one for the refused session and one for
  // its replacement.
  EXPECT_EQ(log.containing("Creating a new Temporary entitlemnt session for track: ").size(), 2u);
  EXPECT_TRUE(log.containing("Using an existing temporary entitlement session").empty());
}

TEST_F(EntitlementSessionFactoryTest, DownloadLicencesAnswerPerGroupFoundOrCreated) {
  holdTiers(false, true, true);
  // Gives the first group a licence, so the blocks below start from one group that is licensed and
  // one, Quendral, that is only subscribed. The request count of 1 is the base for the later ones.
  obtainOfflineLicence(header(kTolmir, 1));
  const size_t afterFirst = licenceRequests();
  ASSERT_EQ(afterFirst, 1u);
  const TrackURI download("zeln_downloaded://B0DOWNLOAD");
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  {
    SCOPED_TRACE("every group licensed");
    LogCapture log;
    EntitlementOutcomes outcomes;
    DRMSessionFactory::refreshOfflineLicense(download, {header(kTolmir, 2)}, outcomes.callback());
    EXPECT_EQ(outcomes.now(), std::vector<Error::Code>{Error::kNoError})
        << "answered before it returns";
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    // Still one completion after the pool has run: an existing licence is answered on the spot and
    // not a second time later.
    EXPECT_EQ(outcomes.now().size(), 1u);
    EXPECT_EQ(
        log.containing("Found existing open entitlement license for group: TOLMIR_CONTENT").size(),
        1u);
    EXPECT_EQ(licenceRequests(), afterFirst);
  }
  {
    SCOPED_TRACE("one licensed group, one subscribed without a licence");
    LogCapture log;
    EntitlementOutcomes outcomes;
    // The callback is called once per usable group, not once per list. The licensed group answers
    // before the call returns, and the other only when its licence has arrived, hence one code at
    // first and two after the wait.
    DRMSessionFactory::refreshOfflineLicense(download, {header(kTolmir, 2), header(kQuendral, 3)},
                                             outcomes.callback());
    EXPECT_EQ(outcomes.now(), std::vector<Error::Code>{Error::kNoError});
    EXPECT_EQ(outcomes.await(2), (std::vector<Error::Code>{Error::kNoError, Error::kNoError}));
    EXPECT_EQ(log.containing("Creating entitlement license for group: QUENDRAL_CONTENT").size(),
              1u);
    // Only the group without a licence was requested, so the count goes from 1 to 2.
    EXPECT_EQ(licenceRequests(), afterFirst + 1);
    const auto stored = factory()->records().getPersistentSessions();
    ASSERT_EQ(stored.count(kQuendral), 1u);
    EXPECT_FALSE(stored.at(kQuendral).getCdmSessionId().empty());
  }
  {
    SCOPED_TRACE("nothing usable");
    LogCapture log;
    EntitlementOutcomes outcomes;
    DRMSessionFactory::refreshOfflineLicense(download, {header(kVeska, 4)}, outcomes.callback());
    // The tier is not held and no licence exists, so the answer is immediate and the request count
    // stays at 2.
    EXPECT_EQ(outcomes.now(), std::vector<Error::Code>{Error::kDRMLicenseAcquisitionFailed});
    EXPECT_EQ(licenceRequests(), afterFirst + 1);
  }
  {
    SCOPED_TRACE("a list without a group");
    EntitlementOutcomes outcomes;
    // A list with no group in it is reported as kInternalError, which sets it apart from a group
    // that the customer may not use.
    DRMSessionFactory::refreshOfflineLicense(download, {PSSH(cdmtest::psshText({contentKeyId(5)}))},
                                             outcomes.callback());
    EXPECT_EQ(outcomes.now(), std::vector<Error::Code>{Error::kInternalError});
  }
  EXPECT_TRUE(DRMSessionFactory::queryOfflineLicenses());
}

TEST_F(EntitlementSessionFactoryTest,
       AStreamedTrackUsesThePersistentLicenceAndRefreshesTheListsGroups) {
  holdTiers(false, true, true);
  obtainOfflineLicence(header(kTolmir, 1));
  LogCapture log;
  // The customer no longer holds the tier: a usable persistent licence still wins.
  holdTiers(false, true, false);
  // The refresh that the request schedules runs after the selection (it
  // would otherwise record a persistent session of the other group first).
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  // Quendral comes first in the list and its tier is held, but it has no licence yet. Tolmir comes
  // second with its tier withdrawn, and is chosen because its persistent licence is usable.
  const std::shared_ptr<DRMSession> session =
      sessionFor("zeln://B0STREAMED", {header(kQuendral, 2), header(kTolmir, 1)}, 1);
  gate.open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(entitlementKeysArrive(*session));
  EXPECT_TRUE(entitlementDecrypts(*session, 1));
  EXPECT_EQ(log.containing(
                   "Using an existing entitlement session with group id: TOLMIR_CONTENT for track: "
                   "zeln://B0STREAMED")
                .size(),
            1u);
  EXPECT_EQ(
      log.containing("Using existing persistent entitlement session for track: zeln://B0STREAMED")
          .size(),
      1u);
  // The streamed track ran on the persistent licence, so no temporary one was made for it.
  EXPECT_TRUE(factory()->records().getTemporarySessions().empty());

  // The refresh that the request scheduled licenses the list's other group.
  ASSERT_TRUE(log.waitFor(
      "Refresh will run because previous persistent session found for group: TOLMIR_CONTENT",
      test::kPoolTimeout));
  ASSERT_TRUE(log.waitFor(
      "Successfully initliazed entitlement drm session for group: QUENDRAL_CONTENT and type: "
      "Offline",
      test::kPoolTimeout));
  const auto persistent = factory()->records().getPersistentSessions();
  ASSERT_EQ(persistent.count(kQuendral), 1u);
  EXPECT_FALSE(persistent.at(kQuendral).getCdmSessionId().empty());
  // One request for the Tolmir licence at the start and one for Quendral from the scheduled
  // refresh. The streamed track itself caused none.
  EXPECT_EQ(licenceRequests(), 2u);
}

TEST_F(EntitlementSessionFactoryTest, APersistentEntryOfAnotherTerritoryIsIgnored) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  // Copied now, so that the end of the test can tell whether the entry still refers to the same
  // licence.
  const std::string usSession =
      factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId();
  // The licence was obtained under a US header. After the move it no longer counts as an offline
  // licence, although its entry is still recorded.
  setTerritory("GB");
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());

  LogCapture log;
  EntitlementOutcomes outcomes;
  DRMSessionFactory::refreshOfflineLicense(TrackURI("zeln_downloaded://B0ABROAD"),
                                           {header(kTolmir, 2, "GB")}, outcomes.callback());
  // A new Offline session is made for the GB header, but the group's place is still taken by the
  // US entry. When the licence arrives no entry matches it, so the completion carries
  // kDRMSessionNotInitialized instead of overwriting the other territory's licence.
  EXPECT_EQ(outcomes.await(1), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});
  EXPECT_EQ(
      log.containing(
             "Creating a new Offline entitlemnt session for track: zeln_downloaded://B0ABROAD")
          .size(),
      1u);
  EXPECT_EQ(
      log.containing(
             "Unable to find entry to save active entitlement session for group: TOLMIR_CONTENT")
          .size(),
      1u);
  // The recording kept the old entry's header and licence.
  const WidevineEntitlementSessionInfo entry =
      factory()->records().getPersistentSessions().at(kTolmir);
  EXPECT_EQ(entry.getPssh().getTerritory(), "US");
  EXPECT_EQ(entry.getCdmSessionId(), usSession);
}

// A group whose persistent entry was cleared after an error has no licence
// to load: a downloaded track gets a new Offline session, and a licence that
// arrives for the cleared entry is not taken.
TEST_F(EntitlementSessionFactoryTest, AClearedPersistentEntryIsNotLoadedOrFilledIn) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  const PSSH pssh = header(kTolmir, 1);
  // Called directly to stand in for a licence error. The group keeps its place in the records, but
  // there is no longer a licence behind it to load.
  factory()->outcomes().clearSessionInfo(pssh, WidevineDRMSession::kOffline,
                                         Error(Error::kDRMLicenseAcquisitionFailed));

  EntitlementOutcomes outcomes;
  // Plays the part of a late licence for the cleared entry. It must be refused, and the answer
  // comes before the call returns, so no wait is needed.
  factory()->outcomes().onSessionInitialized(pssh, WidevineDRMSession::kOffline,
                                             outcomes.callback());
  EXPECT_EQ(outcomes.now(), std::vector<Error::Code>{Error::kDRMSessionNotInitialized});

  LogCapture log;
  // The refresh that the request schedules runs once the new session is
  // recorded, and finds it open.
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDRMThread, gate.holdTask());
  // With the pool held, the scheduled refresh cannot run until sessionFor has recorded the new
  // session. Otherwise it could meet the cleared entry and start a licence of its own.
  ASSERT_TRUE(gate.waitEntered());
  const std::shared_ptr<DRMSession> session = sessionFor("zeln_downloaded://B0CLEARED", {pssh}, 1);
  gate.open();
  ASSERT_TRUE(session);
  ASSERT_TRUE(entitlementKeysArrive(*session));
  EXPECT_TRUE(entitlementDecrypts(*session, 1));
  EXPECT_EQ(
      log.containing(
             "Creating a new Offline entitlemnt session for track: zeln_downloaded://B0CLEARED")
          .size(),
      1u);
  EXPECT_TRUE(
      log.containing("Loading and using an existing persistent entitlement session").empty());
  // The keys may arrive before the entry is filled in, so the session id is checked only after the
  // completion has been logged.
  ASSERT_TRUE(log.waitFor("Refresh Session completed with", test::kPoolTimeout));
  EXPECT_FALSE(factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId().empty());
}

TEST_F(EntitlementSessionFactoryTest, NotEligibleWithdrawsTheHeadersTier) {
  struct Case {
    const char* tier;
    const char* tiersAfter;  // tavor, quendral, tolmir
  };
  // Each digit is one tier, 1 for held. Starting from 111, a failure on the Veska header clears
  // the first digit and gives 011, so Veska belongs to tavor. Quendral clears the second and
  // Tolmir the third.
  const Case cases[] = {{kVeska, "011"}, {kQuendral, "101"}, {kTolmir, "110"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    // All three tiers are given back for each row, since the row before has withdrawn one.
    holdTiers(true, true, true);
    factory()->outcomes().clearSessionInfo(header(c.tier, 1), WidevineDRMSession::kTemporary,
                                           Error(Error::kCustomerNotEligible));
    // The withdrawal is finished on the IO pool, so the tiers are read only after that pool has
    // been drained.
    test::drain(Dispatcher::kIOThread);
    const std::string tiers = std::to_string(CustomerSubscription::hasTavorSubscription()) +
                              std::to_string(CustomerSubscription::hasQuendralSubscription()) +
                              std::to_string(CustomerSubscription::hasTolmirSubscription());
    EXPECT_EQ(tiers, c.tiersAfter);
  }
}

TEST_F(EntitlementSessionFactoryTest, ClearingDrmDataEmptiesTheMapsAndTheStore) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  // The fixture keeps this session until the end of the test, so the data is cleared while a track
  // still holds a session of the group.
  ASSERT_TRUE(sessionFor("zeln://B0WIPED", {header(kTolmir, 2)}, 2));
  ASSERT_FALSE(factory()->records().getPersistentSessions().empty());
  LogCapture log;
  DRMSessionFactory::clearDrmData();
  EXPECT_EQ(log.containing("Clearing DRM Session Data").size(), 1u);
  EXPECT_TRUE(factory()->records().getPersistentSessions().empty());
  EXPECT_TRUE(factory()->records().getTemporarySessions().empty());
  // Empty maps alone would not show that the licence is gone, because stored sessions are loaded
  // again at the next start. The store's own keys have to be gone too.
  EXPECT_TRUE(factory()->getKeys("DRM.OfflineEntitlementSessions").empty());
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
}

}  // namespace
}  // namespace plenkor
