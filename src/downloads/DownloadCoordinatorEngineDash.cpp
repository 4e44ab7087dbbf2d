// The road of a catalogue (DASH) download: quality check, manifest and its
// substitute, offline licence, then one ranged request; and its restart from
// the first missing byte.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackURI.h"
#include "downloads/DownloadDataParser.h"
#include "formats/DASHManifest.h"
#include "formats/DASHManifestFetcher.h"
#include "formats/DASHParser.h"
#include "services/Nevrin.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <exception>

namespace plenkor {

// Takes one track from the quality check to its ranged request through a chain of asynchronous
// steps. Network and licence answers are posted to the IO thread and carry a weak engine pointer
// with a copy of the item, so a late answer neither keeps the engine alive nor relies on an old
// map entry. mPendingDownloads is the shared record: steps look the track up again, and
// mDownloadInfoReceived lets one manifest answer through per start. Failures of a single track go
// to handleFinishedDownload, while missing Wi-Fi or an unauthorised device pauses downloads
// instead.
bool DownloadCoordinatorEngine::qualityMatchesSetting(PlayerAudioQuality stored,
                                                      int32_t downloadQuality) {
  switch (downloadQuality) {
    case 1:
      // Relies on the order of the enum: HD44 and whatever ranks above it satisfy this setting,
      // whereas the next two settings need an exact match.
      return stored >= PlayerAudioQuality::HD44;
    case 2:
      return stored == PlayerAudioQuality::High;
    case 3:
      return stored == PlayerAudioQuality::Low;
    default:
      // Setting 0, best available, lands here as well. What is best is known only from the
      // manifest, so beginDownload makes that comparison.
      return false;
  }
}

// Settles the download without any network traffic when the stored copy already fits the setting.
// With setting 2, a stored High copy completes at once; a stored Low copy is noted for replacement
// and the manifest is requested.
void DownloadCoordinatorEngine::chooseQuality(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  const int32_t setting = mStorageConfig.downloadQuality;
  // Stays Unknown when the read below throws, so an unreadable entry is treated like a track that
  // is not stored and the download goes ahead.
  PlayerAudioQuality stored = PlayerAudioQuality::Unknown;
  try {
    stored = DownloadStorage::getTrackQuality(TrackURI(id));
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not read the stored quality of " << id << ": " << e.what();
  }
  if (stored != PlayerAudioQuality::Unknown && qualityMatchesSetting(stored, setting)) {
    ENGINE_LOG(info) << "Correct quality for settings already downloaded for '" << id
                     << "'. Skipping...";
    onDownloadComplete(item, Error(Error::kNoError), false);
    return;
  }
  // Setting 0 is left out because the new quality is not chosen yet and may equal the stored one;
  // beginDownload notes the replacement once it knows.
  if (stored != PlayerAudioQuality::Unknown && setting != 0) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread,
                     [self, item, stored] { self->noteQualityReplacement(item, stored); });
  }
  requestDownloadManifest(item);
}

// Records the stored quality, not the one being fetched, since it is the old copy that has to go
// once the new one is complete. Nothing is removed here.
void DownloadCoordinatorEngine::noteQualityReplacement(const DownloadItem& item,
                                                       PlayerAudioQuality stored) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Track " << id << " with intended quality "
                   << toString(static_cast<PlayerAudioQuality>(item.mQuality))
                   << " already exists at quality " << toString(stored)
                   << " will remove original after download";
  mReplacedQualities.insert(TrackQualityEntry(static_cast<int32_t>(stored), id));
}

// The fetcher's own manifest callback stays empty because fetchForDownload delivers the manifest
// as text, which must be saved as well as parsed. Errors come through the constructor's callback
// and end the download.
void DownloadCoordinatorEngine::requestDownloadManifest(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  // The fetcher may be gone when the locator answers: no callback needs it.
  auto fetcher = std::make_shared<DASHManifestFetcher>(
      item.mTrackUri, [](std::shared_ptr<TrackManifest>) {},
      [weak, item](const Error& error) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, error] {
          if (auto engine = weak.lock()) engine->handleFinishedDownload(item, error);
        });
      },
      mServices.locator);
  fetcher->fetchForDownload(
      [weak, item](const std::string& manifest, const std::optional<std::string>& substitute) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, manifest, substitute] {
          if (auto engine = weak.lock()) engine->onManifestReceived(item, manifest, substitute);
        });
      },
      &item);
}

