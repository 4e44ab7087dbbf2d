/*
 * Drives WidevineCDM and its sessions through their life: made, initialised or loaded, licensed,
 * used to decrypt and closed. The fixture's helpers follow that path, since startedSession brings
 * the module to ask for a licence, license hands it one and decryptOnDrmPool uses the keys that
 * result. Session work runs as tasks on the DRM pool, so a test drains the pool, or runs its own
 * code there, before it looks at a result. Results are read from the callbacks gathered in
 * AdapterSessionEvents, from the adapter's index of sessions and from captured log lines.
 */
#include "drm/WidevineCDM.h"
#include "platform/drm/CencCipher.h"
#include "services/Authenticator.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include "CdmTestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <future>

namespace plenkor {
namespace {

using cdmtest::bytes16;

// Notes, from inside the module's call, whether the adapter already knows the
// module session it is told about.
class IndexProbeCdm : public WidevineCDM {
 public:
  using WidevineCDM::WidevineCDM;
  void onCdmMessage(const std::string& cdmSessionId, cdm::MessageType type,
                    const std::string& message) override {
    // The lookup comes before the base class handles the message, so the flag shows what the index
    // held at the moment the module called.
    messages.push_back({cdmSessionId, findSessionByCdmSessionId(cdmSessionId) != nullptr});
    WidevineCDM::onCdmMessage(cdmSessionId, type, message);
  }
  // Written and read on the DRM pool only.
  std::vector<std::pair<std::string, bool>> messages;
};

// What a session's owner hears.
struct AdapterSessionEvents {
  // The callbacks take this lock to write the fields below. The tests read them without it, once
  // the pool has been drained.
  std::mutex mutex;
  std::vector<Error> initFailures;
  int keysAvailable = 0;
  std::vector<Error> keyErrors;

