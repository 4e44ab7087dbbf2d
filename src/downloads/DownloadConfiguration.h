// The download coordinator's configuration: the settings in force, the
// stores they open, and the host's updates, applied at once or held until the
// running downloads stop.
//
// Threads: any. Its state is guarded by the ledger's lock.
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

  // A copy of the configuration in force, read under the ledger's lock.
  DownloadStorageConfig current() const PLENKOR_EXCLUDES(mContext.ledger.lock());

  // Opens the stores of the configuration in force; `ready` runs once they
  // are open. A failure is logged and remembered.
  void openStorage(const std::function<void()>& ready) PLENKOR_EXCLUDES(mContext.ledger.lock());
  // The configuration in force, one record for the folders and sizes and
  // one more for each additional location.
  void log() const PLENKOR_EXCLUDES(mContext.ledger.lock());
  // Counts the stored tracks by quality group, logs and reports them.
  void reportStoredTrackCounts() const;

  // The host's update: applied, held while downloads run, or refused.
  void update(const DownloadCoordinatorConfig& config) PLENKOR_EXCLUDES(mContext.ledger.lock());

  // The forms of the steps above for a step, of any job, that holds the
  // ledger's lock: `held` is that lock (DownloadLedger::assertHeld).
  DownloadStorageConfig currentLocked(const DownloadLedger::Lock& held) const
      PLENKOR_REQUIRES(held);
  bool storageInitFailedLocked(const DownloadLedger::Lock& held) const PLENKOR_REQUIRES(held);
  void logLocked(const DownloadLedger::Lock& held) const PLENKOR_REQUIRES(held);
  void applyPendingLocked(const DownloadLedger::Lock& held) PLENKOR_REQUIRES(held);

  static bool excludeDownloadDirectoriesFromBackup(const DownloadStorageConfig& config);
  static bool primaryPathDiffers(const DownloadStorageConfig& a, const DownloadStorageConfig& b);
  static bool storageLocationsDiffer(const DownloadStorageConfig& a,
                                     const DownloadStorageConfig& b);

 private:
  // The form of update for a step of this job that holds the ledger's lock.
  void updateLocked(const DownloadCoordinatorConfig& config)
      PLENKOR_REQUIRES(mContext.ledger.lock());
  // Puts `config` in force; re-creates the stores when the locations move.
  void apply(const DownloadStorageConfig& config) PLENKOR_REQUIRES(mContext.ledger.lock());
  // Every running download back into the queue, as a system stop, with the
  // priority and request time it had.
  void requeueRunningDownloads() PLENKOR_REQUIRES(mContext.ledger.lock());

  const DownloadContext mContext;
  DownloadPauses& mPauses;
  DownloadRemoval& mRemoval;
  const StorageOpener mOpenStorage;
  DownloadStorageConfig mConfig PLENKOR_GUARDED_BY(mContext.ledger.lock());
  std::optional<DownloadCoordinatorConfig> mPendingConfig
      PLENKOR_GUARDED_BY(mContext.ledger.lock());
  bool mStorageInitFailed PLENKOR_GUARDED_BY(mContext.ledger.lock()) = false;
};

}  // namespace plenkor