// Accepts the first manifest answer for a download that is still pending, starts saving it and
// parses it. Saving and parsing are not chained: parsing goes on without waiting for the answer of
// the save.
void DownloadCoordinatorEngine::onManifestReceived(
    const DownloadItem& item, const std::string& manifest,
    const std::optional<std::string>& substituteZeln) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << id;
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "The download request for " << id
                        << " is removed. Stop processing manifest.";
    // The download was withdrawn while the manifest was on its way, so its start mark is dropped
    // too.
    mStartedDownloads.erase(item.mTrackUri);
    return;
  }
  DownloadItem& pending = found->second;
  if (pending.hasRequest() || pending.mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << id;
    return;
  }
  // Set before any further work so that a second answer stops at the check above. Paths that ask
  // for the manifest again must clear it first, as restartDownload does, or the new answer would
  // be ignored.
  pending.mDownloadInfoReceived = true;
  writeManifest(pending, manifest);
  // A missing and an empty substitute are treated alike: nothing is stored and the item keeps the
  // value it had.
  if (substituteZeln && !substituteZeln->empty()) {
    writeSubstituteZeln(pending, *substituteZeln);
    pending.mSubstituteZeln = substituteZeln;
  }
  pending.mInitiatedTime = now();
  // Copied only now, so that the callbacks carry the flag, the substitute and the start time set
  // above.
  const DownloadItem current = pending;
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  // Parsing can fail in two ways, through the error callback or by throwing; both finish the
  // download, so that neither leaves it pending.
  try {
    DASHParser::parseOnDemandManifest(
        manifest, TrackURI(id),
        [weak, current](std::shared_ptr<TrackManifest> parsed) {
          Dispatcher::post(Dispatcher::kIOThread, [weak, current, parsed] {
            if (auto engine = weak.lock()) engine->fetchTrack(current, parsed);
          });
        },
        [weak, current](const Error& error) {
          Dispatcher::post(Dispatcher::kIOThread, [weak, current, error] {
            if (auto engine = weak.lock()) engine->handleFinishedDownload(current, error);
          });
        },
        std::nullopt);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not parse the manifest of " << id << ": " << e.what();
    handleFinishedDownload(current, Error(Error::kManifestParsingFailed));
  }
}

// Building the key from the URI may throw before the store is asked. That case is handed to
// onManifestSaved as a kFileWrite error, so both kinds of failure take the same way out.
void DownloadCoordinatorEngine::writeManifest(const DownloadItem& item,
                                              const std::string& manifest) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  try {
    DownloadStorage::setManifest(ManifestIdentifier(TrackURI(item.mTrackUri.toString())),
                                 item.mReason, manifest,
                                 [weak, item](const std::string&, const Error& error) {
                                   if (auto engine = weak.lock()) engine->onManifestSaved(item, error);
                                 });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not key the manifest of " << item.mTrackUri.toString() << ": "
                      << e.what();
    onManifestSaved(item, Error(Error::kFileWrite));
  }
}

// Kept under a key type of its own, apart from the manifest. The callback carries the value along
// so that a failure can log it.
void DownloadCoordinatorEngine::writeSubstituteZeln(const DownloadItem& item,
                                                    const std::string& substituteZeln) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  DownloadStorage::setSubstituteZeln(
      SubstituteIdentifier(TrackURI(item.mTrackUri.toString())), substituteZeln,
      [weak, item, substituteZeln](const std::string&, const Error& error) {
        if (auto engine = weak.lock()) engine->onSubstituteZelnSaved(item, substituteZeln, error);
      });
}

// Success needs no next step, because parsing does not depend on the save. A failure ends the
// download even if later steps have already begun.
void DownloadCoordinatorEngine::onManifestSaved(const DownloadItem& item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Manifest successfully saved for download uri: " << id;
    return;
  }
  ENGINE_LOG(error) << "Saving manifest for " << id << " to local storage failed : " << error;
  handleFinishedDownload(item, error);
}

