// Persistent entitlement licences across restarts of the DRM session
// factory: the store under the DRM folder, what a restart reloads and prunes,
// what a damaged store keeps, when the renewal updater starts, and what the
// factory does with renewed and refused licences.
#include "drm/DRMSessionFactory.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionArchive.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSessionFactory.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "drm/WidevineStorage.h"
#include "network/NetworkStatus.h"
#include "platform/drm/ClearKeyModule.h"
#include "platform/drm/LicenceSeal.h"
#include "services/CustomerSubscription.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/LocalStorage.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include "EntitlementFactoryFixture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Must equal the key the factory itself stores under, because the helpers below read and plant the
// record directly through LocalStorage.
constexpr char kPersistedSessionsKey[] = "DRM.OfflineEntitlementSessions.Storage";

// The factory's stored record written independently of the factory: the
// map of records by group kind, as the factory's only member.
struct PersistedSessionsImage {
  // A std::map is walked in key order, so equal records give the same archive text. The
  // damaged-store test also relies on that order: the Quendral record is written before the Tolmir
  // one.
  std::map<std::string, WidevineEntitlementSessionInfo> sessions;
  template <typename Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& sessions;
  }
};

// Returns the archive text that writeArchive leaves in the item's value. Tests either plant it
// with writeStoredValue() or compare it character by character with storedValue(), so a change of
// the stored layout shows up here.
std::string persistedImageOf(
    const std::map<std::string, WidevineEntitlementSessionInfo>& sessions) {
  StorageItem item{StorageIdentifier(kPersistedSessionsKey)};
  writeArchive(item, PersistedSessionsImage{sessions});
  return item.value;
}

// Makes a record with no open session, which is how a record looks just after a load. An empty
// module session id marks a group whose licence has not arrived, and not_a_date_time a record
// without an expiration.
WidevineEntitlementSessionInfo persistedRecord(const PSSH& pssh, const std::string& cdmSessionId,
                                               const boost::posix_time::ptime& expiration) {
  WidevineEntitlementSessionInfo info(pssh, nullptr);
  info.setCdmSessionId(cdmSessionId);
  info.setExpiration(expiration);
  return info;
}

// Adds control over factory restarts and direct access to its store. The store helpers open their
// own LocalStorage on the folder the factory uses, so a test calls stopFactory() before them and
// starts the factory again afterwards.
class PersistedEntitlementSessionsTest : public entitlementtest::EntitlementFactoryFixture {
 protected:
  // A new run of the factory on the same DRM folder, its stored sessions loaded.
  void restart() {
    // The order matters: after the shutdown both pools are drained, so work queued by the old run
    // is over before a new factory opens the same folder. awaitLoaded() then holds the test until
    // the stored sessions are in. A failing ASSERT leaves only this helper, and the calling test
    // goes on.
    DRMSessionFactory::shutdown();
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE");
    ASSERT_TRUE(awaitLoaded());
  }

  std::filesystem::path storeFolder() const { return mDrmFolder.path() / "ZARNEL_SESSIONS"; }

  // The stored value, read with the factory shut down; empty when absent.
  std::string storedValue() {
    LocalStorage storage(storeFolder());
    EXPECT_EQ(storage.open().getCode(), Error::kNoError);
    std::string value;
    // The callback fills a local variable by reference, and the value is returned with no further
    // drain, so the read must be over by the time runOn returns.
    EXPECT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
      storage.getObject(kPersistedSessionsKey,
                        [&](const StorageItem& item, const Error&) { value = item.value; });
    }));
    storage.close();
    return value;
  }
  void writeStoredValue(const std::string& value) {
    LocalStorage storage(storeFolder());
    ASSERT_EQ(storage.open().getCode(), Error::kNoError);
    ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
      storage.setObject(kPersistedSessionsKey, value,
                        [](const StorageIdentifier&, const Error&) {});
    }));
    // Lets work that setObject may have queued on the IO pool finish before the store is closed
    // under it.
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    storage.close();
  }
  // The first half of restart(). Tests use it to change the store between two runs, or to hold the
  // IO pool before they call init themselves.
  void stopFactory() {
    DRMSessionFactory::shutdown();
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  }
};