  // The returned callback keeps a bare pointer to this object, so the events must outlive the
  // session that holds it. The tests get that order by declaring the events before the session.
  WidevineDRMSession::FailureCallback onInitFailure() {
    return [this](const Error& error) {
      std::lock_guard<std::mutex> lock(mutex);
      initFailures.push_back(error);
    };
  }
  void listenTo(DRMSession& session) {
    session.addKeyListener(
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          ++keysAvailable;
        },
        [this](const Error& error) {
          std::lock_guard<std::mutex> lock(mutex);
          keyErrors.push_back(error);
        });
  }
};

// Gives each test a DRM pool, a folder of its own and an adapter in mCdm. A test that needs a
// working adapter replaces that one with the result of initializedCdm, and TearDown then shuts
// down whichever adapter mCdm holds.
class WidevineCdmAdapterTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
    // The module's licence requests go out through the locator client; no
    // HTTP client runs here, so they end in its log line.
    Authenticator::initialize();
  }
  void TearDown() override {
    // Shutdown comes first and the drain after it, so that tasks still on the pool finish while
    // the Authenticator and the dispatcher exist. The errors and thread checks are read only then,
    // which lets them include what those last tasks did.
    mCdm->shutdown();
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    EXPECT_TRUE(errors().empty()) << "nothing may escape a DRM task: "
                                  << (errors().empty() ? "" : errors()[0]);
    // A failed thread check is found by its log line, so the capture that has run since the
    // fixture was made is searched for it.
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    Authenticator::shutdown();
    DispatcherFixture::TearDown();
  }

  // The certificate is written to storage before initialize runs, so that it is in place by then.
  // The type parameter lets a test use a subclass such as IndexProbeCdm. The adapter is only
  // returned, and the caller has to store it in mCdm for startedSession and TearDown to use it.
  template <typename Cdm = WidevineCDM>
  std::shared_ptr<Cdm> initializedCdm(const std::filesystem::path& folder) {
    auto cdm = std::make_shared<Cdm>(folder);
    cdm->storage().write("cert.bin", cdmtest::validCertificate());
    cdm->initialize("TEST_DEVICE");
    return cdm;
  }

  // A session whose module session has asked for a licence of the key id.
  std::shared_ptr<WidevineDRMSession> startedSession(const std::string& keyId,
                                                     WidevineDRMSession::Type type,
                                                     AdapterSessionEvents& events) {
    auto session = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), type, events.onInitFailure());
    if (!session) return nullptr;
    // Listening starts before initialize, so that no key event can come too early to be counted.
    // The drain below then waits for the work that initialize put on the pool, after which the
    // module session id can be read.
    events.listenTo(*session);
    session->initialize(PSSH(cdmtest::psshText({keyId})), cdmtest::uuidText(keyId));
    EXPECT_TRUE(test::drain(Dispatcher::kDRMThread));
    return session;
  }

  // Hands the licence to the module for the session's module session, as
  // the licence exchange does; the module's key change reaches the session.
  void license(const std::shared_ptr<WidevineDRMSession>& session, const std::string& licence) {
    // A failing ASSERT inside the lambda leaves only the lambda and does not by itself end this
    // method.
    ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
      ASSERT_EQ(mCdm->module()->update(session->getCdmSessionId(), licence), cdm::kSuccess);
    }));
    // The key change is a task of its own, and the listeners' call another.
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
    ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  }

  // Decrypts `data` in place and returns what the session answered. Without a key id the session
  // has to know its key from initialize; a session that was loaded, or a content key from a
  // sub-session, needs the id passed in. The IV length is narrowed to eight bits, so an IV of 256
  // bytes would arrive as length 0.
  bool decryptOnDrmPool(const std::shared_ptr<WidevineDRMSession>& session, const std::string& iv,
                        std::string& data, const std::string* keyId = nullptr) {
    bool decrypted = false;
    EXPECT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
      const auto* ivBytes = reinterpret_cast<const uint8_t*>(iv.data());
      auto* bytes = reinterpret_cast<uint8_t*>(data.data());
      decrypted = keyId
                      ? session->decryptWithKeyId(ivBytes, uint8_t(iv.size()), bytes,
                                                  uint32_t(data.size()), *keyId)
                      : session->decrypt(ivBytes, uint8_t(iv.size()), bytes, uint32_t(data.size()));
    }));
    return decrypted;
  }

  LogCapture mThreadChecks;
  // Declared before mCdm because the adapter is built from this path, and members are destroyed in
  // reverse order, so the fixture lets go of the adapter before the folder goes.
  cdmtest::TempFolder mFolder;
  // This first adapter is never initialised, which is the state the first test needs.
  std::shared_ptr<WidevineCDM> mCdm = std::make_shared<WidevineCDM>(mFolder.path());
};

TEST_F(WidevineCdmAdapterTest, BeforeInitializeNoSessionIsMade) {
  LogCapture log;
  EXPECT_FALSE(mCdm->isInitialized());
  AdapterSessionEvents events;
  EXPECT_EQ(mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary,
                                   events.onInitFailure()),
            nullptr);
  EXPECT_EQ(log.containing("Widevine CDM instance not initialized").size(), 1u);
  std::string data = "data";
  const uint8_t iv[8] = {};
  // The pointers are set and the IV has a valid length, so the refusal comes from the adapter's
  // state and not from its input checks.
  EXPECT_FALSE(mCdm->decrypt(iv, 8, cdmtest::uuidText(bytes16(1)),
                             reinterpret_cast<uint8_t*>(data.data()), 4));
}