void DownloadCoordinatorEngine::onSubstituteZelnSaved(const DownloadItem& item,
                                                      const std::string& substituteZeln,
                                                      const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Successfully stored substitute ZELN for download: " << id;
    return;
  }
  ENGINE_LOG(error) << "Failed to set substitute ZELN (" << substituteZeln
                    << ") for downlooad: " << id;
  handleFinishedDownload(item, error);
}

// Checks the network and the manifest before asking for the licence, so that neither a stalled nor
// an unusable download causes a licence request.
void DownloadCoordinatorEngine::fetchTrack(const DownloadItem& item,
                                           const std::shared_ptr<TrackManifest>& manifest) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "fetchTrack was posted to happen on the IOThread");
  // A missing Wi-Fi connection is a stall rather than a failure: the host is told why and the item
  // is paused, not finished with an error.
  if (isDownloadOnWifiOnly() && !isOnWifi()) {
    notifyStalled(true, Error::kWiFiRequired);
    pauseDownloadItem(item.mTrackUri.toString(), false);
    return;
  }
  // The cast gives null for a null manifest and for one of another kind, so the check below covers
  // both along with an empty DASH manifest.
  auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  if (!dash || dash->getFragmentCount() <= 0) {
    ENGINE_LOG(error) << "Fragment count is <= 0.";
    // Left pending, the download would hold its slot for good.
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
    return;
  }
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  // The parsed manifest travels with the callback because beginDownload needs its representations
  // and byte ranges.
  mServices.refreshOfflineLicense(
      TrackURI(item.mTrackUri.toString()), dash->getPsshList(),
      [weak, item, dash](const Error& result) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, dash, result] {
          if (auto engine = weak.lock()) engine->beginDownload(item, dash, result);
        });
      });
}

// Turns the licence answer into the request for the audio. The item is taken by value because
// selectQuality changes it. The checks run from the widest effect to the narrowest: the whole
// device, the licence, the content, then the copy already stored.
void DownloadCoordinatorEngine::beginDownload(DownloadItem item,
                                              const std::shared_ptr<DASHManifest>& manifest,
                                              const Error& licenseResult) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  const bool running = found != mPendingDownloads.end() && found->second.hasRequest();
  // Tested first, even for a running download, because the refusal concerns the device and not
  // this track: everything is paused.
  if (licenseResult == Error::kDeviceNotAuthorized) {
    mDeviceNotAuthorized = true;
    // Cleared before the pause so that a later start can accept a fresh manifest answer.
    if (found != mPendingDownloads.end()) found->second.mDownloadInfoReceived = false;
    notifyStalled(true, Error::kDeviceNotAuthorized);
    pauseAllDownloads();
    return;
  }
  // An error that arrives while the request is already running does not end it; such a repeated
  // answer is dropped further down.
  if (licenseResult != Error::kNoError && !running) {
    // Left pending, the download would hold its slot for good.
    ENGINE_LOG(error) << "Could not get the offline licence for " << id << ": " << licenseResult;
    handleFinishedDownload(item, licenseResult);
    return;
  }
  const auto& representations = manifest->getRepresentations();
  // The empty test must come first, since front() is undefined on an empty list. An initialization
  // range that ends at byte 0 is taken as no usable range.
  if (representations.empty() || representations.front()->initialization.rangeEnd == 0) {
    ENGINE_LOG(warning)
        << "Trying to download a non-opus track. Will terminate the download with error.";
    handleFinishedDownload(item, Error(Error::kContentNotAvailable));
    return;
  }
  if (running) {
    // The licence may answer more than once for one request.
    ENGINE_LOG(info) << "A download is already running for track: " << id
                     << " ignoring this download request part of the license fetch.";
    return;
  }
  // Has to run before mQuality is read: the stored-copy check, the key and the last byte all use
  // the quality picked here.
  if (!item.selectQuality(manifest)) {
    ENGINE_LOG(error) << "No quality to download in the manifest of " << id;
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
    return;
  }
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  // A new copy at the stored quality would write over the stored one's keys:
  // a failure part way would leave neither whole. (Unknown asks for any
  // quality: only the best-available setting skips on that.)
  if ((quality != PlayerAudioQuality::Unknown || mStorageConfig.downloadQuality == 0) &&
      DownloadStorage::findTrack(TrackURI(id), quality)) {
    ENGINE_LOG(info) << "Best available quality already downloaded. Skipping...";
    mReplacedQualities.erase(TrackQualityEntry(0, id));
    onDownloadComplete(item, Error(Error::kNoError), true);
    return;
  }
  // The replacement that chooseQuality put off for setting 0. If High is stored and HD44 was
  // picked, no HD44 copy was found above, so High is noted as the copy to replace.
  if (mStorageConfig.downloadQuality == 0) {
    const PlayerAudioQuality stored = DownloadStorage::getTrackQuality(TrackURI(id));
    if (stored != PlayerAudioQuality::Unknown) {
      auto self = shared_from_this();
      Dispatcher::post(Dispatcher::kIOThread,
                       [self, item, stored] { self->noteQualityReplacement(item, stored); });
    }
  }
  try {
    // Takes the URI from the manifest and not from the item. restartDownload builds its key in the
    // same way, so a continued download writes under the same key as its first part.
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    const uint64_t last = manifest->getLastByte(item.mQuality);
    // The range includes both ends: for 1000 bytes, last is 999 and the request asks for bytes 0
    // to 999.
    const Http::Request request = Nevrin::setRangeHeader(item, manifest, 0, last);
    dispatchDownloadRequest(item, request,
                            makeDashHandler(item.mTrackUri, request, quality, manifest), manifest,
                            key, false);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not prepare the download of " << id << ": " << e.what();
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
  }
}

