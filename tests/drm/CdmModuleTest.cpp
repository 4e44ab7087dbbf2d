/*
 * Takes a ClearKeyModule through the life of its sessions: request, licence, decryption, expiry,
 * storage and reload, sub-sessions, provisioning and the refusal of bad input. The fixture owns
 * the storage, clock, timer and listener, and the modules made in a test share them by pointer,
 * which is how a second module finds the records of a first. A test usually opens a session with
 * requestedSession, hands update a licence and then checks ctrDecrypt and the recorded events. A
 * certificate must be stored before the request, otherwise the module asks for provisioning
 * instead of a licence.
 */
#include "drm/WidevineStorage.h"
#include "drm/WidevineTimer.h"
#include "platform/drm/CencCipher.h"
#include "platform/drm/ClearKeyModule.h"
#include "support/DispatcherFixture.h"

#include "CdmTestSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace plenkor {
namespace {

using cdmtest::bytes16;

// Time stands still until a test sets it, so expiry can be placed to the millisecond. The value is
// atomic because a test may move it while another thread reads it.
class SettableModuleClock : public cdm::IClock {
 public:
  int64_t now() override { return mNow.load(); }
  void set(int64_t ms) { mNow = ms; }

 private:
  std::atomic<int64_t> mNow{1'000'000};
};

// One listener call. What flag says depends on the kind: for "message" that it is a licence
// request, for "keys" that a new usable key came, and for "individualization" it stays false.
struct ModuleEvent {
  std::string kind;  // "message", "keys", "individualization"
  std::string sessionId;
  std::string payload;
  bool flag = false;
  bool onDrmPool = false;
  std::thread::id thread;
};

// Calls can come from the test's own thread, from the DRM pool or from a foreign thread, so the
// list is kept under a mutex.
class RecordingModuleListener : public cdm::IEventListener {
 public:
  void onCdmMessage(const std::string& sessionId, cdm::MessageType type,
                    const std::string& message) override {
    // The pool and thread fields are left blank here; record fills them in.
    record(ModuleEvent{"message", sessionId, message, type == cdm::kLicenceRequest, false, {}});
  }
  void onKeyStatusesChange(const std::string& sessionId, bool hasNewUsableKey) override {
    record(ModuleEvent{"keys", sessionId, "", hasNewUsableKey, false, {}});
  }
  // These two calls leave no event and so do not count towards waitForCount.
  void onRemoveComplete(const std::string&) override {}
  void onDeferredComplete(const std::string&, int32_t) override {}
  void onIndividualizationRequest(const std::string& sessionId,
                                  const std::string& request) override {
    record(ModuleEvent{"individualization", sessionId, request, false, false, {}});
  }

  // Hands out a copy, which can be read without the lock but does not show later events; tests
  // call it again after each step.
  std::vector<ModuleEvent> events() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  // Returns at once if enough events are already there, and false when the time runs out. More
  // events than asked for also satisfy it, so an exact count needs a check of its own.
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, test::kPoolTimeout, [&] { return mEvents.size() >= count; });
  }

 private:
  void record(ModuleEvent event) {
    // Read on the calling thread, since both answers describe the thread that runs the callback.
    event.onDrmPool = Dispatcher::isCurrentPool(Dispatcher::kDRMThread);
    event.thread = std::this_thread::get_id();
    // Notified under the lock, so that a waiter cannot destroy the recorder
    // between the event and the notification.
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(event));
    mArrived.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<ModuleEvent> mEvents;
};

class CdmModuleTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kDRMThread);
    // Stored before any module exists, so that tests begin on a provisioned device; the
    // provisioning test overwrites it.
    ASSERT_TRUE(mStorage.write("cert.bin", cdmtest::validCertificate()));
  }
  void TearDown() override {
    // Timers are cancelled before the base fixture is taken down, so that none is left pending
    // while that happens.
    mTimer->cancelAll();
    DispatcherFixture::TearDown();
  }

  // The module gets plain pointers to the fixture's members, so it has to be destroyed before the
  // fixture. Modules held as locals of a test body meet this.
  std::unique_ptr<cdm::ClearKeyModule> makeModule(cdm::ClearKeyModule::Options options = {}) {
    return std::make_unique<cdm::ClearKeyModule>(&mListener, &mStorage, &mClock, mTimer.get(),
                                                 cdm::ClientInfo(), options);
  }

  // A session of the type whose licence request named the key ids.
  std::string requestedSession(cdm::ClearKeyModule& module, cdm::SessionType type,
                               const std::vector<std::string>& keyIds) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A successful
    // request leaves one event in the listener, which is why the counts in the tests start at 1.
    std::string sessionId;
    EXPECT_EQ(module.createSession(type, &sessionId), cdm::kSuccess);
    EXPECT_EQ(module.generateRequest(sessionId, cdm::kPsshBox, cdm::PsshBox::make(keyIds)),
              cdm::kSuccess);
    return sessionId;
  }

  // Decrypts a copy of the sample in place with 'cenc'; the status and the
  // bytes afterwards.
  std::pair<cdm::Status, std::string> ctrDecrypt(cdm::Module& module, const std::string& keyId,
                                                 const std::string& iv, std::string sample) {
    // The sample is taken by value, and both input and output point into that copy. The caller's
    // bytes stay intact, and on a failure the returned bytes show whether the module wrote
    // anything.
    cdm::InputBuffer input;
    input.keyId = reinterpret_cast<const uint8_t*>(keyId.data());
    input.keyIdLength = uint32_t(keyId.size());
    input.iv = reinterpret_cast<const uint8_t*>(iv.data());
    input.ivLength = uint32_t(iv.size());
    input.data = reinterpret_cast<const uint8_t*>(sample.data());
    input.dataLength = uint32_t(sample.size());
    const cdm::OutputBuffer output{reinterpret_cast<uint8_t*>(sample.data()),
                                   uint32_t(sample.size())};
    const cdm::Status status = module.decrypt(input, output);
    return {status, sample};
  }

  // Declared before mStorage, whose path is built from it. Files put directly in this folder, such
  // as the machine identities, stay out of the storage's "drm" subfolder.
  cdmtest::TempFolder mFolder;
  WidevineStorage mStorage{mFolder.path() / "drm"};
  SettableModuleClock mClock;
  std::shared_ptr<WidevineTimer> mTimer = std::make_shared<WidevineTimer>();
  RecordingModuleListener mListener;
};

TEST_F(CdmModuleTest, RequestListsTheHeadersKeyIdsAndALicenceMakesThemUsable) {
  auto module = makeModule();
  const std::string keyId = bytes16(0x11), key = bytes16(0x22);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  EXPECT_EQ(sessionId.size(), 32u);
  EXPECT_TRUE(cdm::ClearKeyFormats::isLowerHex(sessionId));

  // The message arrives inside generateRequest, on the caller's thread.
  std::vector<ModuleEvent> events = mListener.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "message");
  EXPECT_TRUE(events[0].flag) << "message type 0";
  EXPECT_EQ(events[0].thread, std::this_thread::get_id());
  // Parsing the request again must give back exactly the key ids that went into the header.
  EXPECT_EQ(cdm::ClearKeyFormats::parseLicenceRequest(events[0].payload),
            std::optional<std::vector<std::string>>({keyId}));
  EXPECT_NE(events[0].payload.find("\"type\":\"temporary\""), std::string::npos)
      << events[0].payload;

  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);
  events = mListener.events();
  // The licence adds one event to the request's, and its flag reports a newly usable key.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "keys");
  EXPECT_TRUE(events[1].flag);
  std::map<std::string, cdm::KeyStatus> statuses;
  ASSERT_EQ(module->getKeyStatuses(sessionId, &statuses), cdm::kSuccess);
  EXPECT_EQ(statuses, (std::map<std::string, cdm::KeyStatus>{{keyId, cdm::kUsable}}));

  const std::string clear = cdmtest::sampleBytes(1000);
  // An 8-byte IV and the same 8 bytes followed by a zero counter must give the same key stream, so
  // both rounds encrypt with the first 8 bytes. The 1000 bytes also end in a partial block: 62
  // blocks and 8 bytes.
  for (const std::string& iv :
       {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(8, '\0')}) {
    const auto [status, bytes] =
        ctrDecrypt(*module, keyId, iv, cdmtest::ctrEncrypt(key, iv.substr(0, 8), clear));
    EXPECT_EQ(status, cdm::kSuccess);
    EXPECT_EQ(bytes, clear);
  }
}

