// The play engine's download coordinator, made on the first ask and kept.
#include "engine/DownloadCoordinatorSlot.h"

#include "core/Log.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "storage/DownloadStorage.h"

#include <exception>
#include <memory>
#include <optional>

namespace plenkor {

std::shared_ptr<DownloadCoordinator> DownloadCoordinatorSlot::obtain(
    const DownloadCoordinatorConfig& config,
    const std::shared_ptr<DownloadCoordinatorListener>& listener) {
  MutexLock lock(mMutex);
  // An invalid coordinator is replaced within one hold of the lock: the storage is shut down
  // first, then the slot's pointer is dropped and a new one made below.
  if (mCoordinator && !mCoordinator->isValid()) {
    DownloadStorage::shutdown();
    mCoordinator.reset();
  }
  if (!mCoordinator) {
    try {
      mCoordinator = DownloadCoordinatorEngine::create(listener, config);
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Could not initialize the downloadCoordinatorEngine. Exception: "
                        << e.what();
      // The slot is still empty after a throw, so the next call tries again.
      return nullptr;
    }
  }
  return mCoordinator;
}

void DownloadCoordinatorSlot::removeAllDownloads() {
  std::shared_ptr<DownloadCoordinatorEngine> coordinator;
  {
    MutexLock lock(mMutex);
    // The copy keeps the coordinator alive while it removes downloads unlocked, even if obtain
    // resets the slot meanwhile.
    coordinator = mCoordinator;
  }
  if (coordinator) coordinator->removeAllDownloads(std::nullopt);
}

}  // namespace plenkor