// Continues a pending download from the bytes its parser has counted, or starts it over when there
// is no parsed manifest to continue from. A track that is no longer pending is left alone, without
// any report.
void DownloadCoordinatorEngine::restartDownload(const DownloadItem& item, bool resuming) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  const std::string id = pending.mTrackUri.toString();
  reportDownloadInitiated(pending);
  if (resuming) reportResumed(id, Error::kNoError);
  // This shared pointer keeps the parser alive for the rest of the method, even if finishing the
  // download drops the pending entry.
  const std::shared_ptr<DownloadDataParser> parser = pending.mDashParser;
  if (!parser || !parser->getManifest()) {
    ENGINE_LOG(info) << "The download of track: " << id
                     << " seems not started yet. Restarting the download for this track.";
    // Starting over asks for the manifest again, whose answer must not find
    // the download already accepted.
    pending.mDownloadInfoReceived = false;
    // Copied after the flag is cleared, so the posted step does not carry the old value. It goes
    // back to the quality check, since the setting or the stored copy may have changed in the
    // meantime.
    const DownloadItem again = pending;
    postWeakly([again](DownloadCoordinatorEngine& engine) { engine.chooseQuality(again); });
    return;
  }
  const std::shared_ptr<DASHManifest>& manifest = parser->getManifest();
  const auto quality = static_cast<PlayerAudioQuality>(pending.mQuality);
  try {
    const uint64_t last = manifest->getLastByte(pending.mQuality);
    const uint64_t received = parser->getBytesReceived();
    // The count received is also the index of the next byte. With last at 999, a count of 400
    // requests 400 to 999 and a count of 999 still requests one byte, while 1000 means nothing is
    // left and a request would have an inverted range.
    if (received > last) {
      // No more data will arrive to move the progress, so 100 is reported here before the download
      // is finished.
      onDownloadProgress(pending.mTrackUri, 100, pending.mRequest);
      handleFinishedDownload(pending, Error(Error::kNoError));
      return;
    }
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    const Http::Request request = Nevrin::setRangeHeader(pending, manifest, received, last);
    const DownloadItem current = pending;
    // The closing true marks a continuation, where beginDownload passes false for a first request.
    dispatchDownloadRequest(current, request,
                            makeDashHandler(current.mTrackUri, request, quality, manifest),
                            manifest, key, true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not continue the download of " << id << ": " << e.what();
    handleFinishedDownload(pending, Error(Error::kManifestParsingFailed));
  }
}

}  // namespace plenkor
