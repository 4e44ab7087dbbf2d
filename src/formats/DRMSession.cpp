/*
 * Keeps the key listeners and the latest key outcome of a DRM session under one mutex, and posts
 * callbacks to the DRM pool instead of calling them. Registration and notification take the same
 * lock, so a late listener either finds the outcome recorded or is already in the list when it is
 * reported. The base session adds listeners through its notifier and sends cenc samples to the
 * subclass's decrypt.
 */
#include "formats/DRMSession.h"

#include "core/Dispatcher.h"
#include "core/Log.h"

namespace plenkor {

void DRMKeyNotifier::addListener(KeysAvailableCallback onKeys, KeyErrorCallback onError) {
  MutexLock lock(mMutex);
  mListeners.emplace_back(std::move(onKeys), std::move(onError));
}

bool DRMKeyNotifier::addListenerOrNotify(KeysAvailableCallback onKeys, KeyErrorCallback onError,
                                         bool hearEarlierError) {
  MutexLock lock(mMutex);
  if (mHasKeys) {
    // The pair is not stored in this case, so it hears no later key or error event.
    Dispatcher::post(Dispatcher::kDRMThread, std::move(onKeys));
    return true;
  }
  // The pair is still registered after the error is posted, so keys that arrive later reach it.
  // The lambda copies onError because the original is moved into the list below.
  if (hearEarlierError && mErrorSinceKeys.isError()) {
    Dispatcher::post(Dispatcher::kDRMThread,
                     [onError, error = mErrorSinceKeys] { onError(error); });
  }
  mListeners.emplace_back(std::move(onKeys), std::move(onError));
  return false;
}

void DRMKeyNotifier::addListenerHearingEarlierError(KeysAvailableCallback onKeys,
                                                    KeyErrorCallback onError) {
  MutexLock lock(mMutex);
  // Keys already present are not announced here: such a listener has to ask hasKeys itself.
  if (mErrorSinceKeys.isError()) {
    Dispatcher::post(Dispatcher::kDRMThread,
                     [onError, error = mErrorSinceKeys] { onError(error); });
  }
  mListeners.emplace_back(std::move(onKeys), std::move(onError));
}

void DRMKeyNotifier::notifyKeysAvailable() {
  MutexLock lock(mMutex);
  mHasKeys = true;
  mNotified = true;
  mErrorSinceKeys = Error(Error::kNoError);
  // Listeners stay in the list, so a second report posts to them again and callbacks must bear
  // repeats.
  for (const auto& listener : mListeners) {
    Dispatcher::post(Dispatcher::kDRMThread, listener.first);
  }
}

// mHasKeys stays true after an error, so addListenerOrNotify goes on answering with onKeys.
void DRMKeyNotifier::notifyKeyError(const Error& error) {
  MutexLock lock(mMutex);
  mNotified = true;
  // An error without a code still ends a late consumer's wait.
  mErrorSinceKeys = error.isError() ? error : Error(Error::kDRMLicenseAcquisitionFailed);
  for (const auto& listener : mListeners) {
    Dispatcher::post(Dispatcher::kDRMThread,
                     [onError = listener.second, error] { onError(error); });
  }
}

DRMSession::DRMSession(std::string id, URI uri, FailureCallback onFailure)
    : mId(std::move(id)), mUri(std::move(uri)), mOnFailure(std::move(onFailure)) {}

void DRMSession::addKeyListener(DRMKeyNotifier::KeysAvailableCallback onKeys,
                                DRMKeyNotifier::KeyErrorCallback onError) {
  // The session's licence request starts when the session is made, before
  // the track's loaders exist: a licence failure may already be told.
  mKeyNotifier.addListenerHearingEarlierError(std::move(onKeys), std::move(onError));
}

bool DRMSession::decryptSample(const SampleScheme& scheme, const uint8_t* iv, uint8_t ivLength,
                               uint8_t* data, uint32_t length) {
  if (scheme.kind == SampleScheme::kCenc) return decrypt(iv, ivLength, data, length);
  ENGINE_LOG(error) << "The drm session " << mId << " decrypts only the cenc scheme";
  return false;
}

ExpiredDRMSession::ExpiredDRMSession(URI uri, FailureCallback onFailure)
    : DRMSession("EXPIRED_SESSION", std::move(uri), std::move(onFailure)) {}

bool ExpiredDRMSession::decrypt(const uint8_t* /*iv*/, uint8_t /*ivLength*/, uint8_t* /*data*/,
                                uint32_t /*length*/) {
  return false;
}

}  // namespace plenkor
