#include "drm/WidevineEntitlementSessionOpener.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "drm/WidevineEntitlementLicenceOutcomes.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSessionRecords.h"
#include "services/CustomerSubscription.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {

WidevineEntitlementSessionOpener::WidevineEntitlementSessionOpener(
    WidevineEntitlementSessionRecords& records, WidevineEntitlementLicenceOutcomes& outcomes,
    std::shared_ptr<WidevineCDM> cdm, std::shared_ptr<WidevineEntitlementSessionBuilder> builder)
    : mRecords(records),
      mOutcomes(outcomes),
      mCdm(std::move(cdm)),
      mSessionBuilder(std::move(builder)) {}

WidevineEntitlementSessionOpener::~WidevineEntitlementSessionOpener() = default;

PSSH WidevineEntitlementSessionOpener::selectPssh(const std::vector<PSSH>& psshList,
                                                  const TrackURI& track) {
  // A usable persistent session of the current territory wins over every
  // subscription, also one the customer no longer holds.
  for (const PSSH& pssh : psshList) {
    if (mRecords.hasUsablePersistentSessionFor(pssh) &&
        !mRecords.isPersistentSessionExpired(pssh.getGroupKind())) {
      ENGINE_LOG(info) << "Using an existing entitlement session with group id: "
                       << pssh.getGroupKind() << " for track: " << track;
      return pssh;
    }
  }
  for (const PSSH& pssh : psshList) {
    if (hasSubscriptionFor(pssh)) {
      ENGINE_LOG(info) << "Using: " << pssh.getGroupKind()
                       << " entitlement session for track: " << track;
      return pssh;
    }
  }
  ENGINE_LOG(error) << "Unable to find usable PSSH for track: " << track << ", PSSHs available: ";
  for (const PSSH& pssh : psshList) ENGINE_LOG(error) << "PSSH: " << pssh.getGroupKind();
  return PSSH();
}

bool WidevineEntitlementSessionOpener::hasSubscriptionFor(const PSSH& pssh) {
  if (pssh.isVeskaContent()) return CustomerSubscription::hasTavorSubscription();
  if (pssh.isQuendralContent()) return CustomerSubscription::hasQuendralSubscription();
  if (pssh.isTolmirContent()) return CustomerSubscription::hasTolmirSubscription();
  return false;
}

bool WidevineEntitlementSessionOpener::isDownloadedTrack(const TrackURI& track) {
  return isDownloadedZelnScheme(track.getScheme());
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionOpener::usePersistentSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure) {
  if (!mRecords.hasUsablePersistentSessionFor(pssh)) return nullptr;

  // The load is handed to the DRM pool under the records' lock, ahead of the
  // load of any sub-session another track makes under the recorded session.
  // On the DRM pool itself the load runs at once and its failure takes the
  // lock, so it runs once the lock is released; no other DRM task comes in
  // between.
  const bool loadsHere = Dispatcher::isCurrentPool(Dispatcher::kDRMThread);
  std::string cdmSessionId;
  bool reopened = false;
  std::shared_ptr<WidevineEntitlementSession> session =
      mRecords.usePersistentSession(track, pssh, [&](const std::string& storedId) {
        auto reopening = std::make_shared<WidevineEntitlementSession>();
        // A stored licence the module could not open is fetched again for
        // the tracks already waiting on it, within their play.
        auto replace = [this, track, pssh, onFailure, storedId,
                        failed = std::weak_ptr<WidevineEntitlementSession>(reopening)] {
          replaceUnusableLicence(track, pssh, storedId, onFailure, failed.lock());
        };
        reopening->create(track.getURI(), WidevineDRMSession::kOffline,
                          mOutcomes.reopenFailureCallback(pssh, onFailure, std::move(replace)),
                          mCdm);
        cdmSessionId = storedId;
        reopened = true;
        if (!loadsHere) reopening->load(cdmSessionId);
        return reopening;
      });
  if (reopened && loadsHere) session->load(cdmSessionId);
  return session;
}

void WidevineEntitlementSessionOpener::replaceUnusableLicence(
    const TrackURI& track, const PSSH& pssh, const std::string& storedId, const Callback& onFailure,
    const std::shared_ptr<WidevineEntitlementSession>& failed) {
  const std::string kind = pssh.getGroupKind();
  ENGINE_LOG(warning) << "The stored licence " << storedId << " of group " << kind
                      << " could not be opened; requesting it again for track: " << track;
  const WidevineDRMSession::Type type =
      isDownloadedTrack(track) ? WidevineDRMSession::kOffline : WidevineDRMSession::kTemporary;
  // When the request fails too (offline, say), the track fails as a licence
  // failure: the request's own cause (a network failure reads as internal)
  // would not tell the host that its stored licence is what is missing.
  const Callback licenceFailure = [onFailure, kind, storedId](const Error& error) {
    ENGINE_LOG(error) << "The stored licence " << storedId << " of group " << kind
                      << " could not be opened, and requesting it again failed: " << error;
    onFailure(Error(Error::kDRMLicenseAcquisitionFailed));
  };
  std::shared_ptr<WidevineEntitlementSession> replacement;
  try {
    replacement = createSession(track, pssh, licenceFailure, type, &onRefreshCompleted);
  } catch (const std::exception& error) {
    ENGINE_LOG(error) << "Could not request the licence of group " << pssh.getGroupKind()
                      << " again: " << error.what();
    onFailure(Error(Error::kDRMSessionNotInitialized));
    return;
  }
  if (failed) replacement->takeWaitingSubSessions(*failed);
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionOpener::createSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure,
    WidevineDRMSession::Type type, const Callback& onInitialized) {
  ENGINE_LOG(info) << "Creating a new " << entitlementTypeText(type)
                   << " entitlemnt session for track: " << track
                   << ", using pssh group: " << pssh.getGroupKind();
  // Until the session is recorded, a licence that comes back for the group
  // waits for it; the mark goes on every way out, a builder's throw included.
  struct RecordingMark {
    WidevineEntitlementSessionRecords& records;
    const std::string kind;
    RecordingMark(WidevineEntitlementSessionRecords& owner, std::string group)
        : records(owner), kind(std::move(group)) {
      records.beginRecording(kind);
    }
    ~RecordingMark() {
      for (auto& resume : records.endRecording(kind))
        Dispatcher::post(Dispatcher::kDRMThread, std::move(resume));
    }
  };
  const RecordingMark mark(mRecords, pssh.getGroupKind());
  std::shared_ptr<WidevineEntitlementSession> session = mSessionBuilder->build(
      track.getURI(), pssh, mOutcomes.initFailureCallback(pssh, type, onFailure),
      mOutcomes.uptakeCallback(pssh, type, onInitialized),
      mOutcomes.keyErrorCallback(pssh, type, onFailure), type);
  // Recorded at once, so that another track of the group asked for
  // meanwhile shares it; a licence that came back first is taken up as the
  // mark goes.
  mRecords.recordSession(pssh, session);
  return session;
}

}  // namespace plenkor
