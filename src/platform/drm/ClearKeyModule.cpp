/*
 * Runs clear-key sessions from request to decryption. A session asks for a licence, or first for a
 * certificate when none is stored; update takes either answer, and applyLicence installs the keys
 * that decrypt later searches across all open sessions. Entitlement keys can unwrap further
 * content keys through loadSubSession, and these follow the expiry of the session that holds them.
 * Session state is guarded by mMutex, while listener calls are prepared under it and made after
 * its release. Persistent licences are sealed to storage on update and opened again by load.
 */
#include "platform/drm/ClearKeyModule.h"

#include "platform/drm/PsshBox.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace plenkor {
namespace cdm {

namespace {

constexpr size_t kClearKeySessionIdBytes = 16;
constexpr size_t kClearKeyModuleKeySize = 16;

std::optional<std::string> clearKeyRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // RAND_bytes reports success only with 1; any other result yields no bytes, so a failed
  // generator cannot produce a predictable id.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(count)) != 1)
    return std::nullopt;
  return bytes;
}

// The seal binds this name into the record, so load and applyLicence must build it the same way.
std::string clearKeyLicenceRecordName(const std::string& sessionId) { return sessionId + ".lic"; }

// Matches what createSession hands out: 16 random bytes as 32 lower-case hex digits. Path
// separators and dots are thereby excluded from record names.
bool isClearKeySessionId(const std::string& text) {
  return text.size() == 2 * kClearKeySessionIdBytes && ClearKeyFormats::isLowerHex(text);
}

}  // namespace

const char ClearKeyModule::kCertificateName[] = "cert.bin";

ClearKeyModule::ClearKeyModule(IEventListener* listener, IStorage* storage, IClock* clock,
                               ITimer* timer, ClientInfo clientInfo, Options options)
    : mListener(listener),
      mStorage(storage),
      mClock(clock),
      mTimer(timer),
      mClientInfo(std::move(clientInfo)),
      mOptions(options) {}

ClearKeyModule::~ClearKeyModule() {
  // Timeouts are registered with a pointer to this object, so they are withdrawn before it goes
  // away.
  if (mTimer != nullptr) mTimer->cancel(this);
}

Status ClearKeyModule::createSession(SessionType type, std::string* sessionId) {
  if (sessionId == nullptr || (type != kTemporary && type != kPersistentLicence)) {
    return kInvalidArgument;
  }
  std::optional<std::string> bytes = clearKeyRandomBytes(kClearKeySessionIdBytes);
  if (!bytes) return kStorageError;
  MutexLock lock(mMutex);
  const std::string id = ClearKeyFormats::toHex(*bytes);
  Session& session = mSessions[id];
  session.type = type;
  // Tags count up and are not reissued when a session closes, so a late timeout cannot be taken
  // for one of a newer session.
  session.timerTag = mNextTimerTag++;
  *sessionId = id;
  return kSuccess;
}

Status ClearKeyModule::generateRequest(const std::string& sessionId, InitDataType type,
                                       const std::string& initData) {
  if (type != kPsshBox) return kInvalidArgument;
  PsshBox box;
  if (!PsshBox::parse(initData, &box) || box.keyIds().empty()) return kInvalidInitData;
  // Filled under the lock but run after it. A listener may call back into the module, and in the
  // foreign-thread mode callListener joins a thread that would wait for mMutex while this one held
  // it.
  std::function<void()> call;
  {
    MutexLock lock(mMutex);
    Session* session = findSession(sessionId);
    if (session == nullptr) return kSessionNotFound;
    // Kept for two later uses: update builds the postponed licence request from these ids, and
    // applyLicence requires each of them in the licence.
    session->requestedKeyIds = box.keyIds();
    if (!hasValidCertificate()) {
      std::optional<std::string> nonce = clearKeyRandomBytes(kClearKeySessionIdBytes);
      if (!nonce) return kStorageError;
      session->awaitingCertificate = true;
      const std::string request = ClearKeyFormats::makeProvisioningRequest(
          mClientInfo.deviceType, ClearKeyFormats::toHex(*nonce));
      // The captures are copies, because the request text goes out of scope before the call runs.
      call = [this, sessionId, request] {
        mListener->onIndividualizationRequest(sessionId, request);
      };
    } else {
      const std::string request =
          ClearKeyFormats::makeLicenceRequest(box.keyIds(), session->type == kPersistentLicence);
      call = [this, sessionId, request] {
        mListener->onCdmMessage(sessionId, kLicenceRequest, request);
      };
    }
  }
  callListener(call);
  return kSuccess;
}

