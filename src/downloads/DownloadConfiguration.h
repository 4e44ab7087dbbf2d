// The download coordinator's configuration: the settings in force, the
// stores they open, and the host's updates, applied at once or held until the
// running downloads stop.
//
// Threads: the download sequence, which owns its state.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"
#include "storage/DownloadStorageConfig.h"

#include <plenkor/DownloadCoordinator.h>

#include <functional>
#include <optional>

namespace plenkor {

class DownloadPauses;
class DownloadRemoval;
class Error;

class DownloadConfiguration {
 public:
  // Opens download storage and calls the ready callback once it is open;
  // throws std::runtime_error when it cannot.
  using StorageOpener =
      std::function<void(const DownloadStorageConfig&, const std::function<void()>&)>;

  // The opener is DownloadStorage::initialize when none is given.
  DownloadConfiguration(const DownloadContext& context, const DownloadCoordinatorConfig& config,
                        StorageOpener openStorage, DownloadPauses& pauses,
                        DownloadRemoval& removal);

  // A copy of the configuration in force, for a caller off the sequence:
  // asked of the sequence, after the tasks already waiting.
  DownloadStorageConfig current() const PLENKOR_EXCLUDES(DownloadSequence::current);

  // For the engine's construction and create only, before any task of the
  // engine runs on the sequence and before any other thread sees the engine
  // (the tasks posted after see what these did): the configuration it was
  // made with, and the opening of its stores, where `ready` runs once they
  // are open. A failure to open is logged and remembered.
  DownloadStorageConfig initial() const PLENKOR_NO_THREAD_SAFETY_ANALYSIS;
  void openStorage(const std::function<void()>& ready) PLENKOR_NO_THREAD_SAFETY_ANALYSIS;
  // The configuration in force, one record for the folders and sizes and
  // one more for each additional location.
  void log() const PLENKOR_REQUIRES(DownloadSequence::current);
  // Counts the stored tracks by quality group, logs and reports them.
  void reportStoredTrackCounts() const;

  // The host's update: applied, held while downloads run, or refused.
  void update(const DownloadCoordinatorConfig& config) PLENKOR_REQUIRES(DownloadSequence::current);

  // The forms of the steps above for a step, of any job, on the download
  // sequence.
  DownloadStorageConfig currentOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);
  bool storageInitFailed() const PLENKOR_REQUIRES(DownloadSequence::current);
  void logOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);
  void applyPending() PLENKOR_REQUIRES(DownloadSequence::current);

  static bool excludeDownloadDirectoriesFromBackup(const DownloadStorageConfig& config);
  static bool primaryPathDiffers(const DownloadStorageConfig& a, const DownloadStorageConfig& b);
  static bool storageLocationsDiffer(const DownloadStorageConfig& a,
                                     const DownloadStorageConfig& b);

 private:
  // The form of update for a step of this job on the sequence.
  void updateOnSequence(const DownloadCoordinatorConfig& config)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Puts `config` in force; re-creates the stores when the locations move.
  void apply(const DownloadStorageConfig& config) PLENKOR_REQUIRES(DownloadSequence::current);
  // Every running download back into the queue, as a system stop, with the
  // priority and request time it had.
  void requeueRunningDownloads() PLENKOR_REQUIRES(DownloadSequence::current);

  const DownloadContext mContext;
  DownloadPauses& mPauses;
  DownloadRemoval& mRemoval;
  const StorageOpener mOpenStorage;
  DownloadStorageConfig mConfig PLENKOR_GUARDED_BY(DownloadSequence::current);
  std::optional<DownloadCoordinatorConfig> mPendingConfig
      PLENKOR_GUARDED_BY(DownloadSequence::current);
  bool mStorageInitFailed PLENKOR_GUARDED_BY(DownloadSequence::current) = false;
};

}  // namespace plenkor