TEST_F(WidevineCdmAdapterTest, SessionIdsAreVersionFourUuidText) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  // Both sessions are for the same track and type, so their ids cannot be derived from those two
  // alone.
  auto first = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary,
                                      events.onInitFailure());
  auto second = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary,
                                       events.onInitFailure());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->getId(), second->getId());
  for (const auto& session : {first, second}) {
    const std::string& id = session->getId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    // In UUID text, as in xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx, the character at index 14 is the
    // version digit.
    EXPECT_EQ(id[14], '4') << id;
    // The entry holds its session weakly, so being in the index does not keep a session alive.
    EXPECT_EQ(mCdm->getSessionEntry(id).session.lock(), session);
    // Making a session enters it under its own id only. The module session id is filled in later,
    // by initialize or load.
    EXPECT_TRUE(mCdm->getSessionEntry(id).cdmSessionId.empty());
    EXPECT_EQ(session->getUri().toString(), "zeln://TRACK1");
  }
}

TEST_F(WidevineCdmAdapterTest, TheModuleSessionIsIndexedBeforeTheModulesMessageArrives) {
  // The typed pointer is kept for reading the recorded messages, while mCdm holds the same object
  // for the helpers.
  auto probe = initializedCdm<IndexProbeCdm>(mFolder.path());
  mCdm = probe;
  AdapterSessionEvents events;
  auto session = startedSession(bytes16(0x11), WidevineDRMSession::kTemporary, events);
  ASSERT_TRUE(session);
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    ASSERT_EQ(probe->messages.size(), 1u);
    EXPECT_EQ(probe->messages[0].first, session->getCdmSessionId());
    // If the id were indexed only after the module's call returned, this would be false and the
    // licence request would arrive for a session that the adapter could not find.
    EXPECT_TRUE(probe->messages[0].second);
    EXPECT_EQ(mCdm->findSessionByCdmSessionId(session->getCdmSessionId()), session);
  }));
  EXPECT_EQ(mCdm->getSessionEntry(session->getId()).cdmSessionId, session->getCdmSessionId());
  EXPECT_TRUE(events.initFailures.empty());
}

TEST_F(WidevineCdmAdapterTest, KeysArriveAndSamplesDecryptInPlace) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  const std::string keyId = bytes16(0x21), key = bytes16(0x22);
  auto session = startedSession(keyId, WidevineDRMSession::kTemporary, events);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->hasKeys());
  license(session, cdmtest::licenceFor({{keyId, key}}, 1999));
  // Keys whose expiry has passed are still announced and still count as present. A caller that
  // wants usable keys has to ask isExpired as well.
  EXPECT_TRUE(session->hasKeys());
  EXPECT_EQ(events.keysAvailable, 1);
  // 1999 ms: whole seconds only.
  EXPECT_EQ(session->getExpiration(), boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1),
                                                               boost::posix_time::seconds(1)));
  // That expiry lies long past: the module reports the key expired.
  EXPECT_TRUE(session->isExpired());
}

