// The road of a catalogue (DASH) download: quality check, manifest and its
// substitute, offline licence, then one ranged request; its restart from the
// first missing byte; and the relay of its transfer's callbacks.
#include "downloads/DashDownloadRoad.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadDashResponseHandler.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/DownloadPauses.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadSequence.h"
#include "downloads/PartRequest.h"
#include "formats/DASHManifest.h"
#include "formats/DASHManifestFetcher.h"
#include "formats/DASHParser.h"
#include "network/DownloadRetryPolicy.h"
#include "network/RequestFront.h"
#include "network/RequestId.h"
#include "storage/DownloadStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/StorageIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <exception>
#include <utility>

namespace plenkor {

namespace {

// A download asked for again is the host's way to mend a copy: the stored
// bytes are read and checked, not only the files' sizes, so a copy with a
// changed byte is fetched again rather than reported as already there.
constexpr bool kCheckStoredBytes = true;

}  // namespace

DashDownloadRoad::DashDownloadRoad(const DownloadContext& context,
                                   const DownloadConfiguration& config, DownloadOutcomes& outcomes,
                                   DownloadPauses& pauses, DownloadRemoval& removal)
    : mContext(context), mConfig(config), mOutcomes(outcomes), mPauses(pauses), mRemoval(removal) {}

// Setting 1 takes HD44 and whatever the enum orders above it, so the result depends on the order
// of PlayerAudioQuality. Settings 2 and 3 want an exact match: a High copy does not satisfy 3.
// Setting 0, like an unknown number, matches nothing, which sends the caller on to the manifest.
bool DashDownloadRoad::qualityMatchesSetting(PlayerAudioQuality stored, int32_t downloadQuality) {
  switch (downloadQuality) {
    case 1:
      return stored >= PlayerAudioQuality::HD44;
    case 2:
      return stored == PlayerAudioQuality::High;
    case 3:
      return stored == PlayerAudioQuality::Low;
    default:
      return false;
  }
}

void DashDownloadRoad::chooseQuality(const DownloadItem& item) { chooseQualityOnSequence(item); }

// Ends the download at once when a whole copy already fits the setting; otherwise it may note the
// stored copy for removal and then asks for the manifest. Setting 0 cannot be settled here, since
// the quality it leads to is known only once beginDownload has the manifest.
void DashDownloadRoad::chooseQualityOnSequence(const DownloadItem& item) {
  const std::string id = item.mTrackUri.toString();
  const int32_t setting = mConfig.currentOnSequence().downloadQuality;
  PlayerAudioQuality stored = PlayerAudioQuality::Unknown;
  try {
    // A copy whose quality cannot be read counts as no copy: stored stays Unknown, both tests on
    // it below fail and the track is fetched.
    stored = DownloadStorage::getTrackQuality(TrackURI(id));
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not read the stored quality of " << item.mTrackUri << ": "
                      << e.what();
  }
  // The comparison of qualities stands first, so the stored bytes are read and checked only for a
  // copy that would be kept.
  if (stored != PlayerAudioQuality::Unknown && qualityMatchesSetting(stored, setting)) {
    if (DownloadStorage::hasWholeFragments(TrackURI(id), stored, kCheckStoredBytes)) {
      ENGINE_LOG(info) << "Correct quality for settings already downloaded for '" << item.mTrackUri
                       << "'. Skipping...";
      mOutcomes.onDownloadCompleteOnSequence(item, Error(Error::kNoError), false);
      return;
    }
    // A copy with a fragment file missing, cut or changed cannot play
    // offline: it is fetched again like a copy at the wrong quality.
    // Written at the same quality, the new copy goes over the damaged one
    // in place, or replaces one kept in another location.
    ENGINE_LOG(warning) << "The stored copy of " << item.mTrackUri
                        << " is damaged; downloading it again";
  }
  // A copy that fits the setting but is damaged is noted here as well. beginDownload drops that
  // note when the new copy gets the same quality. With setting 0 the note is left to beginDownload
  // altogether.
  if (stored != PlayerAudioQuality::Unknown && setting != 0) {
    mContext.lifetime.postKeepingAlive(
        [this, item, stored](const DownloadTurn&)
            PLENKOR_REQUIRES(DownloadSequence::current) { noteQualityReplacement(item, stored); });
  }
  requestDownloadManifest(item);
}

// Deletes nothing: it only records which quality is to go, so the stored copy stays in place while
// the new one is fetched.
void DashDownloadRoad::noteQualityReplacement(const DownloadItem& item, PlayerAudioQuality stored) {
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Track " << item.mTrackUri << " with intended quality "
                   << toString(static_cast<PlayerAudioQuality>(item.mQuality))
                   << " already exists at quality " << toString(stored)
                   << " will remove original after download";
  mRemoval.noteReplacedQuality(id, stored);
}

// Both answers are posted to the download sequence instead of being handled where they arrive. The
// outer callbacks copy the pointer to this object without using it; it is used only in the posted
// step, after the weak reference has been locked, so an answer that comes after the end of the
// lifetime does nothing.
void DashDownloadRoad::requestDownloadManifest(const DownloadItem& item) {
  const auto weak = mContext.lifetime.weak();
  // The fetcher may be gone when the locator answers: no callback needs it.
  auto fetcher = std::make_shared<DASHManifestFetcher>(
      item.mTrackUri, [](std::shared_ptr<TrackManifest>) {},
      [weak, this, item](const Error& error) {
        download_sequence::post([weak, this, item, error](const DownloadTurn&)
                                    PLENKOR_REQUIRES(DownloadSequence::current) {
                                      if (auto alive = weak.lock())
                                        mOutcomes.handleFinishedDownload(item, error);
                                    });
      },
      mContext.services.locator);
  fetcher->fetchForDownload(
      [weak, this, item](const std::string& manifest,
                         const std::optional<std::string>& substitute) {
        download_sequence::post([weak, this, item, manifest, substitute](const DownloadTurn&)
                                    PLENKOR_REQUIRES(DownloadSequence::current) {
                                      if (auto alive = weak.lock())
                                        onManifestReceived(item, manifest, substitute);
                                    });
      },
      &item);
}

// Accepts one manifest per attempt, hands it to storage and starts the parse, whose answer leads
// to fetchTrack. The items held here are snapshots: changes go through changeRunning, and the
// entry is looked up again after the writes because they can end the download.
void DashDownloadRoad::onManifestReceived(const DownloadItem& item, const std::string& manifest,
                                          const std::optional<std::string>& substituteZeln) {
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << item.mTrackUri;
  std::optional<DownloadItem> running = mContext.ledger.running(item.mTrackUri);
  // The download may have been removed between the request and this answer. The started mark is
  // cleared here because dispatchDownloadRequestOnSequence, which clears it for a download that
  // goes on, will not be reached.
  if (!running) {
    ENGINE_LOG(warning) << "The download request for " << item.mTrackUri
                        << " is removed. Stop processing manifest.";
    mContext.ledger.forgetStarted(item.mTrackUri);
    return;
  }
  // Either sign means that an earlier manifest was accepted: the flag covers the time until a
  // request exists, hasRequest the time after that. Without this test a second answer would store
  // and parse the manifest again.
  if (running->hasRequest() || running->mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << item.mTrackUri;
    return;
  }
  mContext.ledger.changeRunning(
      item.mTrackUri, [](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        pending.mDownloadInfoReceived = true;
      });
  // A copy: storage may refuse a write at once, inside the call, and the
  // refusal ends the download and erases its entry.
  DownloadItem accepted = *running;
  // The snapshot was taken before the ledger's entry changed, so the flag is set on it separately;
  // the save callbacks pass this copy on to the outcomes.
  accepted.mDownloadInfoReceived = true;
  const bool hasSubstitute = substituteZeln && !substituteZeln->empty();
  writeManifest(accepted, manifest);
  if (hasSubstitute) writeSubstituteZeln(accepted, *substituteZeln);
  const bool stillRunning = mContext.ledger.changeRunning(
      item.mTrackUri, [&](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        if (hasSubstitute) pending.mSubstituteZeln = substituteZeln;
        pending.mInitiatedTime = mContext.clock.monotonic();
      });
  // False when a refused write has already erased the entry: parsing would then carry on a
  // download that has ended. A true result is also what allows the next line to dereference the
  // lookup without a test.
  if (!stillRunning) return;
  const DownloadItem current = *mContext.ledger.running(item.mTrackUri);
  const auto weak = mContext.lifetime.weak();
  // A failed parse may arrive through the error callback or as an exception, and both end the
  // download. The callbacks post their work to the sequence; the catch block is already on it and
  // calls the OnSequence form directly.
  try {
    DASHParser::parseOnDemandManifest(
        manifest, TrackURI(id),
        [weak, this, current](std::shared_ptr<TrackManifest> parsed) {
          download_sequence::post([weak, this, current, parsed](const DownloadTurn&)
                                      PLENKOR_REQUIRES(DownloadSequence::current) {
                                        if (auto alive = weak.lock()) fetchTrack(current, parsed);
                                      });
        },
        [weak, this, current](const Error& error) {
          download_sequence::post([weak, this, current, error](const DownloadTurn&)
                                      PLENKOR_REQUIRES(DownloadSequence::current) {
                                        if (auto alive = weak.lock())
                                          mOutcomes.handleFinishedDownload(current, error);
                                      });
        },
        std::nullopt);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not parse the manifest of " << item.mTrackUri << ": " << e.what();
    mOutcomes.handleFinishedDownloadOnSequence(current, Error(Error::kManifestParsingFailed));
  }
}

// Building the identifiers can throw as well. That is passed to onManifestSaved as kFileWrite, so
// a manifest that cannot be keyed ends the download just as one that storage refuses.
void DashDownloadRoad::writeManifest(const DownloadItem& item, const std::string& manifest) {
  try {
    DownloadStorage::setManifest(
        ManifestIdentifier(TrackURI(item.mTrackUri.toString())), item.mReason, manifest,
        [weak = mContext.lifetime.weak(), this, item](const std::string&, const Error& error) {
          if (auto alive = weak.lock()) onManifestSaved(item, error);
        });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not key the manifest of " << item.mTrackUri << ": " << e.what();
    onManifestSaved(item, Error(Error::kFileWrite));
  }
}

void DashDownloadRoad::writeSubstituteZeln(const DownloadItem& item,
                                           const std::string& substituteZeln) {
  DownloadStorage::setSubstituteZeln(SubstituteIdentifier(TrackURI(item.mTrackUri.toString())),
                                     substituteZeln,
                                     [weak = mContext.lifetime.weak(), this, item, substituteZeln](
                                         const std::string&, const Error& error) {
                                       if (auto alive = weak.lock())
                                         onSubstituteZelnSaved(item, substituteZeln, error);
                                     });
}

// May run inside writeManifest or later, when storage answers. Success changes nothing but the
// log, since the parse and the transfer do not wait for the save. A failure ends the download even
// if its transfer is already under way.
void DashDownloadRoad::onManifestSaved(const DownloadItem& item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Manifest successfully saved for download uri: " << item.mTrackUri;
    return;
  }
  ENGINE_LOG(error) << "Saving manifest for " << item.mTrackUri
                    << " to local storage failed : " << error;
  mOutcomes.handleFinishedDownloadAnswered(item, error);
}