TEST_F(CdmModuleTest, RefusedLicencesAndUnknownKeysLeaveEverythingAlone) {
  auto module = makeModule();
  const std::string keyId = bytes16(0x11), key = bytes16(0x22);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  struct Case {
    const char* name;
    std::string licence;
  };
  // Each licence has one defect. "AAEC" is valid base64url but decodes to 3 bytes, too few for a
  // key; the negative expiration comes with a key that is otherwise good.
  const Case refused[] = {
      {"not json", "{keys"},
      {"no keys", "{\"keys\":[]}"},
      {"another key id", cdmtest::licenceFor({{bytes16(0x33), key}})},
      {"short key", "{\"keys\":[{\"kty\":\"oct\",\"kid\":\"" +
                        cdm::ClearKeyFormats::base64UrlEncode(keyId) + "\",\"k\":\"AAEC\"}]}"},
      {"negative expiration",
       "{\"keys\":[{\"kty\":\"oct\",\"kid\":\"" + cdm::ClearKeyFormats::base64UrlEncode(keyId) +
           "\",\"k\":\"" + cdm::ClearKeyFormats::base64UrlEncode(key) + "\"}],\"expiration\":-1}"},
  };
  // All of these go to one session, and the good licence afterwards still has to be accepted: a
  // refusal must not use up the request.
  for (const Case& each : refused) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(module->update(sessionId, each.licence), cdm::kLicenceRejected);
  }
  // The licence is good here, so the unknown session alone causes the failure.
  EXPECT_EQ(module->update("0123", cdmtest::licenceFor({{keyId, key}})), cdm::kSessionNotFound);
  EXPECT_EQ(mListener.events().size(), 1u) << "only the request; no key change";

  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);
  const std::string encrypted = cdmtest::ctrEncrypt(key, "ivivivIV", cdmtest::sampleBytes(64));
  const auto [status, bytes] = ctrDecrypt(*module, bytes16(0x44), "ivivivIV", encrypted);
  EXPECT_EQ(status, cdm::kKeyNotFound);
  // On failure the buffer must still hold the encrypted bytes, not a partly decrypted sample.
  EXPECT_EQ(bytes, encrypted);
  // The key is usable, but an IV of 5 bytes is refused.
  EXPECT_EQ(ctrDecrypt(*module, keyId, "short", encrypted).first, cdm::kInvalidArgument);

  ASSERT_EQ(module->close(sessionId), cdm::kSuccess);
  // Closing the session takes its keys away with it. A second close finds nothing, just like an
  // empty id.
  EXPECT_EQ(ctrDecrypt(*module, keyId, "ivivivIV", encrypted).first, cdm::kKeyNotFound);
  EXPECT_EQ(module->close(sessionId), cdm::kSessionNotFound);
  EXPECT_EQ(module->close(""), cdm::kSessionNotFound);
}

