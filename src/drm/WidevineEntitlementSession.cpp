#include "drm/WidevineEntitlementSession.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSubSession.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>
#include <utility>

namespace plenkor {

const char WidevineEntitlementSession::kEntitlementKeyId[] = "ENTITLEMENT_KEY_ID";

WidevineEntitlementSession::~WidevineEntitlementSession() {
  if (!mDrmSession) return;
  ENGINE_LOG(info) << "Destroying entitlement session with drm session id: " << getDrmSessionId()
                   << " and cdm session id: " << getCdmSessionId();
}

void WidevineEntitlementSession::create(const URI& uri, WidevineDRMSession::Type type,
                                        DRMSession::FailureCallback onFailure,
                                        const std::shared_ptr<WidevineCDM>& cdm) {
  if (!cdm) {
    ENGINE_LOG(error) << "Could not create an entitlement drm session due to null cdm";
    throw std::runtime_error("Could not create an entitlement drm session");
  }
  auto failure =
      makeWeakPtrThunk(weak_from_this(), &WidevineEntitlementSession::onDrmSessionFailure);
  mDrmSession = cdm->createDrmSession(TrackURI(uri.toString()), type,
                                      [failure, onFailure = std::move(onFailure)](
                                          const Error& error) { failure(onFailure, error); });
}

void WidevineEntitlementSession::initialize(const PSSH& pssh) {
  if (!mDrmSession) {
    ENGINE_LOG(error) << "Could not create an entitlement drm session due to null drm session";
    throw std::runtime_error("Could not create an entitlement drm session");
  }
  registerDrmSessionListeners();
  mDrmSession->initialize(pssh, kEntitlementKeyId);
}

void WidevineEntitlementSession::load(const std::string& cdmSessionId) {
  if (!mDrmSession) {
    ENGINE_LOG(error) << "Could not load an entitlement drm session due to null drm session";
    throw std::runtime_error("Could not load an entitlement drm session");
  }
  registerDrmSessionListeners();
  mDrmSession->load(cdmSessionId);
}

void WidevineEntitlementSession::registerDrmSessionListeners() {
  const std::weak_ptr<WidevineEntitlementSession> self = weak_from_this();
  mDrmSession->addKeyListener(
      makeWeakPtrThunk(self, &WidevineEntitlementSession::onDrmSessionKeysAvailable),
      makeWeakPtrThunk(self, &WidevineEntitlementSession::onDrmSessionKeyError));
}

void WidevineEntitlementSession::onDrmSessionFailure(const DRMSession::FailureCallback& onFailure,
                                                     const Error& error) {
  // The key listeners (waiting sub-sessions among them) first, then the maker.
  mNotifier.notifyKeyError(error);
  if (onFailure) onFailure(error);
}

void WidevineEntitlementSession::onDrmSessionKeysAvailable() { mNotifier.notifyKeysAvailable(); }

void WidevineEntitlementSession::onDrmSessionKeyError(const Error& error) {
  mNotifier.notifyKeyError(error);
}

void WidevineEntitlementSession::addKeyListener(DRMKeyNotifier::KeysAvailableCallback onKeys,
                                                DRMKeyNotifier::KeyErrorCallback onError) {
  mNotifier.addListener(std::move(onKeys), std::move(onError));
}

bool WidevineEntitlementSession::addKeyListenerOrNotify(
    DRMKeyNotifier::KeysAvailableCallback onKeys, DRMKeyNotifier::KeyErrorCallback onError,
    bool hearEarlierError) {
  return mNotifier.addListenerOrNotify(std::move(onKeys), std::move(onError), hearEarlierError);
}

std::shared_ptr<WidevineEntitlementSubSession> WidevineEntitlementSession::createSubSession(
    const URI& uri, DRMSession::FailureCallback onFailure) {
  const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
  ENGINE_LOG(info) << "Creating entitlment subsession for track: " << uri
                   << " with session_id: " << id
                   << " under entitlment session: " << getDrmSessionId();
  MutexReleasableLock lock(mSubSessionsMutex);
  // A licence that failed before the track's sub-session was made: it goes
  // under the session that replaced it, or it would wait for keys forever.
  if (const std::shared_ptr<WidevineEntitlementSession> replacement = mReplacement.lock()) {
    lock.unlock();
    std::shared_ptr<WidevineEntitlementSubSession> subSession =
        replacement->createSubSession(uri, std::move(onFailure));
    subSession->markUnderReplacement();
    return subSession;
  }
  auto subSession = std::make_shared<WidevineEntitlementSubSession>(id, uri, std::move(onFailure),
                                                                    shared_from_this());
  mSubSessions.push_back(subSession);
  return subSession;
}

void WidevineEntitlementSession::adoptSubSession(
    const std::shared_ptr<WidevineEntitlementSubSession>& subSession) {
  subSession->setEntitlementSession(shared_from_this());
  MutexLock lock(mSubSessionsMutex);
  mSubSessions.push_back(subSession);
}

void WidevineEntitlementSession::takeWaitingSubSessions(WidevineEntitlementSession& failed) {
  std::vector<std::weak_ptr<WidevineEntitlementSubSession>> waiting;
  {
    // One step with the failed session's list: a sub-session made there
    // after it comes here through createSubSession.
    MutexLock lock(failed.mSubSessionsMutex);
    failed.mReplacement = weak_from_this();
    waiting = failed.mSubSessions;
  }
  for (const auto& weakSubSession : waiting) {
    const std::shared_ptr<WidevineEntitlementSubSession> subSession = weakSubSession.lock();
    if (!subSession) continue;
    subSession->waitUnder(shared_from_this());
    MutexLock lock(mSubSessionsMutex);
    mSubSessions.push_back(subSession);
  }
}

std::vector<std::weak_ptr<WidevineEntitlementSubSession>>
WidevineEntitlementSession::getSubSessions() const {
  MutexLock lock(mSubSessionsMutex);
  return mSubSessions;
}

bool WidevineEntitlementSession::decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                                         uint32_t length, const KeyIdBytes& keyId,
                                         const SampleScheme& scheme) {
  return mDrmSession && mDrmSession->decryptWithKeyId(iv, ivLength, data, length, keyId, scheme);
}