// Follows onManifestSaved: when the substitute cannot be stored, the download ends with that error
// instead of going on without it.
void DashDownloadRoad::onSubstituteZelnSaved(const DownloadItem& item,
                                             const std::string& substituteZeln,
                                             const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Successfully stored substitute ZELN for download: " << item.mTrackUri;
    return;
  }
  ENGINE_LOG(error) << "Failed to set substitute ZELN (" << substituteZeln
                    << ") for downlooad: " << item.mTrackUri;
  mOutcomes.handleFinishedDownloadAnswered(item, error);
}

// Looks at the network and the manifest before asking for the licence, so a download that cannot
// go on makes no licence request. beginDownload takes over with the licence's result.
void DashDownloadRoad::fetchTrack(const DownloadItem& item,
                                  const std::shared_ptr<TrackManifest>& manifest) {
  // Only this item is paused. It has no parser yet if this is its first attempt, so a later
  // restartDownloadOnSequence starts it over from chooseQuality instead of continuing a transfer.
  if (mPauses.isDownloadOnWifiOnly() && !DownloadPauses::isOnWifi()) {
    mContext.notifier.stalled(true, Error::kWiFiRequired);
    mPauses.pauseDownloadItem(item.mTrackUri.toString(), false);
    return;
  }
  // The cast gives null both for a null manifest and for one of another type, so these end the
  // same way as a DASH manifest without fragments.
  auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  if (!dash || dash->getFragmentCount() <= 0) {
    ENGINE_LOG(error) << "Fragment count is <= 0.";
    // Left pending, the download would hold its slot for good.
    mOutcomes.handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
    return;
  }
  // The callback keeps its own copies of the item and the manifest, as the answer may come long
  // after this call has returned.
  mContext.services.refreshOfflineLicense(
      TrackURI(item.mTrackUri.toString()), dash->getPsshList(),
      [weak = mContext.lifetime.weak(), this, item, dash](const Error& result) {
        download_sequence::post([weak, this, item, dash, result](const DownloadTurn&)
                                    PLENKOR_REQUIRES(DownloadSequence::current) {
                                      if (auto alive = weak.lock())
                                        beginDownload(item, dash, result);
                                    });
      });
}