TEST_F(WidevineCdmAdapterTest, DecryptionChecksItsInputAndNeverThrows) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  const std::string keyId = bytes16(0x31), key = bytes16(0x32);
  auto session = startedSession(keyId, WidevineDRMSession::kTemporary, events);
  ASSERT_TRUE(session);
  license(session, cdmtest::licenceFor({{keyId, key}}));
  EXPECT_FALSE(session->isExpired());
  EXPECT_TRUE(session->getExpiration().is_not_a_date_time()) << "a licence without expiry";

  // 777 bytes are 48 whole blocks of 16 and 9 bytes more, so the partial last block is covered
  // too.
  const std::string clear = cdmtest::sampleBytes(777);
  const std::string iv8 = "\x10\x20\x30\x40\x50\x60\x70\x80";
  std::string data = cdmtest::ctrEncrypt(key, iv8, clear);
  ASSERT_TRUE(decryptOnDrmPool(session, iv8, data));
  EXPECT_EQ(data, clear);
  // The call above overwrote the buffer with clear data, so it is encrypted afresh. An 8-byte IV
  // fills the first half of the 16-byte counter block and the block count starts at zero, so the
  // same IV padded with eight zero bytes must give the same result.
  data = cdmtest::ctrEncrypt(key, iv8, clear);
  ASSERT_TRUE(decryptOnDrmPool(session, iv8 + std::string(8, '\0'), data));
  EXPECT_EQ(data, clear);

  LogCapture log;
  const std::string encrypted = cdmtest::ctrEncrypt(key, iv8, clear);
  const std::string unknown = cdmtest::uuidText(bytes16(0x99));
  struct Case {
    const char* name;
    std::string iv;
    std::optional<std::string> keyId;
    const char* line;
  };
  // The first two rows are stopped by the form of their input. The last key id is well formed, so
  // it gets as far as the module, whose status ends up in the log line.
  const Case cases[] = {
      {"12-byte IV", std::string(12, 'i'), std::nullopt,
       "The length of Iv should be either 16or 8"},
      {"key id that is no UUID", iv8, std::string("not-a-uuid"),
       "Unable to read key id for decryption: "},
      {"unknown key", iv8, unknown, "Widevine CDM error while decryption with status : 4"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    data = encrypted;
    EXPECT_FALSE(decryptOnDrmPool(session, each.iv, data, each.keyId ? &*each.keyId : nullptr));
    // A refused call must leave the buffer as it was, with no part of it decrypted.
    EXPECT_EQ(data, encrypted);
    // One capture spans the whole loop, so a count of one also shows that no other row so far has
    // logged this line.
    EXPECT_EQ(log.containing(each.line).size(), 1u);
  }
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    // Both pointers are null but only the data is reported, because that check comes first and
    // ends the call.
    EXPECT_FALSE(mCdm->decrypt(nullptr, 8, unknown, nullptr, 4));
    EXPECT_EQ(log.containing("The encrypted_data sent is NULL ").size(), 1u);
    EXPECT_TRUE(log.containing("The IV sent to decrypt is NULL ").empty());
  }));
}

TEST_F(WidevineCdmAdapterTest, HeadersThatAreNotBase64FailTheirSessionWithoutThrowing) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  auto session = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary,
                                        events.onInitFailure());
  ASSERT_TRUE(session);
  // The call itself reports nothing. The bad header comes to light on the pool and reaches the
  // owner through the failure callback, hence the drain.
  session->initialize(PSSH("not base64!"), cdmtest::uuidText(bytes16(1)));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_EQ(events.initFailures.size(), 1u);
  EXPECT_EQ(events.initFailures[0].getCode(), Error::kDRMSessionNotInitialized);

  // Waiting on the future takes the place of a drain, and it would block for good if neither
  // callback set a value or failed the test by throwing. The error code also differs from the one
  // above, since a sub-session's failure counts as a failed licence acquisition.
  std::promise<Error> subError;
  session->loadSubSession(
      PSSH("%%%"), [] { ADD_FAILURE() << "loaded"; },
      [&](const Error& error) { subError.set_value(error); });
  EXPECT_EQ(subError.get_future().get().getCode(), Error::kDRMLicenseAcquisitionFailed);
}

TEST_F(WidevineCdmAdapterTest, ADroppedSessionClosesOnTheDrmPoolAfterItsDestructor) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  auto session = startedSession(bytes16(0x41), WidevineDRMSession::kTemporary, events);
  ASSERT_TRUE(session);
  // Both ids are copied now because the session is gone by the time they are looked up.
  const std::string sessionId = session->getId();
  const std::string cdmSessionId = session->getCdmSessionId();
  LogCapture log;
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    // Dropping the last reference inside a pool task shows that the destructor leaves the close
    // for later: no closing line is logged yet and the index still has the entry.
    session.reset();
    EXPECT_TRUE(log.containing("Closed drm session: ").empty()) << "not inside the destructor";
    EXPECT_EQ(mCdm->getSessionEntry(sessionId).cdmSessionId, cdmSessionId);
  }));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(log.containing("Closed cdm session: " + cdmSessionId + " for drm session: " + sessionId)
                .size(),
            1u);
  EXPECT_EQ(log.containing("Closed drm session: " + sessionId).size(), 1u);
  EXPECT_TRUE(log.containing("Fatal error closing cdm session").empty());
  EXPECT_TRUE(mCdm->getSessionEntry(sessionId).cdmSessionId.empty());
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
    EXPECT_EQ(mCdm->findSessionByCdmSessionId(cdmSessionId), nullptr);
    std::map<std::string, cdm::KeyStatus> statuses;
    // The module no longer knows the id either, so the close reached it and did not merely clear
    // the adapter's index.
    EXPECT_EQ(mCdm->module()->getKeyStatuses(cdmSessionId, &statuses), cdm::kSessionNotFound);
  }));
}