TEST_F(PersistedEntitlementSessionsTest, AnOfflineLicenceServesTheNextRun) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  const std::string cdmSessionId =
      factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId();
  ASSERT_FALSE(cdmSessionId.empty());
  // Plants a licence file that no record names, beside the real one. After the restart the prune
  // must remove this file and leave the licence of the kept session and cert.bin, which is not a
  // licence.
  WidevineStorage moduleFiles(mDrmFolder.path());
  ASSERT_TRUE(moduleFiles.write("0badc0de.lic", "a licence nothing refers to"));
  const size_t requestsBefore = licenceRequests();

  restart();
  EXPECT_TRUE(moduleFiles.exists(cdmSessionId + ".lic"));
  EXPECT_TRUE(moduleFiles.exists("cert.bin"));
  EXPECT_FALSE(moduleFiles.exists("0badc0de.lic"))
      << "licences of no kept session are deleted after the load";
  EXPECT_TRUE(DRMSessionFactory::queryOfflineLicenses());
  // The stored licence counts only for the matching home: with GB the query says no although the
  // file is still there. The home goes back to US so that the play below can use the licence.
  setTerritory("GB");
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
  setTerritory("US");

  LogCapture log;
  // The licence was obtained with header 1 and the play asks with header 2, so the stored session
  // is found by its group and not by the single header.
  const std::shared_ptr<DRMSession> session =
      sessionFor("zeln_downloaded://B0RESTART", {header(kTolmir, 2)}, 2);
  ASSERT_TRUE(session);
  ASSERT_TRUE(entitlementKeysArrive(*session));
  EXPECT_TRUE(entitlementDecrypts(*session, 2));
  EXPECT_EQ(
      log.containing("Loading and using an existing persistent entitlement session for track: "
                     "zeln_downloaded://B0RESTART")
          .size(),
      1u);
  EXPECT_EQ(licenceRequests(), requestsBefore) << "the stored licence is reloaded, not requested";
}

TEST_F(PersistedEntitlementSessionsTest, ADamagedStoredLicenceIsFetchedAgain) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  const std::string cdmSessionId =
      factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId();
  WidevineStorage moduleFiles(mDrmFolder.path());
  std::string record;
  ASSERT_TRUE(moduleFiles.read(cdmSessionId + ".lic", &record));
  // Flips one bit in the middle and keeps the length, so the file still exists and reads normally;
  // the damage shows only when the module opens it. The running factory already holds the licence
  // open, hence the restart before the plays.
  record[record.size() / 2] = char(record[record.size() / 2] ^ 0x20);
  ASSERT_TRUE(moduleFiles.write(cdmSessionId + ".lic", record));
  const size_t requestsBefore = licenceRequests();

  restart();
  // The first play only has to return a session, since it is the one that meets the damaged file.
  // The drain after it lets the failure be dealt with, and the second play of the same track must
  // then get its keys.
  const std::shared_ptr<DRMSession> first =
      sessionFor("zeln_downloaded://B0DAMAGED", {header(kTolmir, 2)}, 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  const std::shared_ptr<DRMSession> again =
      sessionFor("zeln_downloaded://B0DAMAGED", {header(kTolmir, 2)}, 2);
  ASSERT_TRUE(again);
  ASSERT_TRUE(entitlementKeysArrive(*again));
  EXPECT_TRUE(entitlementDecrypts(*again, 2));
  // Greater than, not one more, because this test does not fix which of the two plays sent the
  // request. The next test counts exactly.
  EXPECT_GT(licenceRequests(), requestsBefore) << "the licence is requested again";
}

