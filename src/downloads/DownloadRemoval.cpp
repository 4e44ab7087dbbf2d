// Removal of stored downloads: what a cancelled, failed or superseded
// download leaves behind, and the removals the host asks for.
#include "downloads/DownloadRemoval.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadPaths.h"
#include "downloads/DownloadPauses.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/PlayerAudioQualityNames.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// The context is copied, while the configuration and the pauses are held by reference and must
// outlive this object.
DownloadRemoval::DownloadRemoval(const DownloadContext& context,
                                 const DownloadConfiguration& config, DownloadPauses& pauses)
    : mContext(context), mConfig(config), mPauses(pauses) {}

// A true answer can be out of date once the lock is released: removeAllDownloads may clear the
// flag right after, unless the caller runs on the download sequence too.
bool DownloadRemoval::isValid() const {
  MutexLock lock(mMutex);
  return mValid;
}

bool DownloadRemoval::removalsUnderway() const {
  MutexLock lock(mMutex);
  return !mLocationsBeingRemoved.empty();
}

void DownloadRemoval::noteReplacedQuality(const std::string& trackUri, PlayerAudioQuality stored) {
  MutexLock lock(mMutex);
  mReplacedQualities.insert(TrackQualityEntry(static_cast<int32_t>(stored), trackUri));
}

void DownloadRemoval::forgetReplacedQuality(const std::string& trackUri) {
  MutexLock lock(mMutex);
  mReplacedQualities.erase(TrackQualityEntry(0, trackUri));
}

void DownloadRemoval::noteQuickplayRemoval(const std::string& trackUri) {
  MutexLock lock(mMutex);
  mQuickplayRemovals.insert(trackUri);
}

void DownloadRemoval::noteLocationsBeingRemoved(const std::vector<fs::path>& paths) {
  MutexLock lock(mMutex);
  mLocationsBeingRemoved.insert(mLocationsBeingRemoved.end(), paths.begin(), paths.end());
}

// ---------------------------------------------------------------------------
// What a download leaves behind

