/*
 * Carries one track's key loading through a chain of callbacks. Registration with the entitlement
 * session leads, once that session has its keys, to loadUnder, and the outcome of that load ends
 * at mKeyNotifier; setEntitlementSession skips the registration and loads straight away. The state
 * shared between threads is copied out under mStateMutex, and the calls into the entitlement
 * session are made after the lock is released. Every callback carries the id of the session it
 * belongs to, and isCurrent drops it once the sub-session has moved on.
 */
#include "drm/WidevineEntitlementSubSession.h"

#include "core/Log.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineEntitlementSession.h"

#include <utility>

namespace plenkor {

WidevineEntitlementSubSession::WidevineEntitlementSubSession(
    const std::string& id, const URI& uri, FailureCallback onFailure,
    std::shared_ptr<WidevineEntitlementSession> entitlementSession)
    : DRMSession(id, uri, std::move(onFailure)),
      mEntitlementSession(std::move(entitlementSession)) {}

WidevineEntitlementSubSession::~WidevineEntitlementSubSession() = default;

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSubSession::getEntitlementSession()
    const {
  MutexLock lock(mStateMutex);
  return mEntitlementSession;
}

bool WidevineEntitlementSubSession::decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                                            uint32_t length) {
  return decryptSample(SampleScheme(), iv, ivLength, data, length);
}

bool WidevineEntitlementSubSession::decryptSample(const SampleScheme& scheme, const uint8_t* iv,
                                                  uint8_t ivLength, uint8_t* data,
                                                  uint32_t length) {
  // The copied pointer keeps the session alive for the whole decrypt, even if another thread
  // replaces mEntitlementSession meanwhile, and the lock is not held while the module works.
  // Session and key id are read together. Before the first update there is no key id, so the
  // result is false.
  std::shared_ptr<WidevineEntitlementSession> session;
  std::optional<KeyIdBytes> keyId;
  {
    MutexLock lock(mStateMutex);
    session = mEntitlementSession;
    keyId = mKeyIdBytes;
  }
  return session && keyId && session->decrypt(iv, ivLength, data, length, *keyId, scheme);
}

// Without a session there is nothing to expire, and the answer is false.
bool WidevineEntitlementSubSession::isExpired() {
  std::shared_ptr<WidevineEntitlementSession> session = getEntitlementSession();
  return session && session->isExpired();
}

void WidevineEntitlementSubSession::update(const PSSH& pssh, const std::string& keyId) {
  std::shared_ptr<WidevineEntitlementSession> session;
  {
    MutexLock lock(mStateMutex);
    mPssh = pssh;
    mKeyId = keyId;
    // Parsed here so that decryptSample need not do it for every sample. Should the result be
    // empty, decryptSample returns false, yet the load below still goes ahead, since it uses only
    // the header.
    mKeyIdBytes = parseKeyId(keyId);
    session = mEntitlementSession;
  }
  if (session) listenForKeys(session);
}

void WidevineEntitlementSubSession::waitUnder(
    const std::shared_ptr<WidevineEntitlementSession>& session) {
  {
    // Session and flag change under one lock, and before listenForKeys, which reads the flag to
    // decide how to register. The session must not be null: the log line below already
    // dereferences it.
    MutexLock lock(mStateMutex);
    mEntitlementSession = session;
    mWaitsForReplacement = true;
  }
  ENGINE_LOG(info) << "Entitlement subsession: " << mId << " for track: " << mUri
                   << " now waits for entitlement session: " << session->getDrmSessionId();
  listenForKeys(session);
}

// Has to come before update: listenForKeys reads the flag once, when it registers, so setting it
// later would not change that registration.
void WidevineEntitlementSubSession::markUnderReplacement() {
  MutexLock lock(mStateMutex);
  mWaitsForReplacement = true;
}

void WidevineEntitlementSubSession::listenForKeys(
    const std::shared_ptr<WidevineEntitlementSession>& session) {
  // The test for the licence's keys and the registration are one step of the
  // licence's notifier, so keys that arrive meanwhile still start the load.
  const std::string entitlementSessionId = session->getDrmSessionId();
  // This object holds a reference to the session, so handlers kept there with a strong pointer
  // back would form a cycle that neither side could leave.
  const std::weak_ptr<WidevineEntitlementSubSession> self = weak_from_this();
  auto onKeys = makeWeakPtrThunk(self, &WidevineEntitlementSubSession::onEntitlementKeysAvailable);
  auto onError = makeWeakPtrThunk(self, &WidevineEntitlementSubSession::onEntitlementKeyError);
  // The session that replaced a stored licence is the last word on it: one
  // that failed before this sub-session listened (the track was slow to
  // come) must still fail the track, which would otherwise wait for ever.
  bool replacing = false;
  {
    // Copied in its own short scope because a handler that runs straight from the registration
    // below locks mStateMutex again through isCurrent.
    MutexLock lock(mStateMutex);
    replacing = mWaitsForReplacement;
  }
  session->addKeyListenerOrNotify(
      [onKeys, entitlementSessionId] { onKeys(entitlementSessionId); },
      [onError, entitlementSessionId](const Error& error) { onError(entitlementSessionId, error); },
      replacing);
}