// A stored licence the module cannot open, in every form it comes in, is
// requested again for the play that met it: online that play gets its keys
// with one licence request, for a streamed track and a download alike;
// offline it fails once, with a licence failure, and never waits forever.
TEST_F(PersistedEntitlementSessionsTest, AnUnusableStoredLicenceIsRequestedAgainInTheSamePlay) {
  using Damage = std::string (*)(const std::string& record, const std::string& licence,
                                 const std::string& name, const std::string& certificate);
  // Each damage function receives the sealed record, the licence unsealed from it, the file name
  // and the certificate, and returns the bytes to store in place of the record. The lambdas
  // capture nothing, which lets them convert to the plain function pointer type.
  const struct {
    const char* form;
    Damage damage;
  } forms[] = {
      {"a flipped bit",
       [](const std::string& record, const std::string&, const std::string&, const std::string&) {
         std::string flipped = record;
         flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
         return flipped;
       }},
      {"cut short", [](const std::string& record, const std::string&, const std::string&,
                       const std::string&) { return record.substr(0, record.size() - 3); }},
      {"emptied", [](const std::string&, const std::string&, const std::string&,
                     const std::string&) { return std::string(); }},
      {"sealed on another device",
       [](const std::string&, const std::string& licence, const std::string& name,
          const std::string& certificate) {
         // Uses the same certificate and file name as the real seal and changes only the machine
         // identity, so a failure to open comes from the identity alone.
         return cdm::LicenceSeal("fedcba9876543210fedcba9876543210", certificate)
             .seal(name, licence)
             .value_or("");
       }},
      {"stored in the old unsealed form",
       [](const std::string&, const std::string& licence, const std::string&, const std::string&) {
         return licence;
       }},
  };
  // Five forms of damage are crossed with these four plays, giving twenty rounds. Each round
  // obtains a new licence and damages that one, so no round depends on the file left by another.
  const struct {
    const char* play;
    const char* uri;
    bool online;
    // Asked on the DRM pool, the stored licence fails to open before the
    // track's sub-session is made.
    bool onDrmPool;
  } plays[] = {
      {"a streamed track online", "zeln://B0STREAMED", true, false},
      {"a streamed track online, asked on the DRM pool", "zeln://B0DRMPOOL", true, true},
      {"a download online", "zeln_downloaded://B0STORED", true, false},
      {"a download offline", "zeln_downloaded://B0OFFLINE", false, false},
  };
  holdTiers(false, false, true);
  WidevineStorage moduleFiles(mDrmFolder.path());
  for (const auto& form : forms) {
    for (const auto& play : plays) {
      SCOPED_TRACE(std::string(form.form) + ", " + play.play);
      // Starts the round from a fresh factory. The new network provider and the "answer" reply
      // also undo what an offline play of the round before has set, without which the licence
      // could not be obtained here.
      restart();
      auto network = std::make_shared<cdmtest::SwitchableNetwork>();
      NetworkStatus::setProvider(network);
      groupAnswers(kTolmir, "answer");
      obtainOfflineLicence(header(kTolmir, 1));
      const std::string cdmSessionId =
          factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId();
      const std::string name = cdmSessionId + ".lic";
      std::string record;
      std::string certificate;
      ASSERT_TRUE(moduleFiles.read(name, &record));
      ASSERT_TRUE(moduleFiles.read(cdm::ClearKeyModule::kCertificateName, &certificate));
      // Opens the record with this machine's identity and certificate. It has to succeed before
      // the damage is done: it proves the record was good, and it yields the bare licence that two
      // of the forms are made from.
      const std::optional<std::string> licence =
          cdm::LicenceSeal(cdm::LicenceSeal::readMachineIdentity(
                               cdm::ClearKeyModule::Options().machineIdentityPath),
                           certificate)
              .unseal(name, record);
      ASSERT_TRUE(licence);
      ASSERT_TRUE(moduleFiles.write(name, form.damage(record, *licence, name, certificate)));
      // Without this restart the play would be served by the session that obtained the licence,
      // and the damaged file would never be opened.
      restart();
      if (!play.online) {
        // No network: the service does not answer and nothing retries.
        network->connected = false;
        groupAnswers(kTolmir, "fail");
      }
      {
        // Drops failures noted while the round was set up, so the count at the end belongs to this
        // play. The list is shared with callbacks on other threads, hence the lock here and for
        // the copy below.
        std::lock_guard<std::mutex> lock(mFailuresMutex);
        mFailures.clear();
      }
      const size_t requestsBefore = licenceRequests();

      std::shared_ptr<DRMSession> session;
      if (play.onDrmPool) {
        ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread,
                                [&] { session = sessionFor(play.uri, {header(kTolmir, 2)}, 2); }));
      } else {
        session = sessionFor(play.uri, {header(kTolmir, 2)}, 2);
      }
      ASSERT_TRUE(session);
      if (play.online) {
        ASSERT_TRUE(entitlementKeysArrive(*session));
        EXPECT_TRUE(entitlementDecrypts(*session, 2));
        // Exactly one more: fewer would mean that the unusable licence was used, more that the
        // play asked twice.
        EXPECT_EQ(licenceRequests(), requestsBefore + 1);
      } else {
        // The track's decrypter hears a licence failure.
        auto keyError = std::make_shared<std::promise<Error::Code>>();
        std::future<Error::Code> heard = keyError->get_future();
        // A promise can be set once and throws on a second try, so whichever listener is called
        // first decides the result. Promise and flag are held by shared pointers because the
        // listeners may outlive this round. If keys arrive against expectation, kNoError ends the
        // wait at once and fails the comparison.
        auto once = std::make_shared<std::once_flag>();
        session->addKeyListener(
            [keyError, once] {
              std::call_once(*once, [&] { keyError->set_value(Error::kNoError); });
            },
            [keyError, once](const Error& error) {
              std::call_once(*once, [&] { keyError->set_value(error.getCode()); });
            });
        ASSERT_EQ(heard.wait_for(test::kPoolTimeout), std::future_status::ready);
        EXPECT_EQ(heard.get(), Error::kDRMLicenseAcquisitionFailed);
        EXPECT_FALSE(entitlementDecrypts(*session, 2));
      }
      // Drained twice so that a task posted to the pool by work of the first drain has run as well
      // before the file and the failures are looked at.
      ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
      ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
      EXPECT_FALSE(moduleFiles.exists(name)) << "the unusable licence is gone";
      std::vector<Error::Code> failures;
      {
        std::lock_guard<std::mutex> lock(mFailuresMutex);
        failures = mFailures;
      }
      // Online nothing fails; offline the track hears of its one failed
      // licence request, not of the stored licence it could not open.
      EXPECT_EQ(failures.size(), play.online ? 0u : 1u);
      EXPECT_EQ(std::count(failures.begin(), failures.end(), Error::kDRMSessionNotInitialized), 0);
      // Lets go of this play's sessions and restores the network before the next round restarts
      // the factory, so that nothing of this round is carried over.
      mSessions.clear();
      network->connected = true;
    }
  }
}

