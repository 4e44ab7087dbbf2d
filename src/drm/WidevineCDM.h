// The engine's one adapter over the content-decryption module.
//
// It owns the module's host objects (clock, storage, timer) and the module
// instance, is the module's event listener, and keeps the engine's DRM
// sessions by their DRM session id with an index from module session ids back
// to them. Apart from initialize, shutdown and createDrmSession, which run on
// the DRM session factory's and the track builders' threads, every operation
// runs on the DRM pool: the sessions hand their requests there, the fragment
// decrypter decrypts there, and the listener operations move there.
//
// Make it with std::make_shared; every callback it binds holds it weakly.
#pragma once

#include "core/Mutex.h"
#include "core/Sequence.h"
#include "core/TrackURI.h"
#include "drm/WidevineClock.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineDeviceCert.h"
#include "drm/WidevineStorage.h"
#include "drm/WidevineTimer.h"
#include "formats/KeyId.h"
#include "formats/PSSH.h"
#include "formats/SampleScheme.h"
#include "platform/drm/Cdm.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace plenkor {

class WidevineCDM : public cdm::IEventListener, public std::enable_shared_from_this<WidevineCDM> {
 public:
  struct SessionEntry {
    std::weak_ptr<WidevineDRMSession> session;
    std::string cdmSessionId;  // the module session serving it; empty until one exists
  };

  // The module reads the time from the clock source (the system's wall clock
  // when empty).
  // The module reads the time from `clock`, which must outlive this.
  explicit WidevineCDM(const std::filesystem::path& drmFolder, const Clock& clock = systemClock());
  ~WidevineCDM() override;

  // Throws std::runtime_error when the module cannot be started.
  void initialize(const std::string& deviceType);
  // Cancels the module's timers; the adapter lives on with its sessions.
  void shutdown();
  bool isInitialized() const;

  // Any thread. Null when the module is not initialised.
  std::shared_ptr<WidevineDRMSession> createDrmSession(
      const TrackURI& track, WidevineDRMSession::Type type,
      WidevineDRMSession::FailureCallback onInitFailure);

  // The DRM sequence.
  void closeDrmSession(const std::string& sessionId) PLENKOR_REQUIRES(DrmSequence::current);
  void initializeDrmSession(const std::string& sessionId, const PSSH& pssh)
      PLENKOR_REQUIRES(DrmSequence::current);
  void loadSession(const std::string& sessionId, const std::string& cdmSessionId)
      PLENKOR_REQUIRES(DrmSequence::current);
  // Exactly one of the callbacks is called before it returns.
  void loadSubSession(const std::string& sessionId, const PSSH& pssh,
                      WidevineDRMSession::LoadedCallback onLoaded,
                      WidevineDRMSession::ErrorCallback onError)
      PLENKOR_REQUIRES(DrmSequence::current);
  // In place; the IV is 8 bytes (padded with zeros) or 16. Allocates
  // nothing: it runs for every sample.
  bool decrypt(const uint8_t* iv, uint8_t ivLength, const KeyIdBytes& keyId, uint8_t* data,
               uint32_t length, const SampleScheme& scheme = SampleScheme());
  // The key id as UUID text, read first.
  bool decrypt(const uint8_t* iv, uint8_t ivLength, const std::string& keyId, uint8_t* data,
               uint32_t length);
  // False also when the module cannot answer for the id.
  bool isSessionExpired(const std::string& cdmSessionId);

  // The module-session steps.
  bool createCdmSession(const std::string& sessionId) PLENKOR_REQUIRES(DrmSequence::current);
  bool generateRequest(const std::string& sessionId, const PSSH& pssh);
  void closeCdmSession(const std::string& sessionId);

  void setCdmSessionId(const std::string& cdmSessionId,
                       const std::shared_ptr<WidevineDRMSession>& session)
      PLENKOR_REQUIRES(DrmSequence::current);
  std::shared_ptr<WidevineDRMSession> findSessionByCdmSessionId(const std::string& cdmSessionId)
      PLENKOR_REQUIRES(DrmSequence::current);
  SessionEntry getSessionEntry(const std::string& sessionId);
  // The keys of the session's module session are usable: records the module
  // session id and the expiry in the session and tells its key listeners.
  void onKeysUsable(const std::string& sessionId);
  // Not-a-date-time when the module cannot answer or the licence has no expiry.
  boost::posix_time::ptime getExpiration(const std::string& cdmSessionId);
  void notifyInitFailure(const std::string& sessionId);
  // Removes a stored licence the module cannot use, so that it is fetched again.
  void dropUnusableLicence(const std::string& cdmSessionId) PLENKOR_REQUIRES(DrmSequence::current);