TEST_F(CdmModuleTest, PastItsExpirationAKeyFailsAndTheTimerAnnouncesItOnTheDrmPool) {
  auto module = makeModule();
  const std::string keyId = bytes16(0x11), key = bytes16(0x22);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  // The clock is set before the licence arrives, which leaves the key 50 ms of life.
  mClock.set(5'000'000);
  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}}, 5'000'050)),
            cdm::kSuccess);
  int64_t expiration = 0;
  ASSERT_EQ(module->getExpiration(sessionId, &expiration), cdm::kSuccess);
  EXPECT_EQ(expiration, 5'000'050);
  const std::string encrypted = cdmtest::ctrEncrypt(key, "12345678", cdmtest::sampleBytes(48));
  EXPECT_EQ(ctrDecrypt(*module, keyId, "12345678", encrypted).first, cdm::kSuccess);

  // Exactly the expiration time: the key is already expired at that millisecond, not one later.
  mClock.set(5'000'050);
  std::map<std::string, cdm::KeyStatus> statuses;
  ASSERT_EQ(module->getKeyStatuses(sessionId, &statuses), cdm::kSuccess);
  EXPECT_EQ(statuses[keyId], cdm::kExpired);
  const auto [status, bytes] = ctrDecrypt(*module, keyId, "12345678", encrypted);
  EXPECT_EQ(status, cdm::kKeyExpired);
  EXPECT_EQ(bytes, encrypted);

  // The third event follows the request's message and the licence's key change. It comes from the
  // pool, so the test has to wait for it.
  ASSERT_TRUE(mListener.waitForCount(3));
  const ModuleEvent expired = mListener.events()[2];
  EXPECT_EQ(expired.kind, "keys");
  EXPECT_EQ(expired.sessionId, sessionId);
  // The statuses changed, but no key became usable.
  EXPECT_FALSE(expired.flag);
  EXPECT_TRUE(expired.onDrmPool);
  // Lets the work queued on the pool finish first, so that a second announcement would show up in
  // the count.
  ASSERT_TRUE(test::drain(Dispatcher::kDRMThread));
  EXPECT_EQ(mListener.events().size(), 3u) << "announced once";
}

TEST_F(CdmModuleTest, ANewInstanceReloadsAPersistentSessionFromItsRecord) {
  const std::string keyId = bytes16(0x51), key = bytes16(0x52);
  std::string sessionId;
  {
    // The inner scope destroys the first module, so the stored record is all that the next one can
    // draw on.
    auto module = makeModule();
    sessionId = requestedSession(*module, cdm::kPersistentLicence, {keyId});
    EXPECT_NE(mListener.events()[0].payload.find("\"type\":\"persistent-license\""),
              std::string::npos);
    ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);
  }
  struct stat info {};
  ASSERT_EQ(::stat((mStorage.folder() / (sessionId + ".lic")).c_str(), &info), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto reloaded = makeModule();
  const std::string encrypted = cdmtest::ctrEncrypt(key, "abcdefgh", cdmtest::sampleBytes(100));
  // A new module does not pick up stored sessions by itself; their keys appear after load.
  EXPECT_EQ(ctrDecrypt(*reloaded, keyId, "abcdefgh", encrypted).first, cdm::kKeyNotFound);
  ASSERT_EQ(reloaded->load(sessionId), cdm::kSuccess);
  EXPECT_EQ(ctrDecrypt(*reloaded, keyId, "abcdefgh", encrypted).second, cdmtest::sampleBytes(100));
  EXPECT_EQ(reloaded->load(sessionId), cdm::kInvalidArgument) << "already open";

  std::string upper = sessionId;
  for (char& c : upper) c = char(toupper(c));
  // An id has to be 32 lowercase hex digits, the form createSession hands out. Since it also names
  // the record's file, paths, other files' names and ids of 31 or 33 characters are turned away as
  // invalid.
  for (const std::string& refused : {std::string("../cert"), std::string("cert.bin"), upper,
                                     sessionId + "/", std::string(""), sessionId.substr(1)}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(reloaded->load(refused), cdm::kInvalidArgument);
  }
  // This id is well formed but has no record, hence the different status.
  EXPECT_EQ(reloaded->load(std::string(32, 'b')), cdm::kSessionNotFound);
}