TEST_F(PersistedEntitlementSessionsTest, TheStoredFormRoundTripsAndKeepsOnlyReloadableRecords) {
  // The last argument counts fractions of a second, 250 microseconds at Boost's default
  // resolution, so a stored form that keeps whole seconds only would fail the comparison.
  const boost::posix_time::ptime expiration(boost::gregorian::date(2030, 1, 2),
                                            boost::posix_time::time_duration(9, 5, 7, 250));
  const std::map<std::string, WidevineEntitlementSessionInfo> kept = {
      {kQuendral,
       persistedRecord(header(kQuendral, 1), "0000aaaa", boost::posix_time::not_a_date_time)},
      {kTolmir, persistedRecord(header(kTolmir, 2), "0000bbbb", expiration)},
  };
  // The Veska record has an empty module session id. It is expected to come through the load like
  // the others, giving three records, and to be dropped by the save, leaving the two in kept.
  std::map<std::string, WidevineEntitlementSessionInfo> withPending = kept;
  withPending.emplace(kVeska,
                      persistedRecord(header(kVeska, 3), "", boost::posix_time::not_a_date_time));

  stopFactory();
  writeStoredValue(persistedImageOf(withPending));
  // Without the customer's home no renewal starts and changes the records.
  setTerritory("");
  restart();
  const auto loaded = factory()->records().getPersistentSessions();
  ASSERT_EQ(loaded.size(), 3u);
  for (const auto& [kind, info] : withPending) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(loaded.count(kind), 1u);
    EXPECT_EQ(loaded.at(kind).getPssh(), info.getPssh());
    EXPECT_EQ(loaded.at(kind).getCdmSessionId(), info.getCdmSessionId());
    EXPECT_EQ(loaded.at(kind).getExpiration(), info.getExpiration());
    // Loading brings back the record only. The session stays null until a track needs it and the
    // licence is opened.
    EXPECT_FALSE(loaded.at(kind).getSession());
  }
  // A record without a module session id has nothing to reload: not written.
  factory()->save();
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  stopFactory();
  // Compares the factory's own writing with the image made here. With the load of a planted image
  // above, both directions are checked against a form that the factory did not produce.
  EXPECT_EQ(storedValue(), persistedImageOf(kept));
}