bool WidevineEntitlementSession::hasKeys() const { return mDrmSession && mDrmSession->hasKeys(); }

bool WidevineEntitlementSession::isExpired() const {
  return mDrmSession && mDrmSession->isExpired();
}

std::string WidevineEntitlementSession::getDrmSessionId() const {
  return mDrmSession ? mDrmSession->getId() : std::string();
}

std::string WidevineEntitlementSession::getCdmSessionId() const {
  return mDrmSession ? mDrmSession->getCdmSessionId() : std::string();
}

boost::posix_time::ptime WidevineEntitlementSession::getExpiration() const {
  return mDrmSession ? mDrmSession->getExpiration() : boost::posix_time::ptime();
}

WidevineDRMSession::Type WidevineEntitlementSession::getType() const {
  return mDrmSession ? mDrmSession->getType() : WidevineDRMSession::kTemporary;
}

void WidevineEntitlementSession::loadSubSession(const PSSH& pssh,
                                                WidevineDRMSession::LoadedCallback onLoaded,
                                                WidevineDRMSession::ErrorCallback onError) {
  if (!mDrmSession) {
    // No licence to load under: the same answer as an unknown session, and
    // on the pool where the answer always comes.
    Dispatcher::post(Dispatcher::kDRMThread, [onError = std::move(onError)] {
      onError(Error(Error::kDRMLicenseAcquisitionFailed));
    });
    return;
  }
  mDrmSession->loadSubSession(pssh, std::move(onLoaded), std::move(onError));
}

}  // namespace plenkor
