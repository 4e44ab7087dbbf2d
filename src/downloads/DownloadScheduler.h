// The download coordinator's request queue and admission: requests join the
// queue, and each one taken off it while a slot is free is checked and sent
// down the road of its kind (file or DASH).
//
// Threads: each step runs on the download sequence.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"

#include <plenkor/DownloadCoordinator.h>

#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {

class DashDownloadRoad;
class DownloadConfiguration;
class DownloadPauses;
class DownloadRemoval;
class Error;
class ProgressiveDownloadRoad;
struct DownloadItem;

class DownloadScheduler {
 public:
  DownloadScheduler(const DownloadContext& context, DownloadConfiguration& config,
                    DownloadPauses& pauses, DownloadRemoval& removal, DashDownloadRoad& dash,
                    ProgressiveDownloadRoad& progressive);

  // The host's requests: queued (or refused), then started while they may.
  void downloadTracks(const std::vector<DownloadRequest>& requests)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Takes requests off the queue while canStartDownload, and starts
  // each.
  void startNextDownload() PLENKOR_REQUIRES(DownloadSequence::current);
  int32_t maxConcurrentDownloads() const PLENKOR_REQUIRES(DownloadSequence::current);

  // The forms of the steps above for a step, of any job, on the download
  // sequence.
  void downloadTracksOnSequence(const std::vector<DownloadRequest>& requests)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void startNextDownloadOnSequence() PLENKOR_REQUIRES(DownloadSequence::current);
  int32_t maxConcurrentDownloadsOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);

 private:
  // Room below the limit, a request waiting that may start, a valid engine.
  bool canStartDownload() const PLENKOR_REQUIRES(DownloadSequence::current);
  // Takes one request off the queue and starts it; false when the run of
  // starts stops there.
  bool startQueuedDownload() PLENKOR_REQUIRES(DownloadSequence::current);
  bool isAlreadyPending(const DownloadItem& item) const PLENKOR_REQUIRES(DownloadSequence::current);
  static bool isQuickplayAlreadyDownloaded(const DownloadItem& item);
  // The item's quality, or High when it has none yet.
  static int32_t wantedQuality(const DownloadItem& item);
  static bool findQuickplayCopy(const DownloadItem& item, int32_t& index);
  // A user download of a track stored for quickplay moves the stored copy
  // when it has the wanted quality (index set), else replaces it (true).
  bool adoptQuickplayCopy(const DownloadItem& item, int32_t& index);
  void onQuickplayMoveComplete(const std::string& trackUri, const Error& error);

  const DownloadContext mContext;
  DownloadConfiguration& mConfig;
  DownloadPauses& mPauses;
  DownloadRemoval& mRemoval;
  DashDownloadRoad& mDash;
  ProgressiveDownloadRoad& mProgressive;
  // The run of starts under way on the sequence, and the
  // starts asked for during its current step; cleared on every way out.
  struct Starting {
    Starting(bool& starting, size_t& asked) : starting(starting), asked(asked) { starting = true; }
    ~Starting() {
      starting = false;
      asked = 0;
    }
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;
    bool& starting;
    size_t& asked;
  };
  bool mStarting PLENKOR_GUARDED_BY(DownloadSequence::current) = false;
  size_t mStartsAsked PLENKOR_GUARDED_BY(DownloadSequence::current) = 0;
};

}  // namespace plenkor