TEST_F(PersistedEntitlementSessionsTest, ADamagedStoreKeepsWhatWasReadBeforeTheDamage) {
  const std::map<std::string, WidevineEntitlementSessionInfo> stored = {
      {kQuendral,
       persistedRecord(header(kQuendral, 1), "0000aaaa", boost::posix_time::not_a_date_time)},
      {kTolmir,
       persistedRecord(header(kTolmir, 2), "0000bbbb", boost::posix_time::not_a_date_time)},
  };
  const std::string whole = persistedImageOf(stored);
  stopFactory();
  // Cuts 20 characters off the end. The records are written in key order, so the cut falls in the
  // Tolmir record, after the whole Quendral one: one of the two records loads, and the error is
  // logged once.
  writeStoredValue(whole.substr(0, whole.size() - 20));
  setTerritory("");
  LogCapture log;
  restart();
  EXPECT_EQ(
      log.containing("Unable to de-serialize item, itemKey: DRM.OfflineEntitlementSessions.Storage")
          .size(),
      1u);
  const auto loaded = factory()->records().getPersistentSessions();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.count(kQuendral), 1u);
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));

  factory()->save();
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  stopFactory();
  // The lost Tolmir record is not brought back. The damaged text is replaced by a complete archive
  // of what the load could keep.
  EXPECT_EQ(storedValue(), persistedImageOf({{kQuendral, stored.at(kQuendral)}}))
      << "the next save writes a whole archive";
}

// A licence requested before the stored sessions are loaded is still saved
// when it arrives: the load keeps the session a track opened.
TEST_F(PersistedEntitlementSessionsTest, ALoadThatFinishesLateKeepsSessionsOpenedMeanwhile) {
  // Leaves a stored Quendral licence for the late load to bring in, while Tolmir is the group
  // opened before that load. The two must end up side by side.
  holdTiers(false, true, true);
  obtainOfflineLicence(header(kQuendral, 1));
  stopFactory();

  test::Gate storage;
  Dispatcher::post(Dispatcher::kIOThread, storage.holdTask());
  // The gate's task must be running before init is called. Otherwise the load could get ahead of
  // it on the IO pool, and the test would no longer show a request made before the load.
  ASSERT_TRUE(storage.waitEntered());
  DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE");
  EntitlementOutcomes outcomes;
  LogCapture log;
  DRMSessionFactory::refreshOfflineLicense(TrackURI("zeln_downloaded://B0EARLY"),
                                           {header(kTolmir, 2)}, outcomes.callback());
  // Only now can the load run, with the Tolmir request already made.
  storage.open();
  EXPECT_EQ(outcomes.await(1), std::vector<Error::Code>{Error::kNoError});
  ASSERT_TRUE(awaitLoaded());
  // This message would mean that the load had replaced the records and removed the entry the
  // arriving licence is saved to.
  EXPECT_TRUE(log.containing("Unable to find entry to save active entitlement session for group: ")
                  .empty());
  const auto sessions = factory()->records().getPersistentSessions();
  ASSERT_EQ(sessions.count(kQuendral), 1u);
  ASSERT_EQ(sessions.count(kTolmir), 1u);
  EXPECT_FALSE(sessions.at(kTolmir).getCdmSessionId().empty());

  restart();
  EXPECT_EQ(factory()->records().getPersistentSessions().size(), 2u) << "both groups were saved";
}

