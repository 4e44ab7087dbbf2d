// Removal of stored downloads: what a cancelled, failed or superseded
// download leaves behind, and the removals the host asks for.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/PlayerAudioQualityNames.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// ---------------------------------------------------------------------------
// What a download leaves behind

void DownloadCoordinatorEngine::removeReplacedCopy(const URI& uri, std::function<void()> then) {
  // Clears away the copy that a new download takes the place of, then calls `then`. A quickplay
  // copy is handled first, next a copy noted in mReplacedQualities; with neither, `then` runs at
  // once.
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  // The id was put in this set by startNextDownload, when a user-initiated request found a
  // quickplay copy at another quality.
  if (mQuickplayRemovals.count(id) != 0) {
    removeQuickplayTrack(uri);
    // Runs as soon as the removal has been asked for; its answer is only logged.
    then();
    return;
  }
  // Must come before the erase below, which drops the entry this lookup reads.
  const PlayerAudioQuality replaced = findReplacedQuality(uri);
  mReplacedQualities.erase(TrackQualityEntry(0, id));
  if (replaced == PlayerAudioQuality::Unknown) {
    then();
    return;
  }
  // Whatever the removal answers, the download has ended: `then` runs once.
  auto finish = std::make_shared<std::function<void()>>(std::move(then));
  // The pending removal does not keep the engine alive. If the engine is gone by then, only the
  // logging is skipped and `finish` still runs.
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  try {
    DownloadStorage::removeTrackQuality(TrackURI(id), replaced,
                                        [weak, id, finish](const std::string&, const Error& removal) {
                                          if (auto engine = weak.lock()) {
                                            engine->onInvalidDownloadRemoved(id, removal);
                                          }
                                          (*finish)();
                                        });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
    (*finish)();
  }
}

// Forgets the plans tied to a failed download, then removes its data according to what storage
// holds for the track: nothing if this quality is complete, only this quality's parts if another
// quality is stored, and everything if there is no copy.
void DownloadCoordinatorEngine::discardFailedDownload(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  // The copy this download was to replace stays: it is the one the user has.
  mReplacedQualities.erase(TrackQualityEntry(0, id));
  // The quickplay copy stays too. With the mark left in place, a later removeReplacedCopy for this
  // track would still delete it.
  mQuickplayRemovals.erase(id);
  if (!item.isCatalogueTrack()) return;
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  try {
    const TrackURI track(id);
    // A complete copy at this quality is an earlier download, never this
    // one's partial data: a download at a stored quality does not start.
    if (DownloadStorage::findTrack(track, quality)) return;
    // Another quality is stored, for example High while a UHD192 download failed. Only the parts
    // of the failed quality may go, or the playable copy would be lost with them.
    if (DownloadStorage::getTrackQuality(track) != PlayerAudioQuality::Unknown) {
      removePartialDownload(id, item);
      return;
    }
    // No copy at all: its manifest and substitute go with its parts.
    auto self = shared_from_this();
    // The last argument tells storage whether this was a quickplay download, as in
    // removePartialDownload.
    DownloadStorage::removeUnfinishedTrack(
        track,
        [self, id](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(id, error);
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    // A failed clean-up is only logged, and the exception does not reach the caller that is ending
    // the download.
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
  }
}

// Scans the noted entries for this id and returns the first one with a usable quality. Unknown is
// the answer for no match, and removeReplacedCopy takes it to mean there is nothing to remove.
PlayerAudioQuality DownloadCoordinatorEngine::findReplacedQuality(const URI& uri) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  for (const TrackQualityEntry& entry : mReplacedQualities) {
    ENGINE_LOG(debug) << "uri: " << entry.uri
                      << " quality: " << toString(static_cast<PlayerAudioQuality>(entry.quality));
    // The number is checked before the cast, so a value below 0 or above UHD192 never becomes an
    // enum value. Such an entry is passed over and the scan goes on.
    if (entry.uri == id && entry.quality >= 0 &&
        entry.quality <= static_cast<int32_t>(PlayerAudioQuality::UHD192)) {
      return static_cast<PlayerAudioQuality>(entry.quality);
    }
  }
  return PlayerAudioQuality::Unknown;
}

// Common end of the clean-up removals. It only logs, so a failed clean-up changes no engine state
// and the host is not told from here.
void DownloadCoordinatorEngine::onInvalidDownloadRemoved(const std::string& downloadId,
                                                         const Error& error) {
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId;
  } else {
    ENGINE_LOG(info) << "Removed invalid download successful for " << downloadId;
  }
}

