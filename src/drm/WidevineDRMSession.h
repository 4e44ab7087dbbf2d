// The DRM session backed by one session of the content-decryption module.
//
// Made only by WidevineCDM::createDrmSession. The session asks the adapter
// for all module work (creating, loading and closing module sessions,
// decrypting) by handing calls to the DRM pool; the adapter records what
// comes of it (the module session id, the licence expiry, the key events)
// back into the session. The session keeps the adapter alive; the tasks it
// hands over hold the adapter weakly and never the session itself.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/Sequence.h"
#include "core/TrackURI.h"
#include "formats/DRMSession.h"
#include "formats/KeyId.h"
#include "formats/PSSH.h"
#include "formats/SampleScheme.h"
#include "network/ExponentialBackoff.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {

class WidevineCDM;

class WidevineDRMSession : public DRMSession {
 public:
  enum Type : int32_t {
    kTemporary = 0,  // streaming: the licence lives as long as the module session
    kOffline = 1,    // downloads: a persistent licence
  };

  using LoadedCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const Error&)>;

  WidevineDRMSession(const std::string& sessionId, const TrackURI& track, Type type,
                     const FailureCallback& onInitFailure, const std::shared_ptr<WidevineCDM>& cdm);
  // Posts the close of the module session to the DRM pool; it runs after the
  // destructor has returned, also when the session dies on that pool.
  ~WidevineDRMSession() override;

  // Decrypts with the session's own key id.
  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override;
  bool decryptSample(const SampleScheme& scheme, const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                     uint32_t length) override;
  // True when the module reports an expired key of the current module session.
  bool isExpired() override;

  // Any thread: the work runs on the DRM pool, at once when already there.
  void initialize(const PSSH& pssh, const std::string& keyId);
  void load(const std::string& cdmSessionId);
  void loadSubSession(const PSSH& pssh, LoadedCallback onLoaded, ErrorCallback onError);

  // The caller's thread (the DRM pool).
  bool decryptWithKeyId(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length,
                        const std::string& keyId);
  bool decryptWithKeyId(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length,
                        const KeyIdBytes& keyId, const SampleScheme& scheme = SampleScheme());

  std::string getCdmSessionId() const;
  boost::posix_time::ptime getExpiration() const;

  // For the adapter.
  Type getType() const { return mType; }
  const PSSH& getPssh() const { return mPssh; }
  void setCdmSessionId(const std::string& cdmSessionId);
  void setExpiration(const boost::posix_time::ptime& expiration);
  void notifyKeysAvailable();
  void notifyKeyError(const Error& error);
  // Calls the initialisation-failure callback; an empty one throws
  // std::bad_function_call.
  void notifyInitFailure(const Error& error);
  // A retryable error, retries left and the network connected.
  bool shouldRetryLicenseRequest(const Error& error) PLENKOR_REQUIRES(DrmSequence::current);
  // Counts one retry and draws its delay.
  int64_t nextLicenseRetryDelayMs() PLENKOR_REQUIRES(DrmSequence::current);

  // False for catastrophic errors and for the account and device refusals
  // that another attempt cannot change.
  static bool isRetryableLicenseError(const Error& error);

  // The licence retry budget, for those who check it.
  const ExponentialBackoff& licenseBackoff() const PLENKOR_REQUIRES(DrmSequence::current) {
    return mLicenseBackoff;
  }

 private:
  // The licence retries, counted on the DRM sequence.
  ExponentialBackoff mLicenseBackoff PLENKOR_GUARDED_BY(DrmSequence::current);
  const Type mType;
  // Written on the DRM pool, read also by the entitlement sessions.
  mutable Mutex mCdmStateMutex;
  std::string mCdmSessionId PLENKOR_GUARDED_BY(mCdmStateMutex);
  boost::posix_time::ptime mExpiration PLENKOR_GUARDED_BY(mCdmStateMutex);
  const std::shared_ptr<WidevineCDM> mCdm;
  // The key id of initialize, read once.
  std::optional<KeyIdBytes> mKeyIdBytes PLENKOR_NOT_GUARDED(
      "set by initialize before the session's first task on the DRM pool, read-only after");
};

}  // namespace plenkor