// A user who starts offline and plays a download at once: the track's
// licence request, made before the stored sessions are read, fails. The
// group's stored licence survives the load, the prune after it and the
// failure, and serves the next run while the service still refuses.
TEST_F(PersistedEntitlementSessionsTest, ARequestBeforeTheLoadThatFailsKeepsTheStoredLicence) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  const std::string stored =
      factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId();
  ASSERT_FALSE(stored.empty());
  stopFactory();
  // Set after the licence was stored, so the early request fails while a usable licence lies on
  // disk.
  groupAnswers(kTolmir, "refuse");

  test::Gate storage;
  Dispatcher::post(Dispatcher::kIOThread, storage.holdTask());
  // As in the test above, the gate has to hold the IO pool before init, so that the early play
  // finds no stored record yet.
  ASSERT_TRUE(storage.waitEntered());
  DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE");
  LogCapture log;
  const std::shared_ptr<DRMSession> early =
      sessionFor("zeln_downloaded://B0EARLY", {header(kTolmir, 2)}, 2);
  ASSERT_TRUE(early);
  storage.open();
  EXPECT_FALSE(entitlementKeysArrive(*early));
  ASSERT_TRUE(awaitLoaded());
  // Waits until the factory has handled the failed request, and then drains both pools. Checking
  // earlier could pass simply because the failure had not yet had the chance to clear the record
  // or the file.
  ASSERT_TRUE(log.waitFor("Error setting up entitlement session for group: TOLMIR_CONTENT",
                          test::kPoolTimeout));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  WidevineStorage moduleFiles(mDrmFolder.path());
  EXPECT_TRUE(moduleFiles.exists(stored + ".lic"))
      << "the prune after the load kept the stored licence";
  EXPECT_EQ(factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId(), stored);

  // Taken after the early play, so its refused request is not counted. The service still refuses,
  // which leaves the stored licence as the one way for the later play to get keys.
  const size_t requestsBefore = licenceRequests();
  restart();
  EXPECT_TRUE(moduleFiles.exists(stored + ".lic"));
  EXPECT_TRUE(DRMSessionFactory::queryOfflineLicenses());
  const std::shared_ptr<DRMSession> later =
      sessionFor("zeln_downloaded://B0LATER", {header(kTolmir, 3)}, 3);
  ASSERT_TRUE(later);
  ASSERT_TRUE(entitlementKeysArrive(*later));
  EXPECT_TRUE(entitlementDecrypts(*later, 3));
  EXPECT_EQ(licenceRequests(), requestsBefore) << "the stored licence is reloaded, not requested";
}

TEST_F(PersistedEntitlementSessionsTest, TheUpdaterStartsOnceAfterTheLoadAndTheCustomersHome) {
  LogLevelGuard level;
  // The starts are counted by a log message, so the level must be low enough for it to be written.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  struct Case {
    const char* name;
    bool homeKnownAtLoad;
  };
  const Case cases[] = {{"home known before the load", true},
                        {"home retrieved after the load", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopFactory();
    setTerritory(c.homeKnownAtLoad ? "US" : "");
    LogCapture log;
    DRMSessionFactory::init(mDrmFolder.path(), "TEST_DEVICE");
    ASSERT_TRUE(awaitLoaded());
    EXPECT_EQ(log.containing("Initializing the entitlement session updater").size(),
              c.homeKnownAtLoad ? 1u : 0u);
    // In the first case the home was known already and the count stands at 1. In the second this
    // makes the home available, and the first retrieval below must start the updater.
    setTerritory("US");
    // Retrieves the home twice, because each retrieval is a possible trigger. The total must still
    // be 1 in both cases: after the load in one, after the first retrieval in the other.
    for (int retrieval = 0; retrieval < 2; ++retrieval) {
      CustomerSubscription::syncCustomerHome();
      ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
      ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    }
    EXPECT_EQ(log.containing("Initializing the entitlement session updater").size(), 1u);
  }
}