void WidevineEntitlementSubSession::setEntitlementSession(
    const std::shared_ptr<WidevineEntitlementSession>& session) {
  {
    // From this assignment on, events registered under the previous session fail isCurrent. No
    // listener is added for the new session, because its keys are expected to be there already.
    MutexLock lock(mStateMutex);
    mEntitlementSession = session;
  }
  ENGINE_LOG(info) << "Updating entitlement subsession: " << mId << " for track: " << mUri;
  ENGINE_LOG(info) << "Entitlement subsession: " << mId
                   << " now using entitlement session: " << session->getDrmSessionId();
  loadUnder();
}

void WidevineEntitlementSubSession::loadUnder() {
  std::shared_ptr<WidevineEntitlementSession> session;
  PSSH pssh;
  {
    // Taken under one lock, so the header and the session belong to the same moment. Both are
    // local copies, which leaves the lock free for callbacks that arrive during the load.
    MutexLock lock(mStateMutex);
    session = mEntitlementSession;
    pssh = mPssh;
  }
  if (!session) return;
  const std::string entitlementSessionId = session->getDrmSessionId();
  ENGINE_LOG(info) << "Loading subsession: " << mId << " for track: " << mUri
                   << " under entitlement session: " << entitlementSessionId;
  const std::weak_ptr<WidevineEntitlementSubSession> self = weak_from_this();
  auto loaded = makeWeakPtrThunk(self, &WidevineEntitlementSubSession::onKeysLoaded);
  auto failed = makeWeakPtrThunk(self, &WidevineEntitlementSubSession::onKeysLoadFailed);
  // The answer may come before this returns: nothing is locked here.
  session->loadSubSession(
      pssh, [loaded, entitlementSessionId] { loaded(entitlementSessionId); },
      [failed, entitlementSessionId](const Error& error) { failed(entitlementSessionId, error); });
}

// Compares ids rather than pointers, so handlers need not keep an old session alive. A handler
// registered under session A that fires after a move to session B gets false, and its event is
// dropped.
bool WidevineEntitlementSubSession::isCurrent(const std::string& entitlementSessionId) const {
  std::shared_ptr<WidevineEntitlementSession> session = getEntitlementSession();
  return session && session->getDrmSessionId() == entitlementSessionId;
}

void WidevineEntitlementSubSession::onEntitlementKeysAvailable(
    const std::string& entitlementSessionId) {
  if (!isCurrent(entitlementSessionId)) return;
  ENGINE_LOG(info) << "Entitlemnt encryption keys available for entitlement subsession: " << mId;
  loadUnder();
}

void WidevineEntitlementSubSession::onEntitlementKeyError(const std::string& entitlementSessionId,
                                                          const Error& error) {
  if (!isCurrent(entitlementSessionId)) return;
  ENGINE_LOG(error) << "Entitlement decryption keys failed with error: " << error
                    << " for entitlement subsession: " << mId;
  bool replacing = false;
  {
    MutexLock lock(mStateMutex);
    replacing = mWaitsForReplacement;
  }
  // What the licence request met stays the cause the track fails with; for
  // a stored licence that could not be replaced, the licence is the cause.
  const bool named = error.isError() && error != Error::kDRMSessionNotInitialized && !replacing;
  // For example, a genuine request error passes through unchanged when no replacement is involved.
  // The same error under a replacement, or kDRMSessionNotInitialized in either case, reaches the
  // track as kDRMLicenseAcquisitionFailed.
  mKeyNotifier.notifyKeyError(named ? error : Error(Error::kDRMLicenseAcquisitionFailed));
}

void WidevineEntitlementSubSession::onKeysLoaded(const std::string& entitlementSessionId) {
  // A track hears of its keys once: later loads (after a renewal) are quiet.
  if (!isCurrent(entitlementSessionId) || mKeyNotifier.hasNotified()) {
    // Silence does not mean the keys go unused: after a renewal decryptSample already works
    // through the new session, whatever the notifier has reported.
    ENGINE_LOG(info) << "Decryption keys available for entitlement subsession: " << mId
                     << ", but not reporting";
    return;
  }
  ENGINE_LOG(info) << "Decryption keys available for entitlement subsession: " << mId;
  mKeyNotifier.notifyKeysAvailable();
}

// The detailed error goes to the log only; the track gets the same licence error for every cause.
// Unlike onKeysLoaded, this does not ask hasNotified first, so a failed reload after a renewal is
// passed to the notifier too.
void WidevineEntitlementSubSession::onKeysLoadFailed(const std::string& entitlementSessionId,
                                                     const Error& error) {
  if (!isCurrent(entitlementSessionId)) return;
  ENGINE_LOG(error) << "Decryption keys failed with error: " << error
                    << " for entitlement subsession: " << mId;
  mKeyNotifier.notifyKeyError(Error(Error::kDRMLicenseAcquisitionFailed));
}

}  // namespace plenkor
