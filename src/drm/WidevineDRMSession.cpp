/*
 * Carries one DRM session's requests to the adapter and keeps the results the adapter reports
 * back. Opening, loading and closing travel as tasks on the DRM sequence that know the session by
 * its id, while decrypt calls go straight to the adapter on the caller's thread. initialize has to
 * come before decrypt, since it reads the key id that decrypt uses. The module session id and the
 * expiry are shared between threads under one mutex; the licence retry count needs no lock because
 * it stays on the DRM sequence.
 */
#include "drm/WidevineDRMSession.h"

#include "config/SettingsKeys.h"
#include "core/Sequence.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSession.h"
#include "network/NetworkStatus.h"

namespace plenkor {

namespace {

// The settings are read once, when the session is constructed, so a later change reaches new
// sessions only.
ExponentialBackoff widevineLicenseBackoffFromSettings() {
  const uint8_t maxRetries = settings::kNetworkRetryPolicyPlaybackLicenseMaxRetries.get();
  const double maxTimeMs = settings::kNetworkRetryPolicyPlaybackLicenseMaxTimeMS.get();
  const int64_t retryIntervalMs = settings::kNetworkRetryPolicyPlaybackLicenseRetryIntervalMS.get();
  return ExponentialBackoff(retryIntervalMs, static_cast<int64_t>(maxTimeMs), maxRetries);
}

}  // namespace

WidevineDRMSession::WidevineDRMSession(const std::string& sessionId, const TrackURI& track,
                                       Type type, const FailureCallback& onInitFailure,
                                       const std::shared_ptr<WidevineCDM>& cdm)
    : DRMSession(sessionId, track.getURI(), onInitFailure),
      mLicenseBackoff(widevineLicenseBackoffFromSettings()),
      mType(type),
      mCdm(cdm) {}

WidevineDRMSession::~WidevineDRMSession() {
  // Posted, not dispatched: on the DRM sequence a dispatch would run closeDrmSession inside this
  // destructor, in the middle of whatever step dropped the last reference. The id is copied
  // because the members are gone by the time the task runs. If this session was the adapter's last
  // owner, the lock fails and the task does nothing.
  OnSequence<DrmSequence>::post([cdm = std::weak_ptr<WidevineCDM>(mCdm), sessionId = mId](
                                    const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
    if (const std::shared_ptr<WidevineCDM> alive = cdm.lock()) alive->closeDrmSession(sessionId);
  });
}

bool WidevineDRMSession::decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                                 uint32_t length) {
  return decryptSample(SampleScheme(), iv, ivLength, data, length);
}

bool WidevineDRMSession::decryptSample(const SampleScheme& scheme, const uint8_t* iv,
                                       uint8_t ivLength, uint8_t* data, uint32_t length) {
  // Without a readable key id, as before initialize or for an entitlement session, this returns
  // false and leaves the data untouched.
  return mKeyIdBytes && decryptWithKeyId(iv, ivLength, data, length, *mKeyIdBytes, scheme);
}

// The id is copied out under the lock, which is released before the module is asked, so a slow
// answer never blocks the setters.
bool WidevineDRMSession::isExpired() { return mCdm && mCdm->isSessionExpired(getCdmSessionId()); }

void WidevineDRMSession::initialize(const PSSH& pssh, const std::string& keyId) {
  mKeyId = keyId;
  // An entitlement session's own key id names no content key: it decrypts
  // nothing, so there is nothing to read (and no failure to log).
  mKeyIdBytes =
      keyId == WidevineEntitlementSession::kEntitlementKeyId ? std::nullopt : parseKeyId(keyId);
  mPssh = pssh;
  // The key id and the PSSH have to be stored before this point: on the DRM sequence the task runs
  // before dispatch returns, and the adapter can read the PSSH back through getPssh.
  OnSequence<DrmSequence>::dispatch([cdm = std::weak_ptr<WidevineCDM>(mCdm), sessionId = mId,
                                     pssh](const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
    if (const std::shared_ptr<WidevineCDM> alive = cdm.lock()) {
      alive->initializeDrmSession(sessionId, pssh);
    }
  });
}

void WidevineDRMSession::load(const std::string& cdmSessionId) {
  OnSequence<DrmSequence>::dispatch(
      [cdm = std::weak_ptr<WidevineCDM>(mCdm), sessionId = mId, cdmSessionId](const DrmTurn&)
          PLENKOR_REQUIRES(DrmSequence::current) {
            if (const std::shared_ptr<WidevineCDM> alive = cdm.lock()) {
              alive->loadSession(sessionId, cdmSessionId);
            }
          });
}