Status ClearKeyModule::load(const std::string& sessionId) {
  // The id names a file: anything but our own ids is refused.
  if (!isClearKeySessionId(sessionId)) return kInvalidArgument;
  const std::string name = clearKeyLicenceRecordName(sessionId);
  std::string record;
  if (!mStorage->exists(name) || !mStorage->read(name, &record)) return kSessionNotFound;
  // A record that does not open here (damaged, copied from another machine,
  // sealed with another certificate, or stored unsealed) is no licence of
  // this device: it is dropped, and the licence is fetched again.
  const std::optional<std::string> text = licenceSeal().unseal(name, record);
  if (!text) {
    mStorage->remove(name);
    return kSessionNotFound;
  }
  std::optional<ClearKeyLicence> licence = ClearKeyFormats::parseLicence(*text);
  if (!licence) return kLicenceRejected;
  MutexLock lock(mMutex);
  // A session that is already open keeps its state; loading does not replace it.
  if (mSessions.count(sessionId) != 0) return kInvalidArgument;
  Session& session = mSessions[sessionId];
  session.type = kPersistentLicence;
  session.timerTag = mNextTimerTag++;
  session.licensed = true;
  // requestedKeyIds stays empty for a loaded session, so a later update is not held to particular
  // key ids.
  session.keys = licence->keys;
  session.expirationMs = licence->expirationMs;
  // No listener call is made here. A stored licence that has already expired still loads, and its
  // timer is set with a delay of zero.
  armExpiryTimer(session);
  return kSuccess;
}

// The response's form decides its meaning: text that passes isCertificate is stored for the whole
// device, anything else is treated as a licence for this session.
Status ClearKeyModule::update(const std::string& sessionId, const std::string& response) {
  std::function<void()> call;
  {
    MutexLock lock(mMutex);
    Session* session = findSession(sessionId);
    if (session == nullptr) return kSessionNotFound;
    if (ClearKeyFormats::isCertificate(response)) {
      // Storing comes before the flag is cleared, so after a failed write the session still waits
      // and the certificate can be delivered again.
      if (!mStorage->write(kCertificateName, response)) return kStorageError;
      // A session that was not waiting only stores the certificate; `call` stays empty and the
      // listener hears nothing.
      if (session->awaitingCertificate) {
        session->awaitingCertificate = false;
        const std::string request = ClearKeyFormats::makeLicenceRequest(
            session->requestedKeyIds, session->type == kPersistentLicence);
        call = [this, sessionId, request] {
          mListener->onCdmMessage(sessionId, kLicenceRequest, request);
        };
      }
    } else {
      // No licence was asked for yet: the request waits for the certificate.
      if (session->awaitingCertificate) return kNeedsProvisioning;
      std::optional<ClearKeyLicence> licence = ClearKeyFormats::parseLicence(response);
      if (!licence) return kLicenceRejected;
      const Status status = applyLicence(sessionId, *session, *licence);
      if (status != kSuccess) return status;
      call = [this, sessionId] { mListener->onKeyStatusesChange(sessionId, true); };
    }
  }
  if (call) callListener(call);
  return kSuccess;
}

// Everything that can fail comes before the first change to the session, so a rejected licence or
// a failed write leaves the previous keys and expiry in use.
Status ClearKeyModule::applyLicence(const std::string& sessionId, Session& session,
                                    const ClearKeyLicence& licence) {
  // Extra keys are allowed, missing ones are not: with A and B requested, a licence for A, B and C
  // passes and one for A alone is rejected.
  for (const std::string& keyId : session.requestedKeyIds) {
    if (licence.keys.count(keyId) == 0) return kLicenceRejected;
  }
  if (session.type == kPersistentLicence) {
    const std::string name = clearKeyLicenceRecordName(sessionId);
    const std::optional<std::string> sealed =
        licenceSeal().seal(name, ClearKeyFormats::makeLicence(licence));
    // What is stored is the licence rewritten by makeLicence, not the service's own text, so
    // unknown members of the response are lost.
    if (!sealed || !mStorage->write(name, *sealed)) return kStorageError;
  }
  session.licensed = true;
  // A renewal must be able to announce its own expiry after the old one was announced.
  session.expiryAnnounced = false;
  session.keys = licence.keys;
  // These were unwrapped with keys of the licence being replaced; sub-sessions have to be loaded
  // again.
  session.contentKeys.clear();
  session.expirationMs = licence.expirationMs;
  armExpiryTimer(session);
  return kSuccess;
}

