// Merge of another download location (or of one track of the quickplay
// store) into the primary store: each track's keys copied, its completed
// entries written afresh, and only then the track removed from its source.
#pragma once

#include "core/Mutex.h"
#include "core/ThreadSafety.h"
#include "storage/DownloadStoreSet.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Error;

// Any thread may call it. Its lock guards the state of the running merges;
// store requests and the caller's callbacks run after it is released. Every
// answer on its way keeps the owner alive (the KeepAlive given).
class DownloadStoreMerge {
 public:
  using StorePtr = DownloadStoreSet::StorePtr;
  using MergeProgressCallback = std::function<void(const std::filesystem::path&, float)>;
  using MergeCompleteCallback = std::function<void(const std::filesystem::path&, const Error&)>;

  DownloadStoreMerge(DownloadStoreSet& stores, int32_t pageSize,
                     DownloadStoreSet::KeepAlive keepAlive);
  DownloadStoreMerge(const DownloadStoreMerge&) = delete;
  DownloadStoreMerge& operator=(const DownloadStoreMerge&) = delete;

  // Moves every completed track of the store whose folder is exactly `path`
  // into the primary store: each key of the track is read and written to the
  // primary store, its completed entries are written afresh there, and only
  // then is the track removed from the source store (its substitute id
  // stays). A track found in both stores is simply merged again. A track a
  // part of which cannot be read (gone or damaged) stays whole in the source
  // and leaves nothing of itself in the primary store; the other tracks
  // still move, and the completion carries the first such error. A track
  // the primary store refuses (full, or a write error) is left the same
  // way, and no later track is tried: they stay in the source, and the
  // completion carries the refusal (unless an earlier error came first). Progress is
  // the share of the location's tracks done so far; onComplete is called
  // exactly once per merge. Only one location merge runs at a time
  // (kDownloadInProgress otherwise). The answers of the checks come on the
  // calling thread, the later ones on the IO thread, never with a lock of
  // the store manager held.
  void merge(const std::filesystem::path& path, const MergeProgressCallback& onProgress,
             const MergeCompleteCallback& onComplete) PLENKOR_EXCLUDES(mMergeLock);
  // Moves one track, stored at `quality`, from the store at `sourcePath` (an
  // empty path: the quickplay store) into the primary store, as a merge of
  // its own: it never shares a location merge's counts. `totalTracks` is the
  // denominator of its progress.
  void mergeSecondaryStore(const std::string& trackId, int32_t quality,
                           const MergeProgressCallback& onProgress,
                           const MergeCompleteCallback& onComplete,
                           const std::filesystem::path& sourcePath, int32_t totalTracks)
      PLENKOR_EXCLUDES(mMergeLock);
  // A location merge is running.
  bool isMergeInProgress() PLENKOR_EXCLUDES(mMergeLock);

  // The lock, for the owner's destructor, which waits for a step still
  // running under it.
  Mutex& lock() PLENKOR_THREAD_ANNOTATION(lock_returned(mMergeLock)) { return mMergeLock; }

 private:
  // Merge steps. A merge's state is its own: a location merge and a
  // one-track move running at the same time never count each other's tracks.
  struct MergeState;
  // What travels with every asynchronous step of one track's merge.
  struct MergeTrack {
    std::string trackId;
    // One completed entry is written per quality the source held.
    std::vector<int32_t> qualities;
    // The key the step copies; empty until the keys are known.
    std::string key;
    // The primary store did not hold the key before this copy wrote it.
    bool addedToPrimary = false;
    std::shared_ptr<MergeState> merge;
  };
  // Store requests and callbacks a step decided on under mMergeLock, run
  // once it is released.
  using MergeActions = std::vector<std::function<void()>>;

  void mergeLocation(const std::filesystem::path& path, const MergeProgressCallback& onProgress,
                     const MergeCompleteCallback& onComplete, const StorePtr& sourceStore)
      PLENKOR_EXCLUDES(mMergeLock);
  // The next waiting track of the merge lists its keys.
  void startNextMergeTrack(const std::shared_ptr<MergeState>& merge, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  void listMergeKeys(const MergeTrack& track, int32_t first) PLENKOR_EXCLUDES(mMergeLock);
  void onMergeKeysReceived(const MergeTrack& track, int32_t first, const std::string& page,
                           const Error& error) PLENKOR_EXCLUDES(mMergeLock);
  // Hands queued keys of the running track to the IO pool, a few at a time.
  void scheduleMergeCopies(const MergeTrack& track, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  // Reads one key of the track and writes it to the primary store, unless
  // the merge has ended.
  void copyMergeKey(const MergeTrack& track) PLENKOR_EXCLUDES(mMergeLock);
  void onMergeValueRead(const MergeTrack& track, const std::string& value, const Error& error)
      PLENKOR_EXCLUDES(mMergeLock);
  void onMergeValueWritten(const std::string& key, const Error& error, const MergeTrack& track)
      PLENKOR_EXCLUDES(mMergeLock);
  // A key of the track could not be read or written: the track reads no
  // more of its keys and, once its copies under way have answered, stays in
  // the source.
  void failMergeTrack(const MergeTrack& track, const Error& error, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  // The copy of the step's key ends without a write.
  void dropMergeCopy(const MergeTrack& track, MergeActions& actions) PLENKOR_REQUIRES(mMergeLock);
  // Removes from the primary store the keys a failed track's copy added to
  // it, then counts the track as done with its error. When the primary
  // store refused a write, no further track of the merge starts.
  void takeBackMergedTrack(const MergeTrack& track, const Error& error,
                           const std::vector<std::string>& added, bool primaryRefused)
      PLENKOR_EXCLUDES(mMergeLock);
  // Writes the track's completed entries one after the other into the
  // primary store, then removes the track from the source and goes on with
  // onMergeTrackCompleted. `added` holds the keys the copy added to the
  // primary store: if an entry cannot be written, they are taken back.
  void writeMergedCompletedEntry(const MergeTrack& track, size_t index,
                                 const std::vector<std::string>& added)
      PLENKOR_EXCLUDES(mMergeLock);
  void removeMergedSource(const MergeTrack& track) PLENKOR_EXCLUDES(mMergeLock);
  void onMergeTrackCompleted(const std::string& key, const Error& error, const MergeTrack& track)
      PLENKOR_EXCLUDES(mMergeLock);
  // The track is done: progress, then the next track or the merge's end.
  void countMergedTrack(const MergeTrack& track, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  // Once its last key has answered and its listing is done: records the
  // copy and removes the track from the source, or, for a track that
  // failed, takes back what it copied.
  void removeMergedTrackIfCopied(const MergeTrack& track, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  // Ends the merge with the error, once; later steps of the merge start no
  // more copies.
  void endMerge(MergeState& merge, const Error& error, MergeActions& actions)
      PLENKOR_REQUIRES(mMergeLock);
  static void runMergeActions(const MergeActions& actions);

  const DownloadStoreSet::KeepAlive mKeepAlive;
  DownloadStoreSet& mStores;
  const int32_t mPageSize;
  Mutex mMergeLock;
  // A location merge is running.
  bool mMergeInProgress PLENKOR_GUARDED_BY(mMergeLock) = false;
};

}  // namespace plenkor
