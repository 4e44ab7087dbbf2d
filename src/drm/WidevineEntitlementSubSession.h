// The DRM session of one track of an entitlement content group. It has no
// module session of its own: it loads its track's content keys, from the
// track's own protection header, into the module session of its group's
// entitlement licence and decrypts there with the track's key id.
//
// The track hears of its keys once. After a licence renewal the sub-session
// moves to the new entitlement session and loads its keys again there
// without telling the track; key events of a session it has left are
// ignored. Key events run on the DRM pool; update runs on the track
// builder's thread and decrypt wherever the fragment decrypter calls it.
// Make it with std::make_shared; its handlers hold it weakly.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/URI.h"
#include "formats/DRMSession.h"
#include "formats/KeyId.h"
#include "formats/PSSH.h"
#include "formats/SampleScheme.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {

class WidevineEntitlementSession;

class WidevineEntitlementSubSession
    : public DRMSession,
      public std::enable_shared_from_this<WidevineEntitlementSubSession> {
 public:
  WidevineEntitlementSubSession(const std::string& id, const URI& uri, FailureCallback onFailure,
                                std::shared_ptr<WidevineEntitlementSession> entitlementSession);
  ~WidevineEntitlementSubSession() override;

  bool decrypt(const uint8_t* iv, uint8_t ivLength, uint8_t* data, uint32_t length) override;
  // Allocates nothing: the key id was read once, by update.
  bool decryptSample(const SampleScheme& scheme, const uint8_t* iv, uint8_t ivLength, uint8_t* data,
                     uint32_t length) override;
  bool isExpired() override;
  // Takes the track's header and key id and loads the track's keys: at once
  // when the licence's keys are there, else when they arrive.
  virtual void update(const PSSH& pssh, const std::string& keyId);

  // Moves the sub-session under another licence whose keys have arrived and
  // loads the track's keys there (DRM pool).
  void setEntitlementSession(const std::shared_ptr<WidevineEntitlementSession>& session);
  // Moves the sub-session under a licence still on its way: the track's keys
  // load when its keys arrive, and its failure reaches the track.
  void waitUnder(const std::shared_ptr<WidevineEntitlementSession>& session);
  // Made directly under a licence fetched in place of a stored one that
  // could not be used: its failure is that licence's failure, as for the
  // sub-sessions that waited for it. Called before the sub-session listens.
  void markUnderReplacement();
  std::shared_ptr<WidevineEntitlementSession> getEntitlementSession() const;

 private:
  void loadUnder();
  // Loads the track's keys under the session once the licence's keys are there.
  void listenForKeys(const std::shared_ptr<WidevineEntitlementSession>& session);
  // The entitlement DRM session id each handler was registered under tells
  // a current event from one of a session left since.
  bool isCurrent(const std::string& entitlementSessionId) const;
  void onEntitlementKeysAvailable(const std::string& entitlementSessionId);
  void onEntitlementKeyError(const std::string& entitlementSessionId, const Error& error);
  void onKeysLoaded(const std::string& entitlementSessionId);
  void onKeysLoadFailed(const std::string& entitlementSessionId, const Error& error);

  // Guards mEntitlementSession and the base's header and key id: the DRM
  // pool moves the sub-session while other threads decrypt or ask.
  mutable Mutex mStateMutex;
  std::shared_ptr<WidevineEntitlementSession> mEntitlementSession PLENKOR_GUARDED_BY(mStateMutex);
  // Set once the sub-session waits for a licence fetched in place of a stored
  // one that could not be used: its failure is then that licence's failure.
  bool mWaitsForReplacement PLENKOR_GUARDED_BY(mStateMutex) = false;
  // The base's key id, read once.
  std::optional<KeyIdBytes> mKeyIdBytes PLENKOR_GUARDED_BY(mStateMutex);
};

}  // namespace plenkor
