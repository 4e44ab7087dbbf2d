#include "storage/DownloadStoreMerge.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "storage/DownloadStoreEntries.h"
#include "storage/DownloadStoreKeys.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/DownloadStoreRemoval.h"
#include "storage/LoadTimeValues.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

namespace plenkor {

using namespace store_manager;

namespace {

namespace fs = std::filesystem;

// Keys of a merging track copied at a time, each in an IO task of its own
// (read, then write): work posted beside a merge waits for at most this many
// copies, and the merge holds at most this many values.
constexpr int32_t kMergeCopiesInFlight = 1;

}  // namespace

// A merge keeps its own state: the keys of its tracks still to be written,
// the tracks it has finished and whether it has ended. Guarded by
// mMergeLock; the steps hold it by shared pointer.
struct DownloadStoreMerge::MergeState {
  MergeState(const StorePtr& source, MergeProgressCallback progress, MergeCompleteCallback complete,
             bool locationMerge)
      : sourcePath(source->getPath()),
        sourceStore(source),
        onProgress(std::move(progress)),
        onComplete(std::move(complete)),
        location(locationMerge) {}

  fs::path sourcePath;
  StorePtr sourceStore;
  MergeProgressCallback onProgress;
  MergeCompleteCallback onComplete;
  // The denominator of the progress, and the tracks the merge holds.
  int32_t totalTracks = 1;
  int32_t trackCount = 0;
  bool location = false;
  // Tracks not started yet, with their stored qualities, in listing order.
  std::deque<std::pair<std::string, std::vector<int32_t>>> waiting;
  // The keys of each running track that are not written yet.
  std::map<std::string, std::set<std::string>> mergeTracks;
  // Tracks whose keys are still being listed.
  std::set<std::string> listing;
  // Keys of the running track (one runs at a time) not yet handed to the
  // IO pool, and the copies handed to it that have not answered.
  std::deque<std::string> copyQueue;
  int32_t copiesInFlight = 0;
  int32_t mergedTrackCount = 0;
  // Keys of each running track written to the primary store that it did
  // not hold before: what is taken back when the track cannot move whole.
  std::map<std::string, std::vector<std::string>> addedKeys;
  // Running tracks a key of which could not be read, with the first error.
  std::map<std::string, Error> failedTracks;
  // The first failure of a track: a read, a removal or a completed entry.
  Error trackError = Error::kNoError;
  bool ended = false;
};

DownloadStoreMerge::DownloadStoreMerge(DownloadStoreSet& stores, int32_t pageSize,
                                       DownloadStoreSet::KeepAlive keepAlive)
    : mKeepAlive(std::move(keepAlive)), mStores(stores), mPageSize(pageSize) {}

void DownloadStoreMerge::merge(const fs::path& path, const MergeProgressCallback& onProgress,
                               const MergeCompleteCallback& onComplete) {
  const StorePtr source = mStores.findStoreByPath(path);
  if (!source) {
    ENGINE_LOG(error) << "No database exists at the specified path " << path.string();
    onComplete(path, Error::kContentNotFound);
    return;
  }
  if (!mStores.primary()) {
    ENGINE_LOG(error) << "No database exists at what was given as the primary location";
    onComplete(path, Error::kFileOpenFailed);
    return;
  }
  if (path.native() == mStores.primary()->getPath().native()) {
    ENGINE_LOG(info) << "The file path specified is already the location of the primary location "
                        "storage. No merge is needed";
    onComplete(path, Error::kNoError);
    return;
  }
  mergeLocation(path, onProgress, onComplete, source);
}

void DownloadStoreMerge::mergeLocation(const fs::path& path,
                                       const MergeProgressCallback& onProgress,
                                       const MergeCompleteCallback& onComplete,
                                       const StorePtr& sourceStore) {
  bool refused = false;
  {
    MutexLock held(mMergeLock);
    refused = mMergeInProgress;
    mMergeInProgress = true;
  }
  if (refused) {
    ENGINE_LOG(error) << "Only one active merge happen at a time. Try the merge again once you "
                         "receive a mergeCompleted notification from the "
                         "DownloadCoordinatorListener";
    onComplete(path, Error::kDownloadInProgress);
    return;
  }

  // The completed entries, page by page, grouped by track: a track stored
  // at two qualities is one track of the total, merged once. The listing
  // runs without the merge lock, so the IO thread's steps of a quickplay
  // move never wait for it.
  auto merge = std::make_shared<MergeState>(sourceStore, onProgress, onComplete, true);
  std::map<std::string, size_t> positions;
  Error listingError = Error::kNoError;
  for (int32_t first = 0;; first += mPageSize) {
    std::string page;
    listingError = sourceStore->getKeysPage(page, kCompletedKeyWord, first, first + mPageSize);
    if (listingError.isError()) break;
    const std::vector<std::string> keys = LocalStorage::getKeys(page);
    for (const std::string& key : keys) {
      // The id as the keys spell it: the text between the first and the
      // last separator.
      const std::string uri = DownloadStoreKeys::trackUriFromCompletedKey(key);
      const std::string trackId = uri.empty() ? uri : uri.substr(uri.find("://") + 3);
      if (key == kCompletedMapKey || trackId.empty()) continue;
      const auto [found, added] = positions.emplace(trackId, merge->waiting.size());
      if (added) merge->waiting.emplace_back(trackId, std::vector<int32_t>());
      merge->waiting[found->second].second.push_back(
          DownloadStoreKeys::qualityFromCompletedKey(key));
    }
    if (keys.empty() || keys.size() < static_cast<size_t>(mPageSize)) break;
  }

  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    merge->totalTracks = static_cast<int32_t>(merge->waiting.size());
    merge->trackCount = merge->totalTracks;
    if (listingError.isError()) {
      ENGINE_LOG(error) << "Could not list the completed tracks in " << path.string() << ": "
                        << listingError;
      endMerge(*merge, listingError, actions);
    } else if (merge->totalTracks == 0) {
      ENGINE_LOG(warning) << "There were no completed tracks in " << path.string();
      endMerge(*merge, Error::kNoError, actions);
    } else {
      startNextMergeTrack(merge, actions);
    }
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::mergeSecondaryStore(const std::string& trackId, int32_t quality,
                                             const MergeProgressCallback& onProgress,
                                             const MergeCompleteCallback& onComplete,
                                             const fs::path& sourcePath, int32_t totalTracks) {
  const StorePtr source = sourcePath.empty() && mStores.quickplay()
                              ? mStores.quickplay()
                              : mStores.findStoreByPath(sourcePath);
  if (!source) {
    ENGINE_LOG(error) << "Secondary store specified in the merge is not defined";
    onComplete(fs::path(), Error::kFileOpenFailed);
    return;
  }
  // Its keys are found by "<id>.": an empty id would take the keys of
  // every track whose id is missing.
  if (trackId.empty()) {
    ENGINE_LOG(error) << "Refused to merge a track without a track id";
    onComplete(source->getPath(), Error::kBadRequest);
    return;
  }
  auto merge = std::make_shared<MergeState>(source, onProgress, onComplete, false);
  merge->totalTracks = std::max(totalTracks, 1);
  merge->trackCount = 1;
  merge->waiting.emplace_back(trackId, std::vector<int32_t>{quality});
  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    startNextMergeTrack(merge, actions);
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::startNextMergeTrack(const std::shared_ptr<MergeState>& merge,
                                             MergeActions& actions) {
  if (merge->ended || merge->waiting.empty()) return;
  MergeTrack track;
  track.trackId = merge->waiting.front().first;
  track.qualities = merge->waiting.front().second;
  track.merge = merge;
  merge->waiting.pop_front();
  merge->listing.insert(track.trackId);
  actions.emplace_back([this, track] { listMergeKeys(track, 0); });
}

void DownloadStoreMerge::listMergeKeys(const MergeTrack& track, int32_t first) {
  auto alive = mKeepAlive();
  track.merge->sourceStore->getKeysAsync(
      track.trackId + kKeySeparator, first, first + mPageSize,
      [this, alive, track, first](const std::string& page, const Error& error) {
        onMergeKeysReceived(track, first, page, error);
      });
}

void DownloadStoreMerge::onMergeKeysReceived(const MergeTrack& track, int32_t first,
                                             const std::string& page, const Error& error) {
  ENGINE_LOG(trace) << "Got keys for a track " << Masked::text(track.trackId);
  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      ENGINE_LOG(error) << "Error while getting keys for " << Masked::text(track.trackId) << " in "
                        << merge.sourcePath.string();
      endMerge(merge, error, actions);
    } else {
      // A track that failed already copies no more of its keys.
      const std::vector<std::string> keys = merge.failedTracks.count(track.trackId) != 0
                                                ? std::vector<std::string>()
                                                : LocalStorage::getKeys(page);
      merge.mergeTracks[track.trackId].insert(keys.begin(), keys.end());
      // A full page may have more behind it: every key is copied before the
      // track leaves the source.
      const bool lastPage = keys.empty() || keys.size() < static_cast<size_t>(mPageSize);
      if (lastPage) merge.listing.erase(track.trackId);
      if (first == 0 && keys.empty()) {
        // Nothing to copy: the track is done, and its entry stays where it is.
        ENGINE_LOG(warning) << "No stored entries for " << Masked::text(track.trackId) << " in "
                            << merge.sourcePath.string();
        merge.mergeTracks.erase(track.trackId);
        actions.emplace_back(
            [this, track] { onMergeTrackCompleted(std::string(), Error::kNoError, track); });
      } else {
        merge.copyQueue.insert(merge.copyQueue.end(), keys.begin(), keys.end());
        scheduleMergeCopies(track, actions);
        if (!lastPage) {
          actions.emplace_back([this, track, first] { listMergeKeys(track, first + mPageSize); });
        } else {
          removeMergedTrackIfCopied(track, actions);
        }
      }
    }
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::scheduleMergeCopies(const MergeTrack& track, MergeActions& actions) {
  MergeState& merge = *track.merge;
  auto alive = mKeepAlive();
  while (merge.copiesInFlight < kMergeCopiesInFlight && !merge.copyQueue.empty()) {
    MergeTrack step = track;
    step.key = merge.copyQueue.front();
    merge.copyQueue.pop_front();
    ++merge.copiesInFlight;
    actions.emplace_back([this, alive, step] {
      Dispatcher::post(Dispatcher::kIOThread, [this, alive, step] { copyMergeKey(step); });
    });
  }
}

void DownloadStoreMerge::copyMergeKey(const MergeTrack& track) {
  {
    MutexLock held(mMergeLock);
    if (track.merge->ended) return;
  }
  auto alive = mKeepAlive();
  // Checked as it is read: a part whose bytes are not those stored is
  // never sealed as good in the primary store.
  track.merge->sourceStore->getPartAsync(
      track.key, [this, alive, track](const std::string& value, const Error& error) {
        onMergeValueRead(track, value, error);
      });
}

void DownloadStoreMerge::onMergeValueRead(const MergeTrack& track, const std::string& value,
                                          const Error& error) {
  MergeActions actions;
  bool copy = false;
  {
    MutexLock held(mMergeLock);
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      // A damaged or missing part fails its track, not the merge: the other
      // tracks still move, and this one stays whole where it is.
      ENGINE_LOG(error) << "Could not get value for " << track.key;
      failMergeTrack(track, error, actions);
    } else if (merge.failedTracks.count(track.trackId) != 0) {
      // Read before its track failed: not copied.
      dropMergeCopy(track, actions);
    } else if (!mStores.primary()) {
      ENGINE_LOG(trace) << "Got value for " << track.key;
      ENGINE_LOG(error) << "Could not set value for primary store. Primary store does not exist";
      endMerge(merge, Error::kFileOpenFailed, actions);
    } else {
      ENGINE_LOG(trace) << "Got value for " << track.key;
      copy = true;
    }
  }
  if (!copy) {
    runMergeActions(actions);
    return;
  }
  // Copied as read: a segment key's bytes come from the source folder's
  // file and become a file of the primary folder. Whether the primary store
  // held the key already decides whether a failed track takes it back.
  const StorePtr primary = mStores.primary();
  MergeTrack step = track;
  step.addedToPrimary = !primary->contains(track.key);
  auto alive = mKeepAlive();
  primary->setAsync(track.key, value, [this, alive, step](const std::string& key, const Error& e) {
    onMergeValueWritten(key, e, step);
  });
}

void DownloadStoreMerge::failMergeTrack(const MergeTrack& track, const Error& error,
                                        MergeActions& actions) {
  MergeState& merge = *track.merge;
  merge.failedTracks.emplace(track.trackId, error);
  // Its keys not yet read stay unread: one track runs at a time, so every
  // queued key is its own.
  const auto pending = merge.mergeTracks.find(track.trackId);
  if (pending != merge.mergeTracks.end()) {
    for (const std::string& key : merge.copyQueue) pending->second.erase(key);
  }
  merge.copyQueue.clear();
  dropMergeCopy(track, actions);
}

void DownloadStoreMerge::dropMergeCopy(const MergeTrack& track, MergeActions& actions) {
  MergeState& merge = *track.merge;
  --merge.copiesInFlight;
  const auto pending = merge.mergeTracks.find(track.trackId);
  if (pending != merge.mergeTracks.end()) pending->second.erase(track.key);
  removeMergedTrackIfCopied(track, actions);
}

void DownloadStoreMerge::onMergeValueWritten(const std::string& /*key*/, const Error& error,
                                             const MergeTrack& track) {
  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    ENGINE_LOG(trace) << "Merge values have been written for " << track.key;
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      ENGINE_LOG(error) << "Something wrong happened during merge";
      // The primary store takes no more (a full volume, or a write error):
      // the track stays whole where it was and takes back what it copied,
      // and no further track starts, as its copy would fail the same way.
      merge.waiting.clear();
      failMergeTrack(track, error, actions);
    } else {
      --merge.copiesInFlight;
      if (track.addedToPrimary) merge.addedKeys[track.trackId].push_back(track.key);
      const auto found = merge.mergeTracks.find(track.trackId);
      if (found != merge.mergeTracks.end()) found->second.erase(track.key);
      scheduleMergeCopies(track, actions);
      removeMergedTrackIfCopied(track, actions);
    }
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::removeMergedTrackIfCopied(const MergeTrack& track, MergeActions& actions) {
  MergeState& merge = *track.merge;
  const auto found = merge.mergeTracks.find(track.trackId);
  if (found == merge.mergeTracks.end() || !found->second.empty() ||
      merge.listing.count(track.trackId) != 0) {
    return;
  }
  merge.mergeTracks.erase(found);
  auto alive = mKeepAlive();
  const auto failed = merge.failedTracks.find(track.trackId);
  if (failed != merge.failedTracks.end()) {
    const Error error = failed->second;
    merge.failedTracks.erase(failed);
    std::vector<std::string> added;
    const auto copied = merge.addedKeys.find(track.trackId);
    if (copied != merge.addedKeys.end()) {
      added = std::move(copied->second);
      merge.addedKeys.erase(copied);
    }
    actions.emplace_back([this, alive, track, error, added] {
      Dispatcher::post(Dispatcher::kIOThread, [this, alive, track, error, added] {
        takeBackMergedTrack(track, error, added, false);
      });
    });
    return;
  }
  std::vector<std::string> added;
  const auto copied = merge.addedKeys.find(track.trackId);
  if (copied != merge.addedKeys.end()) {
    added = std::move(copied->second);
    merge.addedKeys.erase(copied);
  }
  // The copy is made findable before the source loses it: a kill in between
  // leaves the track in both stores, which the next merge resolves, never in
  // none.
  actions.emplace_back([this, alive, track, added] { writeMergedCompletedEntry(track, 0, added); });
}

void DownloadStoreMerge::takeBackMergedTrack(const MergeTrack& track, const Error& error,
                                             const std::vector<std::string>& added,
                                             bool primaryRefused) {
  ENGINE_LOG(error) << "The track " << Masked::text(track.trackId) << " stays in "
                    << track.merge->sourcePath.string()
                    << ": it could not be copied whole, error: " << error;
  // Without its completed entry the part copied is nobody's: it goes, and
  // what the primary store held before stays.
  const StorePtr primary = mStores.primary();
  if (primary && !added.empty()) {
    const std::set<std::string> keys(added.begin(), added.end());
    const Error removed =
        primary->removeKeysWhere([&keys](const std::string& key) { return keys.count(key) != 0; });
    if (removed.isError()) {
      ENGINE_LOG(error) << "Could not remove the part of " << Masked::text(track.trackId)
                        << " copied into the primary store, error: " << removed;
    }
  }
  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    MergeState& merge = *track.merge;
    if (!merge.trackError.isError()) merge.trackError = error;
    if (primaryRefused) merge.waiting.clear();
    if (merge.ended) return;
    countMergedTrack(track, actions);
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::writeMergedCompletedEntry(const MergeTrack& track, size_t index,
                                                   const std::vector<std::string>& added) {
  if (index == track.qualities.size()) {
    removeMergedSource(track);
    return;
  }
  const std::string key = std::string(kCompletedKeyWord) + kKeySeparator + track.trackId +
                          kKeySeparator + qualityName(track.qualities[index]);
  const StorePtr primary = mStores.primary();
  std::vector<std::string> written = added;
  if (primary && !primary->contains(key)) written.push_back(key);
  auto alive = mKeepAlive();
  DownloadStoreEntries::setValueInStore(
      primary, key, std::string(),
      [this, alive, track, index, written](const std::string&, const Error& error) {
        if (!error.isError()) {
          writeMergedCompletedEntry(track, index + 1, written);
          return;
        }
        // A copy not recorded whole would be found at one quality and not
        // at the other, or not at all: it is taken back like a copy the
        // primary store refused, and the source keeps the track.
        ENGINE_LOG(error) << "Could not record the merged track " << Masked::text(track.trackId)
                          << " in the primary store, error: " << error;
        takeBackMergedTrack(track, error, written, true);
      });
}

void DownloadStoreMerge::removeMergedSource(const MergeTrack& track) {
  ENGINE_LOG(info) << "Removing the track " << Masked::text(track.trackId)
                   << " from the old database";
  auto alive = mKeepAlive();
  DownloadStoreRemoval::removeTrackKeys(
      track.trackId,
      [this, alive, track](const std::string& key, const Error& error) {
        onMergeTrackCompleted(key, error, track);
      },
      track.merge->sourceStore);
}

void DownloadStoreMerge::onMergeTrackCompleted(const std::string& /*key*/, const Error& error,
                                               const MergeTrack& track) {
  MergeActions actions;
  {
    MutexLock held(mMergeLock);
    MergeState& merge = *track.merge;
    if (error.isError()) {
      ENGINE_LOG(error) << "Track removal from old primary store was not successful, error: "
                        << error;
      if (!merge.trackError.isError()) merge.trackError = error;
    }
    if (merge.ended) return;
    countMergedTrack(track, actions);
  }
  runMergeActions(actions);
}

void DownloadStoreMerge::countMergedTrack(const MergeTrack& track, MergeActions& actions) {
  MergeState& merge = *track.merge;
  ++merge.mergedTrackCount;
  const float progress =
      static_cast<float>(merge.mergedTrackCount) / static_cast<float>(merge.totalTracks);
  const MergeProgressCallback onProgress = merge.onProgress;
  const fs::path path = merge.sourcePath;
  if (onProgress)
    actions.emplace_back([onProgress, path, progress] { onProgress(path, progress); });
  // One track runs at a time: with none waiting, this one was the last.
  if (merge.mergedTrackCount >= merge.trackCount || merge.waiting.empty()) {
    endMerge(merge, merge.trackError, actions);
  } else {
    startNextMergeTrack(track.merge, actions);
  }
}

void DownloadStoreMerge::endMerge(MergeState& merge, const Error& error, MergeActions& actions) {
  if (merge.ended) return;
  merge.ended = true;
  if (merge.location) mMergeInProgress = false;
  merge.waiting.clear();
  merge.copyQueue.clear();
  const MergeCompleteCallback onComplete = merge.onComplete;
  const fs::path path = merge.sourcePath;
  if (onComplete) actions.emplace_back([onComplete, path, error] { onComplete(path, error); });
}

void DownloadStoreMerge::runMergeActions(const MergeActions& actions) {
  // Never with mMergeLock held: the store answers some requests inline on
  // the IO thread, and the callbacks belong to the caller.
  for (const auto& action : actions) action();
}

bool DownloadStoreMerge::isMergeInProgress() {
  MutexLock held(mMergeLock);
  return mMergeInProgress;
}

}  // namespace plenkor