void DownloadRemoval::removeReplacedCopy(const DownloadItem& item, std::function<void()> then) {
  const URI uri = item.mTrackUri;
  if (!item.isCatalogueTrack()) {
    removeNotedCopy(uri, std::move(then));
    return;
  }
  const std::string id = uri.toString();
  // The new copy went to the primary (or quickplay) store; a copy at its
  // quality elsewhere is the one it was downloaded to replace (a damaged
  // one), and a read must not find that first.
  auto next = std::make_shared<std::function<void()>>(
      [alive = mContext.lifetime.hold(), this, uri, then = std::move(then)]() mutable {
        // Hands `then` on by moving it out, so this step is good for a single run. It sits behind
        // a shared pointer because the storage callback and the catch block both need it.
        removeNotedCopy(uri, std::move(then));
      });
  // A throw must not break the chain: the caller's `then` is still owed, so the catch block goes
  // on to the noted copy.
  try {
    DownloadStorage::removeOtherCopies(
        TrackURI(id), static_cast<PlayerAudioQuality>(item.mQuality),
        [uri, next](const std::string&, const Error& removal) {
          // The new copy stands either way; an older one left behind is
          // found again at the next download of the track.
          if (removal.isError()) {
            ENGINE_LOG(error) << "Could not remove the older copies of " << uri << ": " << removal;
          }
          (*next)();
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << uri << ": " << e.what();
    (*next)();
  }
}

// A noted quickplay copy goes first and alone: `then` runs without waiting for storage, and a
// replaced quality noted for the same track is not looked up. Otherwise `then` waits for the
// removal's answer, or runs at once when no quality is noted.
void DownloadRemoval::removeNotedCopy(const URI& uri, std::function<void()> then) {
  const std::string id = uri.toString();
  bool quickplayCopy = false;
  {
    // The lock ends with this block, since removeQuickplayTrack takes mMutex itself and calls into
    // storage.
    MutexLock lock(mMutex);
    quickplayCopy = mQuickplayRemovals.count(id) != 0;
  }
  if (quickplayCopy) {
    removeQuickplayTrack(uri);
    then();
    return;
  }
  const PlayerAudioQuality replaced = findReplacedQuality(uri);
  // Must follow the lookup above, which reads the same records.
  forgetReplacedQuality(id);
  if (replaced == PlayerAudioQuality::Unknown) {
    then();
    return;
  }
  // Whatever the removal answers, the download has ended: `then` runs once.
  auto finish = std::make_shared<std::function<void()>>(std::move(then));
  try {
    DownloadStorage::removeTrackQuality(
        TrackURI(id), replaced,
        [weak = mContext.lifetime.weak(), id, finish](const std::string&, const Error& removal) {
          // The lifetime is held weakly: if it has ended by the time storage answers, the log line
          // is skipped, yet `finish` still runs.
          if (auto alive = weak.lock()) onInvalidDownloadRemoved(id, removal);
          (*finish)();
        });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << uri << ": " << e.what();
    (*finish)();
  }
}

// Works on the notes and on the item's own parts; storage is not asked for the older copy. Only a
// catalogue track goes on to removePartialDownload, so the owned-track branch there is not reached
// from here.
void DownloadRemoval::discardFailedDownload(const DownloadItem& item) {
  const std::string id = item.mTrackUri.toString();
  // The copy this download was to replace stays: it is the one the user has.
  {
    MutexLock lock(mMutex);
    mReplacedQualities.erase(TrackQualityEntry(0, id));
    mQuickplayRemovals.erase(id);
  }
  // What it wrote goes, as a cancel's does; a copy it wrote over in place
  // stays for a play online to mend.
  if (item.isCatalogueTrack()) removePartialDownload(id, item);
}

PlayerAudioQuality DownloadRemoval::findReplacedQuality(const URI& uri) const {
  MutexLock lock(mMutex);
  const std::string id = uri.toString();
  for (const TrackQualityEntry& entry : mReplacedQualities) {
    ENGINE_LOG(debug) << "uri: " << Masked::url(entry.uri)
                      << " quality: " << toString(static_cast<PlayerAudioQuality>(entry.quality));
    // The range test guards the returned cast, so a recorded number below 0 or above UHD192 counts
    // as no record: -1 for this track leads on to the next entry and, without another match, to
    // Unknown.
    if (entry.uri == id && entry.quality >= 0 &&
        entry.quality <= static_cast<int32_t>(PlayerAudioQuality::UHD192)) {
      return static_cast<PlayerAudioQuality>(entry.quality);
    }
  }
  return PlayerAudioQuality::Unknown;
}

// Only logs: a copy that could not be removed does not change the download's own outcome.
void DownloadRemoval::onInvalidDownloadRemoved(const std::string& downloadId, const Error& error) {
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId;
  } else {
    ENGINE_LOG(info) << "Removed invalid download successful for " << downloadId;
  }
}

// Chooses by kind: an owned track has a working file, a catalogue track has parts in a store, and
// an item of neither kind is left without a change.
void DownloadRemoval::removePartialDownload(const std::string& downloadId,
                                            const DownloadItem& item) const {
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  ENGINE_LOG(info) << "Removing partial download for " << downloadId << " at quality "
                   << toString(quality);
  if (item.isOwnedTrack()) {
    DownloadPaths::removeWorkingFile(item);
    return;
  }
  if (!item.isCatalogueTrack()) return;
  // From the store the download wrote into: a partial download has no
  // completed entry by which another store could be found, and a copy kept
  // in another location is no reason to leave its parts there.
  try {
    DownloadStorage::removeEndedDownload(
        TrackURI(downloadId), quality,
        [alive = mContext.lifetime.hold(), downloadId](const std::string&, const Error& error) {
          onInvalidDownloadRemoved(downloadId, error);
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId << ": " << e.what();
  }
}

// Starts the removal and does not wait for its answer, which is only logged. The quickplay note is
// erased even when storage fails or throws, so it does not trigger the same removal again.
void DownloadRemoval::removeQuickplayTrack(const URI& uri) {
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Removing quickplay track " << uri;
  try {
    DownloadStorage::removeTrack(
        TrackURI(id),
        [alive = mContext.lifetime.hold(), id](const std::string&, const Error& error) {
          onInvalidDownloadRemoved(id, error);
        },
        true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << uri << ": " << e.what();
  }
  // Taken only now, so that the lock is not held during the storage call, whose callback may come
  // from another thread.
  MutexLock lock(mMutex);
  mReplacedQualities.erase(TrackQualityEntry(1, id));
  mQuickplayRemovals.erase(id);
}

// ---------------------------------------------------------------------------
// Removal

void DownloadRemoval::removeDownload(const std::string& trackId, DownloadReason reason) {
  const auto code = static_cast<int32_t>(reason);
  DownloadItem item;
  try {
    // The item is built only to ask for the track's kind and id, so its priority of 0 has no
    // effect. When construction throws, the default item stays and the checks below go on with it.
    item = DownloadItem(trackId, 0, code, mConfig.currentOnSequence());
  } catch (const std::exception&) {
  }
  if (item.isOwnedTrack()) {
    ENGINE_LOG(error) << "Zarnel is not responsible for removing owned content. The client will "
                         "need to remove that download";
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kFileException));
    return;
  }
  // The id becomes a key prefix: an empty or path-like one could name
  // every key of a store.
  if (trackId.empty() || !DownloadPaths::isSafeTrackId(item.getTrackId())) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId;
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  std::optional<TrackURI> uri;
  try {
    uri.emplace(trackId);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId << ": " << e.what();
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  // Read before the removal, because afterwards the copy is gone and its quality could no longer
  // be reported in the metric.
  const PlayerAudioQuality quality = DownloadStorage::getTrackQuality(*uri);
  DownloadStorage::removeTrack(
      *uri,
      [alive = mContext.lifetime.hold(), this, trackId, code, quality](const std::string&,
                                                                       const Error& error) {
        onDownloadRemoved(trackId, code, quality, error);
      },
      false);
}

// The metric covers successful removals only, while the notifier is told of both outcomes.
// Requests refused before storage is asked pass Unknown as the quality.
void DownloadRemoval::onDownloadRemoved(const std::string& downloadId, int32_t reason,
                                        PlayerAudioQuality quality, const Error& error) const {
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing the download failed for " << downloadId;
  } else {
    mContext.metrics.sendDownloadRemoved(URI(downloadId), static_cast<int32_t>(quality), reason);
    ENGINE_LOG(info) << "Removed download successful for " << downloadId;
  }
  mContext.notifier.removed(downloadId, error);
}

// An empty list is not the same as no list: it clears no location, yet still makes the engine
// invalid and cancels the paused and running downloads. With no list, the configured locations are
// used.
void DownloadRemoval::removeAllDownloads(const std::optional<std::vector<std::string>>& locations) {
  std::vector<fs::path> paths;
  if (locations) {
    for (const std::string& location : *locations) {
      try {
        paths.push_back(Filesystem::toPath(location));
      } catch (const std::exception& e) {
        ENGINE_LOG(error) << "Cannot remove downloads from " << unmasked(location) << ": "
                          << e.what();
      }
    }
  } else {
    const DownloadStorageConfig& config = mConfig.currentOnSequence();
    paths.push_back(config.primaryDownloadStoragePath);
    // An unset quickplay path is left out: primary /a with additional /b gives the list /a, /b,
    // with no empty path between them to clear.
    if (!config.quickplayStoragePath.empty()) paths.push_back(config.quickplayStoragePath);
    for (const fs::path& path : config.additionalDownloadStoragePaths) paths.push_back(path);
  }
  ENGINE_LOG(info) << "Remove all Downloads";
  ENGINE_LOG(info) << "PausedDownloads: " << mContext.ledger.pausedCount();
  ENGINE_LOG(info) << "PendingDownloads: " << mContext.ledger.runningCount();
  ENGINE_LOG(info) << "Queued Downloads: " << mContext.ledger.queuedCountOnSequence();
  {
    MutexLock lock(mMutex);
    // Cleared before the cancels: the scheduler's canStartDownload asks isValid, so a slot freed
    // by a cancel is not filled from the queue.
    mValid = false;
  }
  for (const auto& entry : mContext.ledger.pausedItems()) {
    mPauses.cancelDownloadOnSequence(entry.first.toString());
  }
  for (const auto& entry : mContext.ledger.runningItems()) {
    mPauses.cancelDownloadOnSequence(entry.first.toString());
  }
  // Must come before the first clear: the callback looks its path up in this list, and an early
  // answer would otherwise count as an unknown path.
  noteLocationsBeingRemoved(paths);
  for (const fs::path& path : paths) {
    ENGINE_LOG(info) << "Removing all downloads from " << path.string();
    DownloadStorage::clear(path, [alive = mContext.lifetime.hold(), this, path](
                                     const std::string&, const Error& error) {
      onRemoveAllCompleted(Filesystem::toUtf8(path), error);
    });
  }
}

// Takes one matching entry off the list, on failure as on success, so removalsUnderway turns false
// once each noted location has answered. Two notes for /a and one for /b need three answers.
void DownloadRemoval::onRemoveAllCompleted(const std::string& location, const Error& error) {
  fs::path path;
  try {
    path = Filesystem::toPath(location);
  } catch (const std::exception&) {
  }
  bool known = false;
  {
    MutexLock lock(mMutex);
    // Compares the native text exactly, without normalising: /a/b and /a/./b are different
    // locations here.
    const auto found =
        std::find_if(mLocationsBeingRemoved.begin(), mLocationsBeingRemoved.end(),
                     [&](const fs::path& each) { return each.native() == path.native(); });
    known = found != mLocationsBeingRemoved.end();
    if (known) mLocationsBeingRemoved.erase(found);
  }
  if (!known) {
    ENGINE_LOG(warning) << "Received callback for remove all on an unknown path: "
                        << unmasked(location);
  }
  // An unknown location is reported to the host as well. The lock is already released here, so it
  // is not held while the notifier runs.
  mContext.notifier.removed(location, error);
}

}  // namespace plenkor
