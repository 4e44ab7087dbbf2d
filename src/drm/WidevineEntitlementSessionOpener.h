// Finds or makes the entitlement session of a group for a track: picks the
// protection header a track is licensed under (a usable persistent licence of
// the current territory first, then a subscription the customer holds),
// reuses the group's live session, reopens its stored licence, or builds a
// new session and records it at once, so that another track of the group
// asked for meanwhile shares it.
//
// Part of the entitlement session factory, which owns it. The caller's
// thread (the track builder's, or the DRM pool for a download's licence).
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "drm/WidevineDRMSession.h"
#include "formats/PSSH.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementLicenceOutcomes;
class WidevineEntitlementSession;
class WidevineEntitlementSessionBuilder;
class WidevineEntitlementSessionRecords;

class WidevineEntitlementSessionOpener {
 public:
  using Callback = std::function<void(const Error&)>;

  WidevineEntitlementSessionOpener(WidevineEntitlementSessionRecords& records,
                                   WidevineEntitlementLicenceOutcomes& outcomes,
                                   std::shared_ptr<WidevineCDM> cdm,
                                   std::shared_ptr<WidevineEntitlementSessionBuilder> builder);
  ~WidevineEntitlementSessionOpener();

  // An empty PSSH when none of the list can be served.
  PSSH selectPssh(const std::vector<PSSH>& psshList, const TrackURI& track);
  static bool hasSubscriptionFor(const PSSH& pssh);
  static bool isDownloadedTrack(const TrackURI& track);

  // The group's live persistent session, or its stored licence reopened;
  // null when the group has no usable one.
  std::shared_ptr<WidevineEntitlementSession> usePersistentSession(const TrackURI& track,
                                                                   const PSSH& pssh,
                                                                   const Callback& onFailure);
  // A new session of the type, recorded; onInitialized hears of its
  // licence. Throws what the session builder throws.
  std::shared_ptr<WidevineEntitlementSession> createSession(const TrackURI& track, const PSSH& pssh,
                                                            const Callback& onFailure,
                                                            WidevineDRMSession::Type type,
                                                            const Callback& onInitialized);

 private:
  // After the reopening of the group's stored licence failed and the module
  // dropped it: a new session of the track's type (Offline for a download)
  // requests the licence, and the failed session's sub-sessions wait for it.
  // storedId names the stored licence that could not be opened.
  void replaceUnusableLicence(const TrackURI& track, const PSSH& pssh, const std::string& storedId,
                              const Callback& onFailure,
                              const std::shared_ptr<WidevineEntitlementSession>& failed);

  WidevineEntitlementSessionRecords& mRecords;
  WidevineEntitlementLicenceOutcomes& mOutcomes;
  const std::shared_ptr<WidevineCDM> mCdm;
  const std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
};

}  // namespace plenkor
