// Removal of stored downloads: what a cancelled, failed or superseded
// download leaves behind, and the removals the host asks for.
//
// Threads: any. Its own records (the copies to replace, the quickplay copies
// to drop, the locations being cleared, the engine's validity) are guarded by
// its own lock, held only inside each call and never across a call out.
#pragma once

#include "core/Mutex.h"
#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/PlayerAudioQuality.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plenkor {

class DownloadConfiguration;
class DownloadPauses;
class Error;
class URI;
struct DownloadItem;

class DownloadRemoval {
 public:
  DownloadRemoval(const DownloadContext& context, const DownloadConfiguration& config,
                  DownloadPauses& pauses);

  // False for good once removeAllDownloads has started.
  bool isValid() const;
  // Some location's removal has begun and not yet been confirmed.
  bool removalsUnderway() const;

  // The copies a running download replaces: a stored copy at another
  // quality, or the quickplay copy of a track the user now downloads.
  void noteReplacedQuality(const std::string& trackUri, PlayerAudioQuality stored);
  void forgetReplacedQuality(const std::string& trackUri);
  void noteQuickplayRemoval(const std::string& trackUri);
  // The quality recorded to be replaced for the track; Unknown when none.
  PlayerAudioQuality findReplacedQuality(const URI& uri) const;

  // Once the download's new copy is recorded complete: removes the copies
  // it replaces (older copies at its quality in other locations, then the
  // one noted for the track), then runs `then` (at once when there is
  // none). Touches no ledger state itself: `then` runs before the call
  // returns, inside the caller's step, or later on a removal's answer from
  // another thread, so it reaches the ledger through
  // DownloadLifetime::dispatchKeepingAlive.
  void removeReplacedCopy(const DownloadItem& item, std::function<void()> then);
  // A download that failed: removes what it stored and keeps the copy it was
  // to replace. For a step, of any job, on the download sequence.
  void discardFailedDownload(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  // What a stopped download wrote: its file, or its parts in the store it
  // wrote into (a copy there that it wrote over in place stays).
  void removePartialDownload(const std::string& downloadId, const DownloadItem& item) const;

  // The host's removals.
  void removeDownload(const std::string& trackId, DownloadReason reason)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void removeAllDownloads(const std::optional<std::vector<std::string>>& locations)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Locations whose removal has begun; removeAllDownloads notes its own.
  void noteLocationsBeingRemoved(const std::vector<std::filesystem::path>& paths);

 private:
  // The copy noted to be replaced for the track, then `then`.
  void removeNotedCopy(const URI& uri, std::function<void()> then);
  // Removes the quickplay copy of a track whose regular download ended.
  void removeQuickplayTrack(const URI& uri);
  static void onInvalidDownloadRemoved(const std::string& downloadId, const Error& error);
  // The outcome of a removal the host asked for.
  void onDownloadRemoved(const std::string& downloadId, int32_t reason, PlayerAudioQuality quality,
                         const Error& error) const;
  // The outcome of clearing one location for removeAllDownloads.
  void onRemoveAllCompleted(const std::string& location, const Error& error);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadPauses& mPauses;
  mutable Mutex mMutex;
  std::set<std::string> mQuickplayRemovals PLENKOR_GUARDED_BY(mMutex);
  std::set<TrackQualityEntry> mReplacedQualities PLENKOR_GUARDED_BY(mMutex);
  std::vector<std::filesystem::path> mLocationsBeingRemoved PLENKOR_GUARDED_BY(mMutex);
  bool mValid PLENKOR_GUARDED_BY(mMutex) = true;
};

}  // namespace plenkor
