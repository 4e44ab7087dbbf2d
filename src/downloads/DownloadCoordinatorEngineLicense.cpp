// Upkeep of what is stored: the persistent licence refreshed at start-up from
// a stored manifest, and the periodic eligibility check of stored substitutes.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "core/WeakPtrThunk.h"
#include "drm/DRMSessionFactory.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "services/SubstituteZelnEligibilityFetcher.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"

#include <exception>

namespace plenkor {

// ---------------------------------------------------------------------------
// The persistent licence

void DownloadCoordinatorEngine::checkPersistentLicense() {
  // A true result from queryOfflineLicenses() ends the check here, so the refresh chain below runs
  // only when no offline licence was found.
  if (queryOfflineLicenses()) return;
  ENGINE_LOG(info) << "We don't have persistent DRM license on device right now.";
  auto self = shared_from_this();
  // The task holds a shared pointer, so the engine stays alive until the refresh has run on the IO
  // thread.
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->refreshPersistentLicense(); });
}

// Starts a chain of callbacks: the stored manifest of a completed track is read, parsed for its
// PSSH list, and that list is used to ask for a new licence. Each step hands over to the next
// through a callback that carries the track URI and a shared pointer to the engine. A failure at
// any step is logged and ends the chain; nothing here tries again.
void DownloadCoordinatorEngine::refreshPersistentLicense() {
  const std::string trackUri = DownloadStorage::getCompletedTracks();
  // Without a completed track there is no stored manifest to take a PSSH list from, so there is
  // nothing to refresh with.
  if (trackUri.empty()) {
    ENGINE_LOG(info) << "Can't refresh the persistent DRM license as there's no complete zeln "
                        "tracks downloaded.";
    return;
  }
  ENGINE_LOG(debug) << "The complete zeln: " << trackUri
                    << " is used to refresh persistent DRM license";
  auto self = shared_from_this();
  try {
    DownloadStorage::getManifest(
        ManifestIdentifier(TrackURI(trackUri)),
        [self, trackUri](const std::string& manifest, const Error& error) {
          self->onLicenseManifest(trackUri, manifest, error);
        });
  } catch (const std::exception& e) {
    // Building the key from the stored URI can throw. The failure is passed to onLicenseManifest
    // with an empty manifest, so it ends the same way as a failed read.
    ENGINE_LOG(error) << "Cannot key the stored manifest of " << trackUri << ": " << e.what();
    onLicenseManifest(trackUri, std::string(), Error(Error::kBadRequest));
  }
}

void DownloadCoordinatorEngine::onLicenseManifest(const std::string& trackUri,
                                                  const std::string& manifest,
                                                  const Error& error) {
  // An empty manifest counts as a failure even when no error came with it, so the parser is never
  // given empty text from here.
  if (error.isError() || manifest.empty()) {
    ENGINE_LOG(error) << "Trying to refreshing persistent DRM license with manifest of track : "
                      << trackUri << " but failed";
    return;
  }
  ENGINE_LOG(debug) << "Found download manifests for: " << trackUri
                    << ", will use it to refresh persistent DRM license";
  auto self = shared_from_this();
  // Both parser callbacks post to the IO thread instead of working where the parser calls them. A
  // parse error goes straight to onLicenseRefreshed, skipping the licence request.
  DASHParser::parseOnDemandManifest(
      manifest, TrackURI(trackUri),
      [self, trackUri](std::shared_ptr<TrackManifest> parsed) {
        Dispatcher::post(Dispatcher::kIOThread, [self, trackUri, parsed] {
          self->refreshLicenseFromManifest(trackUri, parsed);
        });
      },
      [self, trackUri](const Error& parseError) {
        Dispatcher::post(Dispatcher::kIOThread,
                         [self, trackUri, parseError] { self->onLicenseRefreshed(trackUri, parseError); });
      },
      std::nullopt);
}

void DownloadCoordinatorEngine::refreshLicenseFromManifest(
    const std::string& trackUri, const std::shared_ptr<TrackManifest>& manifest) {
  // The cast gives null when the parsed manifest is null or of another kind. The PSSH list is then
  // empty and the refresh is still requested with it, leaving the outcome to the error callback.
  const auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  const std::vector<PSSH> psshList = dash ? dash->getPsshList() : std::vector<PSSH>();
  auto self = shared_from_this();
  mServices.refreshOfflineLicense(TrackURI(trackUri), psshList,
                                  [self, trackUri](const Error& error) {
                                    self->onLicenseRefreshed(trackUri, error);
                                  });
}

void DownloadCoordinatorEngine::onLicenseRefreshed(const std::string& trackUri,
                                                   const Error& error) {
  // Success is silent. This is the common end for parse errors and for the licence request, and
  // the host is not told of either.
  if (!error.isError()) return;
  ENGINE_LOG(error) << "Refresh persistent DRM license failed with error " << error
                    << " by using this uri: " << trackUri;
}

// ---------------------------------------------------------------------------
// The periodic eligibility check of stored substitutes

void DownloadCoordinatorEngine::startEligibilityFetcher() {
  // Weak: the fetcher's follow-on checks keep it alive until the Dispatcher
  // ends, and must not keep the engine as long.
  auto onRedownloadNeeded =
      makeWeakPtrThunk(weak_from_this(), &DownloadCoordinatorEngine::onRedownloadNeeded);
  // The fetcher is stored in the member before its first check is scheduled. Its callback goes
  // through the weak thunk, so it adds no owning reference to the engine.
  mEligibilityFetcher = std::make_shared<SubstituteZelnEligibilityFetcher>(
      [onRedownloadNeeded](const std::string& catalogueId, const Error& error) {
        onRedownloadNeeded(catalogueId, error);
      });
  mEligibilityFetcher->scheduleCheck();
}

// Only passes the news to the host: nothing is removed or downloaded again here, so the stored
// copy stays until the host acts.
void DownloadCoordinatorEngine::onRedownloadNeeded(const std::string& catalogueId,
                                                   const Error& error) {
  ENGINE_LOG(info) << "Zeln: " << catalogueId
                   << " needs to be removed and re-downloaded. Error: " << error;
  // The id and the error are captured by value, so the notification does not depend on the
  // lifetime of the fetcher's arguments.
  notifyListener("redownloadRequired", [catalogueId, error](DownloadCoordinatorListener& listener) {
    listener.redownloadRequired(catalogueId, EngineError::fromError(error));
  });
}

}  // namespace plenkor
