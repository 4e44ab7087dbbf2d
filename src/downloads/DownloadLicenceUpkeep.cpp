// Upkeep of what is stored: the persistent licence refreshed at start-up from
// a stored manifest, and the periodic eligibility check of stored substitutes.
#include "downloads/DownloadLicenceUpkeep.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadNotifier.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "services/SubstituteZelnEligibilityFetcher.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"

#include <exception>

namespace plenkor {

DownloadLicenceUpkeep::DownloadLicenceUpkeep(const DownloadContext& context) : mContext(context) {}

DownloadLicenceUpkeep::~DownloadLicenceUpkeep() = default;

// ---------------------------------------------------------------------------
// The persistent licence

void DownloadLicenceUpkeep::checkPersistentLicense() {
  // A query that was never set counts as no licence: only a query that exists and answers true
  // ends the check here. In every other case the refresh goes ahead.
  const auto& query = mContext.services.queryOfflineLicenses;
  if (query && query()) return;
  ENGINE_LOG(info) << "We don't have persistent DRM license on device right now.";
  // The step captures a bare `this`, which stays valid because postKeepingAlive holds the engine
  // until the step has run. If the engine is already going away, nothing is posted.
  mContext.lifetime.postKeepingAlive(
      [this](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) { refreshPersistentLicense(); });
}

// Works as a chain: the URI of a completed track leads to its stored manifest, the manifest is
// parsed, and the PSSH list found in it goes to the licence service. Each link starts the next
// from its callback and carries its own hold on the engine, since the members are reached through
// a bare `this`. The first failure ends the chain with a log line; nothing here retries or tells
// the host.
void DownloadLicenceUpkeep::refreshPersistentLicense() {
  const std::string trackUri = DownloadStorage::getCompletedTracks();
  if (trackUri.empty()) {
    ENGINE_LOG(info) << "Can't refresh the persistent DRM license as there's no complete zeln "
                        "tracks downloaded.";
    return;
  }
  ENGINE_LOG(debug) << "The complete zeln: " << Masked::url(trackUri)
                    << " is used to refresh persistent DRM license";
  // Building the TrackURI or the ManifestIdentifier from the stored text may throw before storage
  // is asked. The catch then reports through onLicenseManifest with an empty manifest, so this
  // case ends on the same path as a failed read.
  try {
    DownloadStorage::getManifest(ManifestIdentifier(TrackURI(trackUri)),
                                 [alive = mContext.lifetime.hold(), this, trackUri](
                                     const std::string& manifest, const Error& error) {
                                   onLicenseManifest(trackUri, manifest, error);
                                 });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot key the stored manifest of " << Masked::url(trackUri) << ": "
                      << e.what();
    onLicenseManifest(trackUri, std::string(), Error(Error::kBadRequest));
  }
}

void DownloadLicenceUpkeep::onLicenseManifest(const std::string& trackUri,
                                              const std::string& manifest, const Error& error) {
  // An empty manifest counts as a failure even when storage reports no error, so the parser is
  // never given empty text.
  if (error.isError() || manifest.empty()) {
    ENGINE_LOG(error) << "Trying to refreshing persistent DRM license with manifest of track : "
                      << Masked::url(trackUri) << " but failed";
    return;
  }
  ENGINE_LOG(debug) << "Found download manifests for: " << Masked::url(trackUri)
                    << ", will use it to refresh persistent DRM license";
  // Both parser callbacks only post to the IO pool, so the licence step does not run on whichever
  // thread the parser reports from. The posted task copies `alive`, which leaves no gap between
  // the callback's hold and its own. The failure branch needs no `this`, as onLicenseRefreshed is
  // static.
  DASHParser::parseOnDemandManifest(
      manifest, TrackURI(trackUri),
      [alive = mContext.lifetime.hold(), this, trackUri](std::shared_ptr<TrackManifest> parsed) {
        Dispatcher::post(Dispatcher::kIOThread, [alive, this, trackUri, parsed] {
          refreshLicenseFromManifest(trackUri, parsed);
        });
      },
      [alive = mContext.lifetime.hold(), trackUri](const Error& parseError) {
        Dispatcher::post(Dispatcher::kIOThread, [alive, trackUri, parseError] {
          onLicenseRefreshed(trackUri, parseError);
        });
      },
      std::nullopt);
}

void DownloadLicenceUpkeep::refreshLicenseFromManifest(
    const std::string& trackUri, const std::shared_ptr<TrackManifest>& manifest) {
  // The cast gives null for a null manifest as well as for one that is not DASH. The service is
  // then still called, with an empty PSSH list, and its answer decides the outcome.
  const auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  const std::vector<PSSH> psshList = dash ? dash->getPsshList() : std::vector<PSSH>();
  mContext.services.refreshOfflineLicense(
      TrackURI(trackUri), psshList,
      [alive = mContext.lifetime.hold(), trackUri](const Error& error) {
        onLicenseRefreshed(trackUri, error);
      });
}

void DownloadLicenceUpkeep::onLicenseRefreshed(const std::string& trackUri, const Error& error) {
  // Both a parse failure and the service's answer end here; success leaves no trace.
  if (!error.isError()) return;
  ENGINE_LOG(error) << "Refresh persistent DRM license failed with error " << error
                    << " by using this uri: " << Masked::url(trackUri);
}

// ---------------------------------------------------------------------------
// The periodic eligibility check of stored substitutes

void DownloadLicenceUpkeep::startEligibilityFetcher() {
  // Weak: the fetcher's follow-on checks keep it alive until the Dispatcher
  // ends, and must not keep the engine as long.
  mEligibilityFetcher = std::make_shared<SubstituteZelnEligibilityFetcher>(
      [weak = mContext.lifetime.weak(), this](const std::string& catalogueId, const Error& error) {
        // The locked pointer lives until onRedownloadNeeded returns, so `this` cannot go away
        // during the call. Once the engine is gone the verdict is dropped.
        if (auto alive = weak.lock()) onRedownloadNeeded(catalogueId, error);
      });
  mEligibilityFetcher->scheduleCheck();
}

// Removes and downloads nothing itself: the stored track stays as it is, and the host is told
// through the notifier, which posts the call rather than waiting for it.
void DownloadLicenceUpkeep::onRedownloadNeeded(const std::string& catalogueId,
                                               const Error& error) const {
  ENGINE_LOG(info) << "Zeln: " << catalogueId
                   << " needs to be removed and re-downloaded. Error: " << error;
  mContext.notifier.redownloadRequired(catalogueId, error);
}

}  // namespace plenkor
