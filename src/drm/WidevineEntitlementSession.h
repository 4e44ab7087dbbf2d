// One entitlement licence: the licence of a content group, held by one
// module session, under which every track of the group loads its own
// content keys.
//
// The session owns the DRM session of the licence (whose key id,
// "ENTITLEMENT_KEY_ID", never decrypts anything), the key listeners of the
// licence (its maker and the sub-sessions waiting for it) and weak
// references to its sub-sessions. Tracks decrypt through their sub-sessions,
// each with its own key id, through this session's module session.
//
// Module work and every key event run on the DRM pool. Sub-sessions are made
// on the track builder's thread and adopted on the DRM pool, so the list of
// them is locked. Make it with std::make_shared; the handlers it registers
// hold it weakly.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/URI.h"
#include "drm/WidevineDRMSession.h"
#include "formats/DRMSession.h"
#include "formats/KeyId.h"
#include "formats/PSSH.h"
#include "formats/SampleScheme.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementSubSession;

class WidevineEntitlementSession : public std::enable_shared_from_this<WidevineEntitlementSession> {
 public:
  static const char kEntitlementKeyId[];

  WidevineEntitlementSession() = default;
  virtual ~WidevineEntitlementSession();
  WidevineEntitlementSession(const WidevineEntitlementSession&) = delete;
  WidevineEntitlementSession& operator=(const WidevineEntitlementSession&) = delete;

  // Asks the adapter for the licence's DRM session. Its module failures reach
  // the key listeners first and then onFailure, on the DRM pool. Throws
  // std::runtime_error for an empty adapter; an uninitialised module leaves
  // the session without a DRM session, which initialize and load refuse.
  void create(const URI& uri, WidevineDRMSession::Type type, DRMSession::FailureCallback onFailure,
              const std::shared_ptr<WidevineCDM>& cdm);
  // Starts the request of a new licence for the group's header. Throws
  // std::runtime_error without a DRM session.
  void initialize(const PSSH& pssh);
  // Opens a stored persistent licence. Throws std::runtime_error without a
  // DRM session.
  void load(const std::string& cdmSessionId);

  // Told, on the DRM pool, when the licence's keys arrive or fail.
  void addKeyListener(DRMKeyNotifier::KeysAvailableCallback onKeys,
                      DRMKeyNotifier::KeyErrorCallback onError);
  // One step: when the keys have been reported, posts onKeys to the DRM pool
  // and answers true; otherwise adds the pair as addKeyListener does.
  bool addKeyListenerOrNotify(DRMKeyNotifier::KeysAvailableCallback onKeys,
                              DRMKeyNotifier::KeyErrorCallback onError,
                              bool hearEarlierError = false);

  // A new sub-session for the track under this licence; the caller then
  // hands it the track's header and key id through update.
  std::shared_ptr<WidevineEntitlementSubSession> createSubSession(
      const URI& uri, DRMSession::FailureCallback onFailure);
  // Moves a sub-session of a replaced licence under this one; it reloads its
  // keys here without telling its track.
  void adoptSubSession(const std::shared_ptr<WidevineEntitlementSubSession>& subSession);
  // Moves the live sub-sessions of a licence that could not be opened under
  // this one, whose licence is on its way: they wait for its keys.
  // Sub-sessions made under the failed session afterwards are made here.
  void takeWaitingSubSessions(WidevineEntitlementSession& failed);
  // Every sub-session made or adopted here, in order of arrival; those whose
  // tracks have ended are expired, not removed.
  std::vector<std::weak_ptr<WidevineEntitlementSubSession>> getSubSessions() const;

  // In place, with the track's key id, through the licence's module session.
  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length,
               const KeyIdBytes& keyId, const SampleScheme& scheme = SampleScheme());
  bool hasKeys() const;
  bool isExpired() const;
  // Empty without a DRM session.
  std::string getDrmSessionId() const;
  std::string getCdmSessionId() const;
  // Not-a-date-time until the module has reported one.
  boost::posix_time::ptime getExpiration() const;
  // Temporary without a DRM session.
  WidevineDRMSession::Type getType() const;

  // Loads a track's content keys from its header into the licence's module
  // session (DRM pool); exactly one of the callbacks is called.
  void loadSubSession(const PSSH& pssh, WidevineDRMSession::LoadedCallback onLoaded,
                      WidevineDRMSession::ErrorCallback onError);

 private:
  void registerDrmSessionListeners();
  void onDrmSessionFailure(const DRMSession::FailureCallback& onFailure, const Error& error);
  void onDrmSessionKeysAvailable();
  void onDrmSessionKeyError(const Error& error);

  std::shared_ptr<WidevineDRMSession> mDrmSession
      PLENKOR_NOT_GUARDED("set by create, before the session is shared; read-only after");
  DRMKeyNotifier mNotifier;
  mutable Mutex mSubSessionsMutex;
  std::vector<std::weak_ptr<WidevineEntitlementSubSession>> mSubSessions
      PLENKOR_GUARDED_BY(mSubSessionsMutex);
  // The session that took over after this one's licence could not be opened.
  std::weak_ptr<WidevineEntitlementSession> mReplacement PLENKOR_GUARDED_BY(mSubSessionsMutex);
};

}  // namespace plenkor