// The last gate before the transfer: licence, representations, selected quality and stored copy
// are checked in that order. The item is a private copy on which selectQuality works; the ledger's
// entry takes over its quality only in takeRequest.
void DashDownloadRoad::beginDownload(DownloadItem item,
                                     const std::shared_ptr<DASHManifest>& manifest,
                                     const Error& licenseResult) {
  const std::string id = item.mTrackUri.toString();
  // An entry without a request still waits for its first transfer, so a licence error below ends
  // it. Once a request exists, such an error no longer fails the download, and the later test on
  // running leaves the transfer alone.
  const std::optional<DownloadItem> found = mContext.ledger.running(item.mTrackUri);
  const bool running = found && found->hasRequest();
  if (licenseResult == Error::kDeviceNotAuthorized) {
    mPauses.markDeviceNotAuthorized();
    // The flag has to be false again before the pause: the next attempt asks for a new manifest,
    // and onManifestReceived would turn that answer away as a duplicate. No outcome is reported
    // for the item, because the stall concerns all downloads.
    mContext.ledger.changeRunning(
        item.mTrackUri, [](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
          pending.mDownloadInfoReceived = false;
        });
    mContext.notifier.stalled(true, Error::kDeviceNotAuthorized);
    mPauses.pauseAllDownloadsOnSequence();
    return;
  }
  if (licenseResult != Error::kNoError && !running) {
    // Left pending, the download would hold its slot for good.
    ENGINE_LOG(error) << "Could not get the offline licence for " << item.mTrackUri << ": "
                      << licenseResult;
    mOutcomes.handleFinishedDownloadOnSequence(item, licenseResult);
    return;
  }
  const auto& representations = manifest->getRepresentations();
  // Only the first representation is examined, and an initialisation range that ends at byte 0 is
  // taken as missing. The codec itself is not looked at, whatever the log line says.
  if (representations.empty() || representations.front()->initialization.rangeEnd == 0) {
    ENGINE_LOG(warning)
        << "Trying to download a non-opus track. Will terminate the download with error.";
    mOutcomes.handleFinishedDownloadOnSequence(item, Error(Error::kContentNotAvailable));
    return;
  }
  if (running) {
    // The licence may answer more than once for one request.
    ENGINE_LOG(info) << "A download is already running for track: " << item.mTrackUri
                     << " ignoring this download request part of the license fetch.";
    return;
  }
  if (!item.selectQuality(manifest)) {
    ENGINE_LOG(error) << "No quality to download in the manifest of " << item.mTrackUri;
    mOutcomes.handleFinishedDownloadOnSequence(item, Error(Error::kManifestParsingFailed));
    return;
  }
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  const int32_t setting = mConfig.currentOnSequence().downloadQuality;
  // A new copy at the stored quality would write over the stored one's keys:
  // a failure part way would leave neither whole. (Unknown asks for any
  // quality: only the best-available setting skips on that.)
  const bool storedAtQuality = (quality != PlayerAudioQuality::Unknown || setting == 0) &&
                               DownloadStorage::findTrack(TrackURI(id), quality);
  // For storedAtQuality, Unknown with setting 2 is false without asking storage, while Unknown
  // with setting 0 does ask. As in chooseQualityOnSequence, the stored bytes are checked last, and
  // only for a copy that was found.
  if (storedAtQuality &&
      DownloadStorage::hasWholeFragments(TrackURI(id), quality, kCheckStoredBytes)) {
    ENGINE_LOG(info) << "Best available quality already downloaded. Skipping...";
    // chooseQualityOnSequence may have noted this very copy: with setting 2 and a Low copy stored,
    // Low is noted, and a manifest from which Low is then selected leads back to it. The note goes
    // before completion is reported, or the copy that now serves the download would still be
    // marked for removal.
    mRemoval.forgetReplacedQuality(id);
    mOutcomes.onDownloadCompleteOnSequence(item, Error(Error::kNoError), true);
    return;
  }
  if (storedAtQuality) {
    // The stored copy at this quality is damaged, so there is nothing whole
    // to lose: the new copy is written over it in place (or into the
    // primary store, and the damaged one goes from its own location once
    // the new one is complete). It is not a noted copy to remove once the
    // download ends, which would take the new one too.
    ENGINE_LOG(warning) << "The stored copy of " << item.mTrackUri << " at quality "
                        << toString(quality) << " is damaged; storing it again";
    mRemoval.forgetReplacedQuality(id);
  } else if (setting == 0) {
    // chooseQualityOnSequence noted nothing for setting 0. Now that the quality is selected and no
    // copy was found at it, a copy at another quality can be noted as the one to replace.
    const PlayerAudioQuality stored = DownloadStorage::getTrackQuality(TrackURI(id));
    if (stored != PlayerAudioQuality::Unknown) {
      mContext.lifetime.postKeepingAlive([this, item, stored](const DownloadTurn&)
                                             PLENKOR_REQUIRES(DownloadSequence::current) {
                                               noteQualityReplacement(item, stored);
                                             });
    }
  }
  try {
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    const uint64_t last = manifest->getLastByte(item.mQuality);
    // One request covers the whole representation. The last byte is an index and is included: for
    // 1,000 bytes it is 999.
    const Http::Request request = partRequest(item, manifest, 0, last);
    dispatchDownloadRequestOnSequence(item, request,
                                      makeHandler(item.mTrackUri, request, quality, manifest),
                                      manifest, key, false);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not prepare the download of " << item.mTrackUri << ": " << e.what();
    mOutcomes.handleFinishedDownloadOnSequence(item, Error(Error::kManifestParsingFailed));
  }
}

