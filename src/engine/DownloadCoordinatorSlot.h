// The download coordinator the play engine hands out: made on the host's
// first ask, made again when the one kept has become invalid, and kept for
// the engine's life (shutdown does not drop it; a purge of the customer's
// data empties it).
//
// Threads: any of the host's threads; the lock is held while the
// coordinator is made or swapped, never while it removes downloads.
#pragma once

#include "core/Mutex.h"
#include "core/ThreadSafety.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/DownloadCoordinatorListener.h>

#include <memory>

namespace plenkor {

class DownloadCoordinatorEngine;

class DownloadCoordinatorSlot {
 public:
  DownloadCoordinatorSlot() = default;

  DownloadCoordinatorSlot(const DownloadCoordinatorSlot&) = delete;
  DownloadCoordinatorSlot& operator=(const DownloadCoordinatorSlot&) = delete;

  // The coordinator kept, or a new one; null (with an error log) when one
  // cannot be made.
  std::shared_ptr<DownloadCoordinator> obtain(
      const DownloadCoordinatorConfig& config,
      const std::shared_ptr<DownloadCoordinatorListener>& listener) PLENKOR_EXCLUDES(mMutex);
  // Removes every download of the coordinator kept, if there is one.
  void removeAllDownloads() PLENKOR_EXCLUDES(mMutex);

 private:
  Mutex mMutex;
  std::shared_ptr<DownloadCoordinatorEngine> mCoordinator PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace plenkor