void DownloadCoordinatorEngine::removePartialDownload(const std::string& downloadId,
                                                      const DownloadItem& item) {
  // Removes the data of one unfinished quality. An owned track is a single file in its download
  // folder and is deleted directly; a catalogue track goes through storage, which answers later.
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  ENGINE_LOG(info) << "Removing partial download for " << downloadId << " at quality "
                   << toString(quality);
  if (item.isOwnedTrack()) {
    // The id is joined to the folder on the next lines, so an id such as ".." would lead out of
    // it.
    if (!isSafeTrackId(item.getTrackId())) return;
    std::error_code ignored;
    const fs::path file = item.mDownloadFolder / item.getTrackId();
    // With an error code the test does not throw; if it fails it answers false, and the file is
    // left alone.
    if (fs::exists(file, ignored)) Filesystem::removeFile(file);
    return;
  }
  if (!item.isCatalogueTrack()) return;
  // The store the download wrote into: a partial download has no completed
  // entry by which another store could be found.
  auto self = shared_from_this();
  try {
    DownloadStorage::removeTrackQualityInStore(
        TrackURI(downloadId), quality,
        [self, downloadId](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(downloadId, error);
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    // Covers an id that TrackURI refuses as well as a storage failure.
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId << ": "
                      << e.what();
  }
}

// Deletes the quickplay copy that a user-initiated download has made superfluous. It returns
// without waiting for the answer, which goes to the log.
void DownloadCoordinatorEngine::removeQuickplayTrack(const URI& uri) {
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Removing quickplay track " << id;
  auto self = shared_from_this();
  try {
    DownloadStorage::removeTrack(
        TrackURI(id),
        [self, id](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(id, error);
        },
        true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
  }
  // Both notes are dropped even if the call above threw, so the removal is attempted once and not
  // repeated at the next download of this track.
  mReplacedQualities.erase(TrackQualityEntry(1, id));
  mQuickplayRemovals.erase(id);
}

// ---------------------------------------------------------------------------
// Removal

void DownloadCoordinatorEngine::removeDownload(const std::string& trackId,
                                               DownloadReason reason) {
  // Checks the id, then hands the removal to storage. Each refusal goes through onDownloadRemoved
  // with an error, as the storage answer does, so the host hears an outcome for a refused id too.
  const auto code = static_cast<int32_t>(reason);
  // Built only to classify the id. If the constructor throws, the default item stays in place and
  // goes through the same checks.
  DownloadItem item;
  try {
    item = DownloadItem(trackId, 0, code, mStorageConfig);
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
  if (trackId.empty() || !isSafeTrackId(item.getTrackId())) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId;
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  // Optional, because the value must be built inside the try block and still be usable after it.
  std::optional<TrackURI> uri;
  try {
    uri.emplace(trackId);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId << ": " << e.what();
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  // Read before the removal, since storage can no longer tell it afterwards. The removed event
  // needs it.
  const PlayerAudioQuality quality = DownloadStorage::getTrackQuality(*uri);
  auto self = shared_from_this();
  DownloadStorage::removeTrack(
      *uri,
      [self, trackId, code, quality](const std::string&, const Error& error) {
        self->onDownloadRemoved(trackId, code, quality, error);
      },
      false);
}

void DownloadCoordinatorEngine::onDownloadRemoved(const std::string& downloadId, int32_t reason,
                                                  PlayerAudioQuality quality, const Error& error) {
  // A failure sends no removed event to the metrics, but the listener below is told in both cases
  // and reads the outcome from the error.
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing the download failed for " << downloadId;
  } else {
    mMetricsHandler.sendDownloadRemoved(URI(downloadId), static_cast<int32_t>(quality), reason);
    ENGINE_LOG(info) << "Removed download successful for " << downloadId;
  }
  notifyListener("downloadRemoved", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadRemoved(downloadId, EngineError::fromError(error));
  });
}

void DownloadCoordinatorEngine::removeAllDownloads(
    const std::optional<std::vector<std::string>>& locations) {
  // Works in a fixed order: collect the folders, refuse new requests, cancel the running and
  // paused downloads, note the folders, then clear them. Cancelling comes before clearing because
  // a live transfer could write into a folder being emptied.
  auto held = mLock.scopedUnlock();
  std::vector<fs::path> paths;
  // An empty list is not the same as no list: it clears no folder, yet the engine still stops
  // taking requests and cancels its downloads.
  if (locations) {
    for (const std::string& location : *locations) {
      // A location that cannot become a path is logged and left out, and the others are still
      // cleared.
      try {
        paths.push_back(Filesystem::toPath(location));
      } catch (const std::exception& e) {
        ENGINE_LOG(error) << "Cannot remove downloads from " << location << ": " << e.what();
      }
    }
  } else {
    // With no list, the configured folders are used. The owned-content folder is not added, in
    // keeping with removeDownload, which leaves owned files to the client.
    paths.push_back(mStorageConfig.primaryDownloadStoragePath);
    if (!mStorageConfig.quickplayStoragePath.empty()) {
      paths.push_back(mStorageConfig.quickplayStoragePath);
    }
    for (const fs::path& path : mStorageConfig.additionalDownloadStoragePaths) {
      paths.push_back(path);
    }
  }
  ENGINE_LOG(info) << "Remove all Downloads";
  ENGINE_LOG(info) << "PausedDownloads: " << mPausedDownloads.size();
  ENGINE_LOG(info) << "PendingDownloads: " << mPendingDownloads.size();
  ENGINE_LOG(info) << "Queued Downloads: " << mRequestQueue.size();
  // Set before the cancels. From here downloadTracks answers new requests with kRemovalInProgress.
  mValid = false;
  // The loop runs over a copy, because cancelDownload may change the map and erasing the current
  // entry would break the iteration.
  const ItemMap paused = mPausedDownloads;
  for (const auto& entry : paused) cancelDownload(entry.first.toString());
  // Copied only after the paused downloads are cancelled, so it reflects whatever those cancels
  // did to the map.
  const ItemMap pending = mPendingDownloads;
  for (const auto& entry : pending) cancelDownload(entry.first.toString());
  // Noted before the first clear call. An answer that came earlier would find no entry and be
  // logged as an unknown path.
  mLocationsBeingRemoved.insert(mLocationsBeingRemoved.end(), paths.begin(), paths.end());
  auto self = shared_from_this();
  for (const fs::path& path : paths) {
    ENGINE_LOG(info) << "Removing all downloads from " << path.string();
    DownloadStorage::clear(path, [self, path](const std::string&, const Error& error) {
      self->onRemoveAllCompleted(Filesystem::toUtf8(path), error);
    });
  }
}

void DownloadCoordinatorEngine::onRemoveAllCompleted(const std::string& location,
                                                     const Error& error) {
  // Answers one cleared folder. It takes the folder off the list and tells the listener, even when
  // the folder was not on the list.
  auto held = mLock.scopedUnlock();
  fs::path path;
  try {
    path = Filesystem::toPath(location);
  } catch (const std::exception&) {
  }
  // Compares the exact text of the paths: "/a//b" and "/a/b" are equal as fs::path values but do
  // not match here. The text must therefore survive the trip through toUtf8 and toPath unchanged.
  const auto found = std::find_if(
      mLocationsBeingRemoved.begin(), mLocationsBeingRemoved.end(),
      [&](const fs::path& each) { return each.native() == path.native(); });
  if (found != mLocationsBeingRemoved.end()) {
    // Takes out one entry only, so a folder that was listed twice needs two answers.
    mLocationsBeingRemoved.erase(found);
  } else {
    ENGINE_LOG(warning) << "Received callback for remove all on an unknown path: " << location;
  }
  // Here the listener receives a folder path where removeDownload gives it a track id.
  notifyListener("downloadRemoved", [location, error](DownloadCoordinatorListener& listener) {
    listener.downloadRemoved(location, EngineError::fromError(error));
  });
}

}  // namespace plenkor