void DashDownloadRoad::restartDownload(const DownloadItem& item, bool resuming) {
  restartDownloadOnSequence(item, resuming);
}

// Continues after the bytes the parser has counted, or starts over when there is no parser with a
// manifest. An item that has left the ledger is ignored, without a report.
void DashDownloadRoad::restartDownloadOnSequence(const DownloadItem& item, bool resuming) {
  const std::optional<DownloadItem> initiated = mContext.ledger.running(item.mTrackUri);
  if (!initiated) return;
  const std::string id = initiated->mTrackUri.toString();
  mOutcomes.reportInitiated(*initiated);
  if (resuming) mContext.notifier.resumed(id, Error::kNoError);
  // As reportInitiated left it.
  DownloadItem pending = mContext.ledger.running(item.mTrackUri).value_or(*initiated);
  // takeRequest creates the parser along with the first request, so a missing parser means that no
  // transfer was dispatched and there are no bytes to continue from.
  const std::shared_ptr<DownloadDataParser> parser = pending.mDashParser;
  if (!parser || !parser->getManifest()) {
    ENGINE_LOG(info) << "The download of track: " << pending.mTrackUri
                     << " seems not started yet. Restarting the download for this track.";
    // Starting over asks for the manifest again, whose answer must not find
    // the download already accepted.
    mContext.ledger.changeRunning(
        pending.mTrackUri, [](DownloadItem& entry) PLENKOR_REQUIRES(DownloadSequence::current) {
          entry.mDownloadInfoReceived = false;
        });
    pending.mDownloadInfoReceived = false;
    const DownloadItem again = pending;
    // Posted so that this turn finishes before the download starts anew. Going through
    // chooseQuality means that the setting and the stored copy are looked at afresh.
    mContext.lifetime.postWhileAlive([this, again](const DownloadTurn&) PLENKOR_REQUIRES(
                                         DownloadSequence::current) { chooseQuality(again); });
    return;
  }
  const std::shared_ptr<DASHManifest>& manifest = parser->getManifest();
  const auto quality = static_cast<PlayerAudioQuality>(pending.mQuality);
  try {
    const uint64_t last = manifest->getLastByte(pending.mQuality);
    const uint64_t received = parser->getBytesReceived();
    // One side is a count, the other an index, so equal values still leave a byte to fetch. With
    // last at 999, 1,000 bytes received is complete, while 999 asks for byte 999 alone. Without
    // this test a complete download would ask for a range that starts behind its end.
    if (received > last) {
      // Progress goes out before completion, which may erase the entry. Should the progress report
      // itself have ended the download, the local copy stands in for the entry.
      mOutcomes.reportProgressOnSequence(pending.mTrackUri, 100, pending.mRequest);
      // As the progress left it.
      mOutcomes.handleFinishedDownloadOnSequence(
          mContext.ledger.running(pending.mTrackUri).value_or(pending), Error(Error::kNoError));
      return;
    }
    // The key is built as in beginDownload, but takeRequest needs it only to create a parser. The
    // one found above is kept, with the key it was made with.
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    // Bytes 0 to received - 1 are in hand, so the count is also the index of the first missing
    // byte.
    const Http::Request request = partRequest(pending, manifest, received, last);
    const DownloadItem current = pending;
    dispatchDownloadRequestOnSequence(current, request,
                                      makeHandler(current.mTrackUri, request, quality, manifest),
                                      manifest, key, true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not continue the download of " << pending.mTrackUri << ": "
                      << e.what();
    mOutcomes.handleFinishedDownloadOnSequence(pending, Error(Error::kManifestParsingFailed));
  }
}

// ---------------------------------------------------------------------------
// Dispatch and the transfer's callbacks

void DashDownloadRoad::dispatchDownloadRequest(
    const DownloadItem& item, const Http::Request& request,
    const std::shared_ptr<DownloadDashResponseHandler>& handler,
    const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId,
    bool restart) {
  dispatchDownloadRequestOnSequence(item, request, handler, manifest, storageId, restart);
}

// Both the first request and a restart pass through here. The entry gets its request and parser
// first, the parser then learns of the request, and only after that does the transfer start, so
// its callbacks find all three in place.
void DashDownloadRoad::dispatchDownloadRequestOnSequence(
    const DownloadItem& item, const Http::Request& request,
    const std::shared_ptr<DownloadDashResponseHandler>& handler,
    const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId,
    bool restart) {
  // Stands before the check so that the mark is cleared for a removed download too.
  mContext.ledger.forgetStarted(item.mTrackUri);
  // The code below relies on this: the parser is set only from within the entry, and without an
  // entry the pointer would still be null at setRequest.
  if (!mContext.ledger.isRunning(item.mTrackUri)) {
    ENGINE_LOG(warning) << "The download request for " << item.mTrackUri << " is removed.";
    return;
  }
  std::shared_ptr<DownloadDataParser> parser;
  mContext.ledger.changeRunning(
      item.mTrackUri, [&](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        parser = takeRequest(pending, item, request, manifest, storageId);
      });
  parser->setRequest(request);
  auto policy = std::make_unique<Http::DownloadRetryPolicy>();
  // A restart returns before the initiation metrics, because restartDownloadOnSequence has already
  // called reportInitiated. Its request also goes out through Http::download, where a first one
  // uses Http::get.
  if (restart) {
    Http::download(request, handler, Http::kRequestIdHeader, std::move(policy));
    return;
  }
  Http::get(request, handler, Http::kRequestIdHeader, std::move(policy));
  // The start time set when the manifest was accepted is replaced, so it now counts from the
  // sending of the request and leaves out the wait for the parse and the licence. Clearing
  // mInitiationPending records that the initiation has been reported.
  mContext.ledger.changeRunning(
      item.mTrackUri, [&](DownloadItem& pending) PLENKOR_REQUIRES(DownloadSequence::current) {
        pending.mInitiatedTime = mContext.clock.monotonic();
        mContext.metrics.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                               request.uri().toString());
        pending.mInitiationPending = false;
      });
}