TEST_F(WidevineCdmAdapterTest, ClosingASessionThatNeverHadAModuleSessionStillAsksTheModule) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  auto session = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary,
                                        events.onInitFailure());
  const std::string sessionId = session->getId();
  LogCapture log;
  session.reset();
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  // The two spaces after "session" are where the module session id would stand. It is empty here,
  // and the module answers the close with an error.
  EXPECT_EQ(
      log.containing("Fatal error closing cdm session  for session " + sessionId + ", error: 1")
          .size(),
      1u);
  // The module's error does not stop the close: both closing lines still follow it.
  EXPECT_EQ(log.containing("Closed cdm session:  for drm session: " + sessionId).size(), 1u);
  EXPECT_EQ(log.containing("Closed drm session: " + sessionId).size(), 1u);
  EXPECT_TRUE(mCdm->getSessionEntry(sessionId).session.expired());
}

TEST_F(WidevineCdmAdapterTest, AFailingLoadReportsNotInitializedAndKeepsTheIndexedId) {
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  auto session = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kOffline,
                                        events.onInitFailure());
  // Nothing was stored under this id, so the load has nothing to find.
  const std::string missing(32, 'c');
  session->load(missing);
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_EQ(events.initFailures.size(), 1u);
  EXPECT_EQ(events.initFailures[0].getCode(), Error::kDRMSessionNotInitialized);
  // The id stays in the index after the failed load, so a lookup by it still leads to this
  // session.
  ASSERT_TRUE(test::runOn(Dispatcher::kDRMThread,
                          [&] { EXPECT_EQ(mCdm->findSessionByCdmSessionId(missing), session); }));
  // False therefore does not prove that a session has usable keys; it is also the answer when the
  // module has none to give.
  EXPECT_FALSE(session->isExpired()) << "the module cannot answer for it";
}

TEST_F(WidevineCdmAdapterTest, ANewAdapterReloadsAStoredOfflineSession) {
  mCdm = initializedCdm(mFolder.path());
  const std::string keyId = bytes16(0x51), key = bytes16(0x52);
  std::string cdmSessionId;
  {
    AdapterSessionEvents events;
    auto session = startedSession(keyId, WidevineDRMSession::kOffline, events);
    ASSERT_TRUE(session);
    license(session, cdmtest::licenceFor({{keyId, key}}));
    // The module session id is what load needs later, so it is copied out before the session goes.
    cdmSessionId = session->getCdmSessionId();
  }
  // The session was dropped at the end of the block, and its close is a pool task that should
  // finish before the adapter shuts down.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  mCdm->shutdown();

  // The second adapter works on the same folder, which is how the stored licence reaches it.
  mCdm = initializedCdm(mFolder.path());
  AdapterSessionEvents events;
  auto session = mCdm->createDrmSession(TrackURI("zeln://TRACK1"), WidevineDRMSession::kOffline,
                                        events.onInitFailure());
  events.listenTo(*session);
  session->load(cdmSessionId);
  // As after a licence, one drain is for the task that brings the keys and the next for the
  // listeners' call.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_TRUE(events.initFailures.empty());
  EXPECT_EQ(events.keysAvailable, 1);
  EXPECT_EQ(session->getCdmSessionId(), cdmSessionId);
  const std::string clear = cdmtest::sampleBytes(90);
  std::string data = cdmtest::ctrEncrypt(key, "reloaded", clear);
  // load was given no key id, unlike initialize, so the call has to name the key. The IV
  // "reloaded" is simply eight bytes long.
  const std::string keyText = cdmtest::uuidText(keyId);
  ASSERT_TRUE(decryptOnDrmPool(session, "reloaded", data, &keyText));
  EXPECT_EQ(data, clear);
}