// The stored licence is sealed to this machine and certificate: the file
// carries no key in any encoding, and a record that does not open is no
// licence (dropped, so that it is fetched again), never a crash.
TEST_F(CdmModuleTest, AStoredLicenceIsSealedToThisMachineAndCertificate) {
  const std::string keyId = bytes16(0x61), key = bytes16(0x62);
  // An identity file of the test's own lets it play two machines without depending on the real
  // one.
  const std::string machine = (mFolder.path() / "machine-id").string();
  std::ofstream(machine) << "0123456789abcdef0123456789abcdef\n";
  cdm::ClearKeyModule::Options here;
  here.machineIdentityPath = machine;
  const std::string encrypted = cdmtest::ctrEncrypt(key, "abcdefgh", cdmtest::sampleBytes(64));

  // Stores a fresh persistent licence and returns its session id and record.
  auto store = [&] {
    // The module goes away when the lambda returns, so later loads start from the record alone.
    auto module = makeModule(here);
    const std::string sessionId = requestedSession(*module, cdm::kPersistentLicence, {keyId});
    EXPECT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);
    std::string record;
    EXPECT_TRUE(mStorage.read(sessionId + ".lic", &record));
    return std::make_pair(sessionId, record);
  };

  const auto [sessionId, record] = store();
  // Looks for the key as raw bytes, hex and both base64 forms.
  for (const std::string& form : {key, cdm::ClearKeyFormats::toHex(key), base64Encode(key),
                                  cdm::ClearKeyFormats::base64UrlEncode(key)}) {
    EXPECT_EQ(std::string::npos, record.find(form)) << "key bytes in the stored record";
  }
  // The untouched record opens under the same identity, so the failures below are not due to a
  // record that never worked.
  auto reloaded = makeModule(here);
  ASSERT_EQ(reloaded->load(sessionId), cdm::kSuccess);
  EXPECT_EQ(ctrDecrypt(*reloaded, keyId, "abcdefgh", encrypted).second, cdmtest::sampleBytes(64));

  cdm::ClearKeyModule::Options elsewhere;
  elsewhere.machineIdentityPath = (mFolder.path() / "other-machine-id").string();
  std::ofstream(elsewhere.machineIdentityPath) << "fedcba9876543210fedcba9876543210\n";
  // One changed bit in the middle, with the length unchanged.
  std::string flipped = record;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
  const struct {
    const char* what;
    std::string stored;
    cdm::ClearKeyModule::Options options;
  } cases[] = {
      {"another machine", record, elsewhere},
      {"a flipped bit", flipped, here},
      {"cut short", record.substr(0, record.size() - 3), here},
      {"only a header", record.substr(0, 20), here},
      {"stored unsealed", cdmtest::licenceFor({{keyId, key}}), here},
      {"empty", "", here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed load deletes the record, so each case stores a new session and then overwrites its
    // file.
    const auto stored = store();
    ASSERT_TRUE(mStorage.write(stored.first + ".lic", c.stored));
    auto module = makeModule(c.options);
    // A record that cannot be used is reported the same way as a missing one.
    EXPECT_EQ(module->load(stored.first), cdm::kSessionNotFound);
    EXPECT_FALSE(mStorage.exists(stored.first + ".lic")) << "an unusable record is dropped";
    EXPECT_EQ(ctrDecrypt(*module, keyId, "abcdefgh", encrypted).first, cdm::kKeyNotFound);
  }

  // A new certificate makes the old records unusable as well.
  const auto stored = store();
  // Replaced after the record was stored; the machine identity stays the same, so the certificate
  // is the one thing that differs.
  ASSERT_TRUE(
      mStorage.write("cert.bin", cdm::ClearKeyFormats::makeCertificate(std::string(32, 'b'))));
  EXPECT_EQ(makeModule(here)->load(stored.first), cdm::kSessionNotFound);
}