// A renewed licence replaces the group's session; the tracks still playing
// move to it.
TEST_F(PersistedEntitlementSessionsTest, ARenewedSessionTakesOverTheGroupsTracks) {
  holdTiers(false, false, true);
  struct Case {
    const char* name;
    const char* uriScheme;
    WidevineDRMSession::Type type;
  };
  // Temporary first: a persistent licence of the group would serve streamed
  // tracks too.
  const Case cases[] = {{"temporary", "zeln://", WidevineDRMSession::kTemporary},
                        {"offline", "zeln_downloaded://", WidevineDRMSession::kOffline}};
  std::string renewedLicence;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == WidevineDRMSession::kOffline) obtainOfflineLicence(header(kTolmir, 1));
    std::vector<std::shared_ptr<DRMSession>> tracks;
    // Each track gets a header numbered like itself, so a later decryption shows that the group's
    // session serves that particular track.
    for (int track = 1; track <= 3; ++track) {
      tracks.push_back(sessionFor(std::string(c.uriScheme) + "B0TRACK" + std::to_string(track),
                                  {header(kTolmir, track)}, track));
      ASSERT_TRUE(tracks.back());
      ASSERT_TRUE(entitlementKeysArrive(*tracks.back()));
    }
    // Returns the records of the type under test, read anew on each call, so the same checks see
    // the state before and after the renewal.
    auto sessions = [&] {
      return c.type == WidevineDRMSession::kOffline ? factory()->records().getPersistentSessions()
                                                    : factory()->records().getTemporarySessions();
    };
    const std::shared_ptr<WidevineEntitlementSession> old = sessions().at(kTolmir).getSession();
    ASSERT_TRUE(old);
    // The first track has ended.
    mSessions.erase(std::remove(mSessions.begin(), mSessions.end(), tracks[0]), mSessions.end());
    tracks.erase(tracks.begin());

    EntitlementOutcomes renewal;
    auto keys = std::make_shared<std::promise<void>>();
    // Builds the renewed session directly instead of waiting for the updater, so the test knows
    // which session should take over. Header 9 belongs to none of the tracks, though it is of the
    // same group.
    std::shared_ptr<WidevineEntitlementSession> renewed =
        WidevineEntitlementSessionBuilder(DRMSessionFactory::getCdm())
            .build(
                URI("zeln://ENTITLEMENT_UPDATE"), header(kTolmir, 9), renewal.callback(),
                [keys] { keys->set_value(); }, renewal.callback(), c.type);
    // The session id and the expiration are copied into the record below, so the licence must have
    // arrived first.
    ASSERT_EQ(keys->get_future().wait_for(test::kPoolTimeout), std::future_status::ready);
    WidevineEntitlementSessionInfo info(header(kTolmir, 9), renewed);
    info.setCdmSessionId(renewed->getCdmSessionId());
    info.setExpiration(renewed->getExpiration());

    LogCapture log;
    // Hands the record over on the DRM pool and then drains it, so that follow-up tasks are done
    // before the tracks are checked.
    ASSERT_TRUE(
        test::runOn(Dispatcher::kDRMThread, [&] { factory()->renewal().onSessionUpdated(info); }));
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    // The message is expected to say 3 although the test dropped one of its three tracks above, so
    // this number is not the count of tracks checked below, which is two.
    EXPECT_EQ(log.containing("Migrating 3 from entitlement session " + old->getDrmSessionId() +
                             " to entitlement session " + renewed->getDrmSessionId())
                  .size(),
              1u);
    EXPECT_EQ(sessions().at(kTolmir).getSession(), renewed);
    for (size_t i = 0; i < tracks.size(); ++i) {
      SCOPED_TRACE("track " + std::to_string(i + 2));
      auto sub = std::dynamic_pointer_cast<WidevineEntitlementSubSession>(tracks[i]);
      ASSERT_TRUE(sub);
      EXPECT_EQ(sub->getEntitlementSession(), renewed);
      EXPECT_TRUE(entitlementDecrypts(*sub, int(i) + 2));
    }
    // Only an offline renewal is expected to be saved and reported as completed. For the temporary
    // case both messages must be missing, as there is nothing to keep for the next run.
    const bool saved =
        !log.containing(
                "Successfully initliazed entitlement drm session for group: TOLMIR_CONTENT "
                "and type: Offline")
             .empty();
    EXPECT_EQ(saved, c.type == WidevineDRMSession::kOffline);
    EXPECT_EQ(log.containing("Refresh Session completed with").size(), saved ? 1u : 0u);
    if (c.type == WidevineDRMSession::kOffline) {
      // Kept outside the loop for the check after the restart, where the reloaded record must name
      // the renewed licence and not the one obtained first.
      renewedLicence = renewed->getCdmSessionId();
      EXPECT_EQ(factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId(),
                renewedLicence);
    }
  }
  restart();
  EXPECT_EQ(factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId(),
            renewedLicence)
      << "the renewal was saved";
}