Status ClearKeyModule::loadSubSession(const std::string& entitlementSessionId, InitDataType type,
                                      const std::string& initData) {
  if (type != kPsshBox) return kInvalidArgument;
  PsshBox box;
  std::vector<WrappedKeyEntry> entries;
  if (!PsshBox::parse(initData, &box) || !box.entries(&entries)) return kInvalidInitData;
  MutexLock lock(mMutex);
  Session* session = findSession(entitlementSessionId);
  if (session == nullptr) return kSessionNotFound;
  if (!session->licensed) return kKeyNotFound;
  if (isExpired(*session)) return kKeyExpired;
  // Keys are collected aside first, so that a failed unwrap halfway leaves the session's content
  // keys untouched.
  std::map<std::string, std::string> unwrapped;
  for (const WrappedKeyEntry& entry : entries) {
    auto entitlementKey = session->keys.find(entry.entitlementKeyId);
    // Entries for entitlements this session does not hold are skipped; only when none matches does
    // the call fail with kKeyNotFound.
    if (entitlementKey == session->keys.end()) continue;
    std::optional<std::string> key =
        CencCipher::unwrapKey(entitlementKey->second, entry.wrappedKey);
    if (!key) return kInvalidInitData;
    unwrapped[entry.contentKeyId] = *key;
  }
  if (unwrapped.empty()) return kKeyNotFound;
  for (auto& [keyId, key] : unwrapped) session->contentKeys[keyId] = key;
  return kSuccess;
}

Status ClearKeyModule::getExpiration(const std::string& sessionId, int64_t* expirationMs) {
  if (expirationMs == nullptr) return kInvalidArgument;
  MutexLock lock(mMutex);
  Session* session = findSession(sessionId);
  if (session == nullptr) return kSessionNotFound;
  *expirationMs = session->expirationMs;
  return kSuccess;
}

Status ClearKeyModule::getKeyStatuses(const std::string& sessionId,
                                      std::map<std::string, KeyStatus>* statuses) {
  if (statuses == nullptr) return kInvalidArgument;
  MutexLock lock(mMutex);
  Session* session = findSession(sessionId);
  if (session == nullptr) return kSessionNotFound;
  const KeyStatus status = isExpired(*session) ? kExpired : kUsable;
  statuses->clear();
  // Both sets share one expiry, so each key gets the same status; an id present in both appears
  // once.
  for (const auto& keys : {&session->keys, &session->contentKeys}) {
    for (const auto& entry : *keys) (*statuses)[entry.first] = status;
  }
  return kSuccess;
}

Status ClearKeyModule::close(const std::string& sessionId) {
  MutexLock lock(mMutex);
  // Only the open session is dropped. Its stored licence stays for a later load, and a pending
  // timeout finds no matching tag.
  return mSessions.erase(sessionId) == 0 ? kSessionNotFound : kSuccess;
}

Status ClearKeyModule::decrypt(const InputBuffer& input, const OutputBuffer& output) {
  // An eight-byte IV is accepted for counter mode only; other schemes need all 16 bytes.
  if (input.keyId == nullptr || input.keyIdLength != kClearKeyModuleKeySize ||
      input.iv == nullptr || (input.ivLength != 8 && input.ivLength != 16) ||
      (input.ivLength == 8 && input.scheme != EncryptionScheme::kAesCtr) ||
      (input.data == nullptr && input.dataLength != 0) || output.dataLength != input.dataLength ||
      (output.data == nullptr && output.dataLength != 0) ||
      (input.subsampleCount != 0 && input.subsamples == nullptr)) {
    return kInvalidArgument;
  }
  uint64_t covered = 0;
  for (uint32_t i = 0; i < input.subsampleCount; ++i) {
    // Summed in 64 bits so that large subsample sizes cannot wrap round to a total equal to
    // dataLength.
    covered += uint64_t(input.subsamples[i].clearBytes) + input.subsamples[i].protectedBytes;
  }
  if (input.subsampleCount != 0 && covered != input.dataLength) return kInvalidArgument;
  // A short IV fills the first eight bytes and leaves the rest zero, which starts the block
  // counter at 0.
  uint8_t iv[16] = {};
  std::memcpy(iv, input.iv, input.ivLength);

  MutexLock lock(mMutex);
  const std::string& keyId =
      mDecryptKeyId.assign(reinterpret_cast<const char*>(input.keyId), kClearKeyModuleKeySize);
  const std::string* key = nullptr;
  bool expired = false;
  for (const auto& [id, session] : mSessions) {
    for (const auto& keys : {&session.keys, &session.contentKeys}) {
      auto found = keys->find(keyId);
      // The first live match wins, and an expired one is held only until a later match replaces
      // it. If session A has the key but is expired and B is live, A is taken first, then B, and
      // decryption goes ahead. `key` points into mSessions, so the lock must be held until the
      // cipher is done.
      if (found != keys->end() && (key == nullptr || expired)) {
        key = &found->second;
        expired = isExpired(session);
      }
    }
  }
  if (key == nullptr) return kKeyNotFound;
  if (expired) return kKeyExpired;
  // Tested after the key lookup, so an empty sample still reports a missing or expired key.
  if (input.dataLength == 0) return kSuccess;
  // Input and output may overlap, hence memmove; identical buffers need no copy.
  if (output.data != input.data) std::memmove(output.data, input.data, input.dataLength);
  return mCipher.decrypt(*key, iv, input, output.data) ? kSuccess : kDecryptFailed;
}