// Called from within changeRunning, so the request, the quality and the parser enter the entry in
// one step. An existing parser is returned as it is: its count of received bytes is what a restart
// continues from, and the manifest and storage key passed in are then unused.
std::shared_ptr<DownloadDataParser> DashDownloadRoad::takeRequest(
    DownloadItem& pending, const DownloadItem& item, const Http::Request& request,
    const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId) {
  pending.mRequest = request;
  // This is where the quality selected in beginDownload reaches the ledger;
  // restartDownloadOnSequence later reads it back from there.
  pending.mQuality = item.mQuality;
  if (!pending.mDashParser) {
    // Weakly held: the parser lives inside the engine's own item.
    const auto weak = mContext.lifetime.weak();
    // Copied because the callback can run after this reference to the entry has ceased to be
    // valid.
    const URI uri = pending.mTrackUri;
    DownloadOutcomes& outcomes = mOutcomes;
    pending.mDashParser = std::make_shared<DownloadDataParser>(
        pending.mTrackUri, static_cast<PlayerAudioQuality>(pending.mQuality), pending.mReason,
        manifest, storageId,
        // Reported inside a relay step on the sequence, or from a stored
        // write's answer, which may come at once inside that step or later.
        [weak, &outcomes](const URI& progressUri, float percent,
                          const Http::Request& progressRequest) {
          if (auto alive = weak.lock()) {
            outcomes.reportProgressAnswered(progressUri, percent, progressRequest);
          }
        },
        [weak, &outcomes, uri](const StorageIdentifier& finishedId, const Error& error) {
          if (auto alive = weak.lock()) outcomes.onTransferFinishedAnswered(uri, finishedId, error);
        });
  }
  return pending.mDashParser;
}