TEST_F(CdmModuleTest, ASubSessionUnwrapsItsContentKeyUnderTheEntitlementKey) {
  auto module = makeModule();
  const std::string entitlementKeyId = bytes16(0xe1), entitlementKey = bytes16(0xe2);
  const std::string contentKeyId = bytes16(0xc1), contentKey = bytes16(0xc2);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {entitlementKeyId});
  // Wrapping adds 8 bytes to the 16-byte content key, which gives the 24 checked below.
  const std::string wrapped = *cdm::CencCipher::wrapKey(entitlementKey, contentKey);
  ASSERT_EQ(wrapped.size(), 24u);
  // The entry names the content key, the entitlement key that opens it, and the wrapped bytes. The
  // licence itself never mentions the content key.
  const std::string subHeader = cdm::PsshBox::make(
      {contentKeyId}, cdm::PsshBox::makeEntries({{contentKeyId, entitlementKeyId, wrapped}}));

  EXPECT_EQ(module->loadSubSession(sessionId, cdm::kPsshBox, subHeader), cdm::kKeyNotFound)
      << "no licence yet";
  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{entitlementKeyId, entitlementKey}})),
            cdm::kSuccess);
  // One flipped bit must be noticed when unwrapping; otherwise the session would hold a wrong
  // content key and decrypt to noise.
  std::string damaged = wrapped;
  damaged[3] ^= 1;
  struct Case {
    const char* name;
    std::string header;
    cdm::Status status;
  };
  // The three parts of an entry come to 16 + 16 + 24 = 56 bytes, so 55 is one short. A missing
  // entitlement key is reported as kKeyNotFound, unusable data as kInvalidInitData. The good
  // header comes last and shows that the failures left the session usable.
  const Case cases[] = {
      {"no entries", cdm::PsshBox::make({contentKeyId}), cdm::kInvalidInitData},
      {"cut entry", cdm::PsshBox::make({contentKeyId}, std::string(55, 'x')),
       cdm::kInvalidInitData},
      {"other entitlement key",
       cdm::PsshBox::make({contentKeyId},
                          cdm::PsshBox::makeEntries({{contentKeyId, bytes16(0xee), wrapped}})),
       cdm::kKeyNotFound},
      {"damaged wrap",
       cdm::PsshBox::make({contentKeyId},
                          cdm::PsshBox::makeEntries({{contentKeyId, entitlementKeyId, damaged}})),
       cdm::kInvalidInitData},
      {"not a box", "pssh", cdm::kInvalidInitData},
      {"the entry", subHeader, cdm::kSuccess},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(module->loadSubSession(sessionId, cdm::kPsshBox, each.header), each.status);
  }
  const std::string clear = cdmtest::sampleBytes(333);
  EXPECT_EQ(ctrDecrypt(*module, contentKeyId, "subkeyiv",
                       cdmtest::ctrEncrypt(contentKey, "subkeyiv", clear)),
            std::make_pair(cdm::kSuccess, clear));
  std::map<std::string, cdm::KeyStatus> statuses;
  ASSERT_EQ(module->getKeyStatuses(sessionId, &statuses), cdm::kSuccess);
  // The unwrapped content key joins the entitlement key in the parent session's list.
  EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(CdmModuleTest, WithoutACertificateTheDeviceIsProvisionedBeforeItsLicenceRequest) {
  // A certificate that does not parse counts as none, so the request produces a provisioning
  // message instead of a licence request.
  ASSERT_TRUE(mStorage.write("cert.bin", "not a certificate"));
  auto module = makeModule();
  const std::string keyId = bytes16(0x61);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  std::vector<ModuleEvent> events = mListener.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "individualization");
  EXPECT_TRUE(cdm::ClearKeyFormats::base64UrlDecode(events[0].payload).has_value())
      << events[0].payload;

  EXPECT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, bytes16(1)}})),
            cdm::kNeedsProvisioning)
      << "no licence was asked for yet";
  // The certificate goes through the same update call and the same session as a licence would.
  ASSERT_EQ(module->update(sessionId, cdmtest::validCertificate()), cdm::kSuccess);
  std::string stored;
  ASSERT_TRUE(mStorage.read("cert.bin", &stored));
  EXPECT_EQ(stored, cdmtest::validCertificate());
  events = mListener.events();
  // The module kept the key ids from the first generateRequest: accepting the certificate sends
  // the licence request without a second call.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "message");
  EXPECT_EQ(cdm::ClearKeyFormats::parseLicenceRequest(events[1].payload),
            std::optional<std::vector<std::string>>({keyId}));
}

TEST_F(CdmModuleTest, TheForeignThreadOptionCallsTheListenerFromAnotherThread) {
  cdm::ClearKeyModule::Options options;
  options.callListenerFromForeignThread = true;
  auto module = makeModule(options);
  const std::string keyId = bytes16(0x71);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, bytes16(0x72)}})),
            cdm::kSuccess);
  const std::vector<ModuleEvent> events = mListener.events();
  // Another thread makes the calls, yet the module waits for them, so both events can be read
  // without waitForCount.
  ASSERT_EQ(events.size(), 2u) << "both delivered before the calls returned";
  for (const ModuleEvent& event : events) EXPECT_NE(event.thread, std::this_thread::get_id());
}