void ClearKeyModule::onTimerExpired(void* context) {
  const uintptr_t tag = reinterpret_cast<uintptr_t>(context);
  std::string expiredSessionId;
  {
    MutexLock lock(mMutex);
    auto found = std::find_if(mSessions.begin(), mSessions.end(),
                              [tag](const auto& entry) { return entry.second.timerTag == tag; });
    if (found == mSessions.end()) return;
    Session& session = found->second;
    // A renewal may have removed the expiry, and several timeouts can be pending for one session
    // because each licence arms another; those that come too late end here.
    if (session.expirationMs == 0 || session.expiryAnnounced) return;
    // The timeout may belong to a licence since renewed. With expiry moved from 10000 to 60000,
    // the one firing at 10000 finds the session live and sets a new delay of 50000.
    if (!isExpired(session)) {
      armExpiryTimer(session);
      return;
    }
    // Set under the lock before the call, so a second timeout does not announce the same expiry
    // again.
    session.expiryAnnounced = true;
    expiredSessionId = found->first;
  }
  callListener(
      [this, expiredSessionId] { mListener->onKeyStatusesChange(expiredSessionId, false); });
}

bool ClearKeyModule::isExpired(const Session& session) const {
  // The expiry instant itself counts as expired: with expirationMs 5000, a clock at 5000 already
  // refuses the key.
  return session.expirationMs != 0 && mClock->now() >= session.expirationMs;
}

void ClearKeyModule::armExpiryTimer(Session& session) {
  if (session.expirationMs == 0 || mTimer == nullptr) return;
  const int64_t delay = std::max<int64_t>(0, session.expirationMs - mClock->now());
  // The context carries the tag rather than a pointer to the session, which may have been erased
  // by the time the timeout fires.
  mTimer->setTimeout(delay, this, reinterpret_cast<void*>(session.timerTag));
}

// Built anew for each use from the certificate then in storage. Once a different certificate is
// stored, records sealed under the earlier one no longer open.
LicenceSeal ClearKeyModule::licenceSeal() {
  std::string certificate;
  if (!mStorage->exists(kCertificateName) || !mStorage->read(kCertificateName, &certificate))
    certificate.clear();
  return LicenceSeal(LicenceSeal::readMachineIdentity(mOptions.machineIdentityPath), certificate);
}

bool ClearKeyModule::hasValidCertificate() {
  std::string record;
  return mStorage->exists(kCertificateName) && mStorage->read(kCertificateName, &record) &&
         ClearKeyFormats::isCertificate(record);
}

// The pointer leads into mSessions and holds only until that entry is erased, so it must not
// outlive the lock.
ClearKeyModule::Session* ClearKeyModule::findSession(const std::string& sessionId) {
  auto found = mSessions.find(sessionId);
  return found == mSessions.end() ? nullptr : &found->second;
}

void ClearKeyModule::callListener(const std::function<void()>& call) {
  if (mListener == nullptr) return;
  if (!mOptions.callListenerFromForeignThread) {
    call();
    return;
  }
  std::thread caller(call);
  // Joining makes both modes alike to callers: the listener has returned before callListener does.
  caller.join();
}

}  // namespace cdm
}  // namespace plenkor