TEST_F(PersistedEntitlementSessionsTest, ARefusedRenewalWithdrawsTheTierAndForgetsTheGroup) {
  holdTiers(true, false, true);
  obtainOfflineLicence(header(kVeska, 1));
  obtainOfflineLicence(header(kTolmir, 2));
  {
    SCOPED_TRACE("another error");
    LogCapture log;
    ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
      factory()->renewal().onSessionUpdateFailed(header(kTolmir, 2), WidevineDRMSession::kOffline,
                                                 Error(Error::kNetworkRequestFailed));
    }));
    EXPECT_EQ(log.containing("Error refreshing entitlement session for group TOLMIR_CONTENT and "
                             "type: Offline with "
                             "error: ")
                  .size(),
              1u);
    // A network failure says nothing about the customer's rights, so the stored licence and the
    // subscription both stay.
    EXPECT_FALSE(
        factory()->records().getPersistentSessions().at(kTolmir).getCdmSessionId().empty());
    EXPECT_TRUE(CustomerSubscription::hasTolmirSubscription());
  }
  {
    SCOPED_TRACE("not eligible");
    ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
      factory()->renewal().onSessionUpdateFailed(header(kVeska, 1), WidevineDRMSession::kOffline,
                                                 Error(Error::kCustomerNotEligible));
    }));
    test::drain(Dispatcher::kIOThread);
    // The refusal of the Veska group ends the subscription that hasTavorSubscription() reports,
    // while the Tolmir one, held at the same time, is untouched.
    EXPECT_FALSE(CustomerSubscription::hasTavorSubscription());
    EXPECT_TRUE(CustomerSubscription::hasTolmirSubscription());
    // The group keeps its entry in memory, or at() would throw, but loses its session id and its
    // session. A record without an id is not written by a save, which is why the group is missing
    // after the restart below.
    const WidevineEntitlementSessionInfo cleared =
        factory()->records().getPersistentSessions().at(kVeska);
    EXPECT_TRUE(cleared.getCdmSessionId().empty());
    EXPECT_FALSE(cleared.getSession());
  }
  restart();
  const auto sessions = factory()->records().getPersistentSessions();
  EXPECT_EQ(sessions.count(kVeska), 0u) << "the group is no longer stored";
  EXPECT_EQ(sessions.count(kTolmir), 1u);
}

// The store opens also where the module has not written anything yet.
TEST_F(PersistedEntitlementSessionsTest, TheStoreOpensInADrmFolderNotMadeYet) {
  // Neither "not-made" nor "DRM" exists, so opening the store must create the parent folders as
  // well as its own.
  const std::filesystem::path folder = mFiles.path() / "not-made" / "DRM";
  auto entitlements =
      std::make_shared<WidevineEntitlementSessionFactory>(folder, DRMSessionFactory::getCdm());
  EXPECT_TRUE(entitlements->getLocalStorage());
  EXPECT_TRUE(std::filesystem::is_directory(folder / "ZARNEL_SESSIONS"));
  // This factory was made apart from DRMSessionFactory, so the test has to shut it down itself.
  entitlements->shutdown();
}

TEST_F(PersistedEntitlementSessionsTest, ClearingDrmDataLeavesNothingForTheNextRun) {
  holdTiers(false, false, true);
  obtainOfflineLicence(header(kTolmir, 1));
  // The checks come after a restart, so they also show that shutting down the cleared factory does
  // not write the old records back.
  DRMSessionFactory::clearDrmData();
  restart();
  EXPECT_TRUE(factory()->records().getPersistentSessions().empty());
  EXPECT_FALSE(DRMSessionFactory::queryOfflineLicenses());
}

}  // namespace
}  // namespace plenkor