  // The licence exchange (DRM sequence): the module's request goes to the
  // licence service, its answer back to the module; a failed or rejected
  // exchange is repeated on a new module session while the session's licence
  // back-off allows.
  void sendLicenseRequest(const std::shared_ptr<WidevineDRMSession>& session,
                          const std::string& cdmSessionId, const std::string& message);
  void onLicenseResponse(const std::string& cdmSessionId, const std::string& licence)
      PLENKOR_REQUIRES(DrmSequence::current);
  void onLicenseError(const std::string& cdmSessionId, const Error& error)
      PLENKOR_REQUIRES(DrmSequence::current);
  void retryLicenseRequest(std::shared_ptr<WidevineDRMSession> session)
      PLENKOR_REQUIRES(DrmSequence::current);
  void handleKeyStatusesChange(const std::string& cdmSessionId, bool hasNewUsableKey)
      PLENKOR_REQUIRES(DrmSequence::current);

  // Device provisioning (DRM sequence): the provisioning service's answer goes
  // to the module; a failure tells the session that no keys will come.
  void onDeviceCertResponse(const std::string& cdmSessionId, const std::string& response);
  void onDeviceCertError(const std::string& cdmSessionId, uint16_t status, const Error& error)
      PLENKOR_REQUIRES(DrmSequence::current);

  // The module's event listener: any thread; the work runs on the DRM
  // sequence.
  void onCdmMessage(const std::string& cdmSessionId, cdm::MessageType type,
                    const std::string& message) override;
  void onKeyStatusesChange(const std::string& cdmSessionId, bool hasNewUsableKey) override;
  void onRemoveComplete(const std::string& cdmSessionId) override;
  void onDeferredComplete(const std::string& cdmSessionId, int32_t status) override;
  void onIndividualizationRequest(const std::string& cdmSessionId,
                                  const std::string& request) override;

  WidevineStorage& storage() PLENKOR_REQUIRES(DrmSequence::current) { return mStorage; }
  // Null until initialised. The licence exchange hands the module its
  // responses through it (DRM pool only).
  std::shared_ptr<cdm::Module> module() const;

 private:
  // A message of the module's, on the DRM sequence.
  void handleCdmMessage(const std::string& cdmSessionId, cdm::MessageType type,
                        const std::string& message) PLENKOR_REQUIRES(DrmSequence::current);
  void scheduleLicenseRetry(const std::shared_ptr<WidevineDRMSession>& session)
      PLENKOR_REQUIRES(DrmSequence::current);
  // Tells the session's key listeners that no licence will come.
  void giveUpLicense(const std::shared_ptr<WidevineDRMSession>& session, const Error& error);

  // The module's host objects: initialize hands them over before the module
  // exists, and after that the module calls them on the DRM sequence, as
  // every step of ours that uses them does.
  WidevineClock mClock PLENKOR_GUARDED_BY(DrmSequence::current);
  WidevineStorage mStorage PLENKOR_GUARDED_BY(DrmSequence::current);
  WidevineDeviceCert mDeviceCert PLENKOR_NOT_GUARDED("initialize only"){&mStorage};
  const std::shared_ptr<WidevineTimer> mTimer;
  // Set once by initialize; read through module().
  std::shared_ptr<cdm::Module> mModule
      PLENKOR_NOT_GUARDED("read and written only by std::atomic_load and std::atomic_store");

  // No step calls out while holding it.
  Mutex mSessionMutex;
  std::map<std::string, SessionEntry> mSessions PLENKOR_GUARDED_BY(mSessionMutex);
  // Module session id -> DRM session.
  std::map<std::string, std::weak_ptr<WidevineDRMSession>> mCdmSessionIndex
      PLENKOR_GUARDED_BY(DrmSequence::current);
};

}  // namespace plenkor