// Builds a new handler for each request, with the configuration as it stands now. Its callbacks do
// no work themselves: each copies its arguments into a step posted to the sequence, which runs
// only while the lifetime lasts. They carry the track's URI, under which the ledger finds the
// item, beside the request, whose URI is a different one.
std::shared_ptr<DownloadDashResponseHandler> DashDownloadRoad::makeHandler(
    const URI& uri, const Http::Request& request, PlayerAudioQuality quality,
    const std::shared_ptr<DASHManifest>& manifest) {
  const DownloadLifetime life = mContext.lifetime;
  ThroughputWindow& throughput = mOutcomes.throughput();
  return std::make_shared<DownloadDashResponseHandler>(
      request.uri(), quality, manifest, mConfig.currentOnSequence(), *mContext.services.volume,
      [life, this, uri](uint64_t bytes, const Http::Request& r) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayProgress(uri, bytes, r);
        });
      },
      [life, this, uri](const Http::Request& r, const Error& error) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayInitRequestComplete(uri, r, error);
        });
      },
      [life, this, uri](const Http::Request& r) {
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayRequestComplete(uri, r);
        });
      },
      [life, &throughput](std::chrono::steady_clock::time_point time, int64_t ms, uint64_t bytes) {
        // Unlike the other callbacks, this one does not go through the ledger: a measurement is
        // recorded even if its download has since been removed. The window belongs to the outcomes
        // and is held by reference, which the lifetime check covers.
        life.postWhileAlive([=, &throughput](const DownloadTurn&) PLENKOR_REQUIRES(
                                DownloadSequence::current) { throughput.record(time, ms, bytes); });
      },
      [life, this, uri](const URI&, const std::string& data, const Http::Request& r) {
        // The URI that the handler supplies is ignored in favour of the track's. The data is
        // copied into the posted step, since the reference need not outlast the callback.
        life.postWhileAlive([=](const DownloadTurn&) PLENKOR_REQUIRES(DownloadSequence::current) {
          relayRequestData(uri, data, r);
        });
      });
}