TEST_F(WidevineCdmAdapterTest, SubSessionsLoadUnderALiveEntitlementSessionOnly) {
  mCdm = initializedCdm(mFolder.path());
  const std::string entitlementKeyId = bytes16(0xe1), entitlementKey = bytes16(0xe2);
  const std::string contentKeyId = bytes16(0xc1), contentKey = bytes16(0xc2);
  // The header carries the content key wrapped with the entitlement key, along with both key ids,
  // so a session that holds the entitlement key can unwrap it.
  const PSSH subHeader(base64Encode(cdm::PsshBox::make(
      {contentKeyId},
      cdm::PsshBox::makeEntries({{contentKeyId, entitlementKeyId,
                                  *cdm::CencCipher::wrapKey(entitlementKey, contentKey)}}))));

  // Returns the code of whichever callback ran, with kNoError for success. The outcome is read as
  // soon as the task ends, so a callback that came later would show as kUnknown.
  auto loadSub = [&](const std::string& sessionId) {
    std::optional<Error> outcome;
    EXPECT_TRUE(test::runOn(Dispatcher::kDRMThread, [&] {
      mCdm->loadSubSession(
          sessionId, subHeader, [&] { outcome = Error(Error::kNoError); },
          [&](const Error& error) { outcome = error; });
    }));
    return outcome ? outcome->getCode() : Error::kUnknown;
  };

  AdapterSessionEvents events;
  // The two sessions get the same entitlement key and differ only in expiry, so the different
  // outcomes below come from the expiry alone.
  auto live = startedSession(entitlementKeyId, WidevineDRMSession::kTemporary, events);
  auto expired = startedSession(entitlementKeyId, WidevineDRMSession::kTemporary, events);
  ASSERT_TRUE(live && expired);
  license(live, cdmtest::licenceFor({{entitlementKeyId, entitlementKey}}));
  license(expired, cdmtest::licenceFor({{entitlementKeyId, entitlementKey}}, 1999));

  LogCapture log;
  EXPECT_EQ(loadSub("no-such-session"), Error::kDRMLicenseAcquisitionFailed);
  EXPECT_EQ(loadSub(expired->getId()), Error::kDRMSessionExpired);
  EXPECT_EQ(log.containing("Unable to load sub session: " + expired->getId() +
                           " becasue entitlement session: " + expired->getId() + " is expired")
                .size(),
            1u);
  EXPECT_EQ(loadSub(live->getId()), Error::kNoError);

  const std::string clear = cdmtest::sampleBytes(200);
  std::string data = cdmtest::ctrEncrypt(contentKey, "contents", clear);
  const std::string keyText = cdmtest::uuidText(contentKeyId);
  // The content key is used through the entitlement session it was loaded under. Its id must be
  // passed because the session was initialised with the entitlement key's id.
  ASSERT_TRUE(decryptOnDrmPool(live, "contents", data, &keyText));
  EXPECT_EQ(data, clear);
}

TEST_F(WidevineCdmAdapterTest, ListenerNoticesOnlyLog) {
  mCdm = initializedCdm(mFolder.path());
  LogCapture log;
  // No session has been made, and the notice is still logged with both its arguments.
  mCdm->onDeferredComplete("abc", 7);
  EXPECT_EQ(
      log.containing(
             "Received onDeferredComplete callback from cdm for cdm session id: abc and result: 7")
          .size(),
      1u);
}

}  // namespace
}  // namespace plenkor