void WidevineDRMSession::loadSubSession(const PSSH& pssh, LoadedCallback onLoaded,
                                        ErrorCallback onError) {
  // Both callbacks are copied into the task, so what they capture lives at least until it has run.
  // If the adapter is gone by then, neither is called.
  OnSequence<DrmSequence>::dispatch(
      [cdm = std::weak_ptr<WidevineCDM>(mCdm), sessionId = mId, pssh, onLoaded,
       onError](const DrmTurn&) PLENKOR_REQUIRES(DrmSequence::current) {
        if (const std::shared_ptr<WidevineCDM> alive = cdm.lock()) {
          alive->loadSubSession(sessionId, pssh, onLoaded, onError);
        }
      });
}

// Reads the key id text on every call and ignores mKeyIdBytes, so a caller can decrypt with a key
// other than the session's own.
bool WidevineDRMSession::decryptWithKeyId(const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                                          uint32_t length, const std::string& keyId) {
  return mCdm && mCdm->decrypt(iv, ivLength, keyId, data, length);
}

bool WidevineDRMSession::decryptWithKeyId(const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                                          uint32_t length, const KeyIdBytes& keyId,
                                          const SampleScheme& scheme) {
  return mCdm && mCdm->decrypt(iv, ivLength, keyId, data, length, scheme);
}

std::string WidevineDRMSession::getCdmSessionId() const {
  MutexLock lock(mCdmStateMutex);
  // Returned by value, as a reference would be read after the lock is released.
  return mCdmSessionId;
}

boost::posix_time::ptime WidevineDRMSession::getExpiration() const {
  MutexLock lock(mCdmStateMutex);
  return mExpiration;
}

void WidevineDRMSession::setCdmSessionId(const std::string& cdmSessionId) {
  MutexLock lock(mCdmStateMutex);
  mCdmSessionId = cdmSessionId;
}

void WidevineDRMSession::setExpiration(const boost::posix_time::ptime& expiration) {
  MutexLock lock(mCdmStateMutex);
  mExpiration = expiration;
}

void WidevineDRMSession::notifyKeysAvailable() { mKeyNotifier.notifyKeysAvailable(); }

void WidevineDRMSession::notifyKeyError(const Error& error) { mKeyNotifier.notifyKeyError(error); }

void WidevineDRMSession::notifyInitFailure(const Error& error) { mOnFailure(error); }

// Only asks and uses up nothing; the retry is counted when nextLicenseRetryDelayMs draws the
// delay, so call that once for each retry really scheduled.
bool WidevineDRMSession::shouldRetryLicenseRequest(const Error& error) {
  return isRetryableLicenseError(error) && mLicenseBackoff.canRetry() &&
         NetworkStatus::isConnected();
}

int64_t WidevineDRMSession::nextLicenseRetryDelayMs() { return mLicenseBackoff.nextDelayMs(); }

bool WidevineDRMSession::isRetryableLicenseError(const Error& error) {
  // The scope outranks the code: a catastrophic error is final even when its code alone would
  // allow another attempt.
  if (error.getScope() == Error::kSystemCatastrophic) return false;
  // A failed request is judged by its network error alone and never reaches the second switch. For
  // example, kHostNotResolved gives false, while an error not listed here, such as a time-out,
  // gives true.
  if (error.getCode() == Error::kNetworkRequestFailed) {
    // Nothing answers there (a refused connection, an unknown host, no
    // network): asking again within seconds finds the same, and a play
    // offline should hear so at once. A time-out or a lost answer is asked
    // again.
    switch (error.getNetworkError()) {
      case Error::NetworkError::kBadUrl:
      case Error::NetworkError::kHostNotResolved:
      case Error::NetworkError::kConnectFailed:
      case Error::NetworkError::kNoInternet:
      case Error::NetworkError::kDataDisabled:
      case Error::NetworkError::kSSLError:
        return false;
      default:
        return true;
    }
  }
  switch (error.getCode()) {
    // A whole answer that is no licence (empty, not JSON, without a licence,
    // or one the module refuses): the server would answer the same again.
    case Error::kJSONParseError:
    case Error::kUnrecognizedResponseStructure:
    case Error::kDRMLicenseAcquisitionFailed:
    case Error::kDeviceNotAuthorized:
    case Error::kDeviceIDMismatch:
    case Error::kUnsupportedDeviceType:
    case Error::kContentNotEligible:
    case Error::kCustomerNotEligible:
    case Error::kVexlUnknownError:
    case Error::kAccountNotFound:
    case Error::kDeviceNotEligible:
      return false;
    // Codes not listed count as retryable, so a new error code that is final has to be added
    // above, or the session spends its retries on it.
    default:
      return true;
  }
}

}  // namespace plenkor