TEST_F(CdmModuleTest, MalformedRequestsAreRefused) {
  auto module = makeModule();
  std::string sessionId;
  EXPECT_EQ(module->createSession(cdm::SessionType(7), &sessionId), cdm::kInvalidArgument);
  EXPECT_EQ(module->createSession(cdm::kTemporary, nullptr), cdm::kInvalidArgument);
  // A valid session, so that the failures in the loop come from the headers.
  ASSERT_EQ(module->createSession(cdm::kTemporary, &sessionId), cdm::kSuccess);
  std::string otherSystem = cdm::PsshBox::make({bytes16(1)});
  // Byte 12 is the first of the system id, after size, type, version and flags.
  otherSystem[12] ^= 0xff;
  std::string versionZero = cdm::PsshBox::make({bytes16(1)});
  // Version 0 of the box has no list of key ids.
  versionZero[8] = 0;
  // The last two are a box that lists no key ids and a good box followed by one stray byte.
  for (const std::string& header : {std::string(), otherSystem, versionZero, cdm::PsshBox::make({}),
                                    cdm::PsshBox::make({bytes16(1)}) + "x"}) {
    EXPECT_EQ(module->generateRequest(sessionId, cdm::kPsshBox, header), cdm::kInvalidInitData);
  }
  EXPECT_EQ(module->generateRequest("feed", cdm::kPsshBox, cdm::PsshBox::make({bytes16(1)})),
            cdm::kSessionNotFound);
  // A refused request must not reach the listener either.
  EXPECT_TRUE(mListener.events().empty());
}

TEST_F(CdmModuleTest, CencSubsamplesShareOneKeyStreamAndMustCoverTheSample) {
  auto module = makeModule();
  const std::string keyId = bytes16(0x81), key = bytes16(0x82);
  const std::string sessionId = requestedSession(*module, cdm::kTemporary, {keyId});
  ASSERT_EQ(module->update(sessionId, cdmtest::licenceFor({{keyId, key}})), cdm::kSuccess);

  const std::string clear = cdmtest::sampleBytes(165);
  // Pairs of clear and protected lengths: 5 + 100 + 10 + 50 = 165, so the protected ranges start
  // at 5 and 115.
  const cdm::Subsample layout[] = {{5, 100}, {10, 50}};
  // The protected ranges, one after the other, form one CTR stream.
  const std::string stream =
      cdmtest::ctrEncrypt(key, "subsampl", clear.substr(5, 100) + clear.substr(115, 50));
  std::string sample = clear;
  // The first range uses 6 blocks of key stream and 4 bytes of the seventh. The second has to go
  // on from that point inside the block, not from a new one.
  sample.replace(5, 100, stream.substr(0, 100));
  sample.replace(115, 50, stream.substr(100));
  const std::string encrypted = sample;

  cdm::InputBuffer input;
  input.keyId = reinterpret_cast<const uint8_t*>(keyId.data());
  input.keyIdLength = 16;
  input.iv = reinterpret_cast<const uint8_t*>("subsampl");
  input.ivLength = 8;
  // Input and output both point into sample, so decryption happens in place.
  input.data = reinterpret_cast<const uint8_t*>(sample.data());
  input.dataLength = uint32_t(sample.size());
  input.subsamples = layout;
  input.subsampleCount = 2;
  const cdm::OutputBuffer output{reinterpret_cast<uint8_t*>(sample.data()),
                                 uint32_t(sample.size())};
  ASSERT_EQ(module->decrypt(input, output), cdm::kSuccess);
  EXPECT_EQ(sample, clear);

  // The pointers in input and output still refer to sample, so the encrypted bytes are put back
  // into that same string at the same length.
  sample = encrypted;
  input.subsampleCount = 1;  // 105 of 165 bytes
  EXPECT_EQ(module->decrypt(input, output), cdm::kInvalidArgument);
  // The layout is refused before anything is written, including the range that it does describe.
  EXPECT_EQ(sample, encrypted);
}

}  // namespace
}  // namespace plenkor