// Each relay holds its own reference to the parser: the parser's outcome may
// end the download, and erase the item, inside the call.
void DashDownloadRoad::relayRequestData(const URI& uri, std::string data,
                                        const Http::Request& request) {
  // The ledger decides by track and request whether there is an item to relay to. Without one, or
  // with an item that has no parser yet, the data is dropped. The fifth argument is true for data
  // and progress and false for the two completions.
  const std::optional<DownloadItem> item =
      mContext.ledger.relayTarget(uri, request, false, DownloadLedger::kRelayPaused, true,
                                  DownloadLedger::kRelayTransferMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->handleRequestData(data, request);
}

void DashDownloadRoad::relayInitRequestComplete(const URI& uri, const Http::Request& request,
                                                const Error& error) {
  // The third argument tells the ledger whether the request ended by being cancelled; the other
  // relays pass false there. If an item is returned, the parser gets the error unchanged, a
  // cancellation included.
  const std::optional<DownloadItem> item = mContext.ledger.relayTarget(
      uri, request, error == Error::kNetworkRequestCancelled, DownloadLedger::kRelayPaused, false,
      DownloadLedger::kRelayCompleteMissing);
  if (auto parser = item ? item->mDashParser : nullptr)
    parser->onInitRequestComplete(request, error);
}

void DashDownloadRoad::relayRequestComplete(const URI& uri, const Http::Request& request) {
  // Only the end of the request is passed on here. Whether the download is complete is for the
  // parser to report, through the finish callback that takeRequest gave it.
  const std::optional<DownloadItem> item = mContext.ledger.relayTarget(
      uri, request, false, DownloadLedger::kRelayPaused, false,
      "When trying to set data in downloadItem for iOS, could not find pending download for ");
  if (auto parser = item ? item->mDashParser : nullptr) parser->onRequestComplete(request);
}

void DashDownloadRoad::relayProgress(const URI& uri, uint64_t bytes, const Http::Request& request) {
  // The byte count goes to the parser, not straight to the outcomes: the parser turns it into the
  // percentage that its progress callback reports.
  const std::optional<DownloadItem> item =
      mContext.ledger.relayTarget(uri, request, false, DownloadLedger::kRelayPaused, true,
                                  DownloadLedger::kRelayProgressMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->onProgress(bytes, request);
}

}  // namespace plenkor
