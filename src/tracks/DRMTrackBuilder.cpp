#include "tracks/DRMTrackBuilder.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackKey.h"
#include "drm/DRMSessionFactory.h"
#include "formats/DASHManifest.h"
#include "tracks/ZelnSubstitutedEvent.h"

#include <memory>
#include <utility>

namespace plenkor {

DRMTrackBuilder::DRMTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                 const FailureCallback& onFailure, SessionSource sessionSource)
    : TrackBuilder(config, onSuccess, onFailure),
      mSessionSource(sessionSource ? std::move(sessionSource)
                                   : SessionSource(&DRMSessionFactory::createDrmSession)) {}

DRMTrackBuilder::~DRMTrackBuilder() { mDrmSessions.clear(); }

void DRMTrackBuilder::onManifestReceived(std::shared_ptr<TrackManifest> manifest) {
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << getURI();
  mManifest = std::move(manifest);
  createDrmSessions();
  Error result(Error::kNoError);
  createLoaders(result);
  if (result.isError()) {
    fail(result);
    return;
  }
  // Strong: the builder lives at least until its build has run.
  const std::shared_ptr<DRMTrackBuilder> self = selfAs<DRMTrackBuilder>();
  Dispatcher::post(Dispatcher::kMainThread, [self] { self->build(); });
}

void DRMTrackBuilder::createDrmSessions() {
  // Every key id gets its own session, also one whose headers equal another's.
  const auto dash = std::dynamic_pointer_cast<DASHManifest>(mManifest);
  if (!dash) return;
  for (const auto& [keyId, psshList] : dash->getPsshByKeyId()) createDrmSession(psshList, keyId);
}

void DRMTrackBuilder::publishSubstitutedZeln(const std::shared_ptr<TrackManifest>& manifest) const {
  const auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  if (dash && dash->getSubstitutedZeln()) {
    ZelnSubstitutedEvent::publish(TrackKey(getTrackURI()), dash->getSubstitutedZeln());
  }
}

void DRMTrackBuilder::createDrmSession(const std::vector<PSSH>& psshList,
                                       const std::string& defaultKeyId) {
  // Weak: a DRM failure reported after the builder is gone does nothing.
  const std::weak_ptr<DRMTrackBuilder> weak = selfAs<DRMTrackBuilder>();
  DRMSession::FailureCallback onFailure = [weak](const Error& error) {
    const std::shared_ptr<DRMTrackBuilder> self = weak.lock();
    if (!self) return;
    // A licence that could not be had is told to the host with its cause: a
    // stored one unusable and none to be fetched, or what the licence
    // request met (a time-out, a refusal, an empty answer or one that is
    // no licence). A failure without a cause is the session's not being set up.
    if (!error.isError() || error.getCode() == Error::kDRMSessionNotInitialized) {
      self->failNoDrmSession();
      return;
    }
    self->fail(error);
  };
  std::shared_ptr<DRMSession> session =
      mSessionSource(getTrackURI(), psshList, defaultKeyId, std::move(onFailure));
  if (!session) {
    fail(Error(Error::kDRMSessionNotInitialized));
    return;
  }
  if (session->isExpired()) {
    fail(Error(Error::kDRMSessionExpired));
    return;
  }
  mDrmSessions.emplace(defaultKeyId, std::move(session));
}

void DRMTrackBuilder::failNoDrmSession() { fail(Error(Error::kDRMSessionNotInitialized)); }

}  // namespace plenkor
