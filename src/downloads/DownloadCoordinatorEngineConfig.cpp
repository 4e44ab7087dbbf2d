// The download coordinator's configuration: the settings in force, logged and
// checked, and updates from the host, applied at once or held until the
// running downloads stop.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Error.h"
#include "core/Log.h"
#include "services/BackupExclusion.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"

#include <exception>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// Replaces the storage settings in force, mStorageConfig, with ones sent by the host, and reopens
// storage only when a location changed. A request enters through updateConfig, which refuses it,
// parks it in mPendingConfig or passes it to applyConfig. A parked request comes back through
// applyPendingConfig, which requeues what is still running and sends the request through
// updateConfig again, so the same checks apply twice. The path comparisons near the end decide
// both whether a change can wait and whether the stores must be reopened.
void DownloadCoordinatorEngine::logConfig() const {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "PrimaryDownloadStoragePathCatalog: "
                   << mStorageConfig.primaryDownloadStoragePath.string() << "\n"
                   << "MaximumStorageSize in MB: " << mStorageConfig.maximumStorageSizeMB << "\n"
                   << "MinimumFreeSpace in MB: " << mStorageConfig.minimumFreeSpaceMB << "\n"
                   << "AdditionalDownloadStoragePathsCatalog: ";
  for (const fs::path& path : mStorageConfig.additionalDownloadStoragePaths) {
    ENGINE_LOG(info) << path.string() << "\n";
  }
}

// Gives the host one answer per call, or none for now when a configuration is held. Converting the
// host's form into a DownloadStorageConfig comes first because the constructor can throw, and the
// comparisons below need that form.
void DownloadCoordinatorEngine::updateConfig(const DownloadCoordinatorConfig& config) {
  auto held = mLock.scopedUnlock();
  std::optional<DownloadStorageConfig> next;
  try {
    next.emplace(config);
  } catch (const std::exception& e) {
    // A path that is not UTF-8 cannot name a folder; nothing changes.
    ENGINE_LOG(error) << "Cannot update the download config: " << e.what();
    reportConfigUpdated(Error::kBadRequest);
    return;
  }
  // This comes ahead of the busy checks, so sending the settings in force again succeeds even
  // while downloads or removals are running.
  if (*next == mStorageConfig) {
    ENGINE_LOG(info) << "There is nothing to change when updating the download config";
    reportConfigUpdated(Error::kNoError);
    return;
  }

  // Every refusal below is logged; the last one sets the answer.
  Error::Code result = Error::kNoError;
  // With downloads running, a new primary path is refused, while any other difference can wait. If
  // only minimumFreeSpaceMB changes from 100 to 200, the request is held and result stays
  // kNoError. A later request overwrites the held one, so the latest wins.
  if (hasPendingDownloads()) {
    if (primaryPathDiffers(*next, mStorageConfig)) {
      ENGINE_LOG(error) << "Cannot update the download coordinator config while downloads are in "
                           "progress. Try again when downloads have finished";
      result = Error::kDownloadInProgress;
    } else {
      ENGINE_LOG(info) << "Saving the pending updated config to update the config once the "
                          "currently downloading tracks finish";
      mPendingConfig = config;
    }
  }
  if (mServices.isMergeInProgress()) {
    ENGINE_LOG(error)
        << "Cannot update the config while merging from a secondary location to a primary location";
    result = Error::kDownloadInProgress;
  }
  if (!mLocationsBeingRemoved.empty()) {
    ENGINE_LOG(error) << "Cannot update the config while removals are in progress. Try again when "
                         "removals have finished";
    result = Error::kRemovalInProgress;
  }
  // A held configuration answers the host when it is applied.
  if (mPendingConfig) return;
  if (result != Error::kNoError) {
    reportConfigUpdated(result);
    return;
  }
  applyConfig(*next);
}

// Reopens the stores only for changed locations, then puts the settings in force and answers the
// host. The settings are taken over even when opening fails; the failure shows in
// mStorageInitFailed and in the answer.
void DownloadCoordinatorEngine::applyConfig(const DownloadStorageConfig& config) {
  Error::Code result = Error::kNoError;
  if (storageLocationsDiffer(config, mStorageConfig)) {
    try {
      // The counts come from the new stores, before the opener returns.
      std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
      mOpenStorage(config, [weak] {
        if (auto engine = weak.lock()) engine->logTrackCountsByQuality();
      });
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Error found when initializing the downloadStorage databases: "
                        << e.what();
      mStorageInitFailed = true;
      // No download can start from here on: the host must not hear success.
      result = Error::kEngineNotInitialized;
    }
  }
  // Must come before the event and logConfig, which both read mStorageConfig.
  mStorageConfig = config;
  DownloadCoordinatorConfigSetEvent::publish(mStorageConfig.minimumFreeSpaceMB);
  ENGINE_LOG(info) << "The config of download engine has been updated with: ";
  logConfig();
  reportConfigUpdated(result);
}

void DownloadCoordinatorEngine::applyPendingConfig() {
  auto held = mLock.scopedUnlock();
  if (!mPendingConfig) return;
  // Without this, updateConfig would find the downloads still pending and hold the request again.
  if (hasPendingDownloads()) requeueRunningDownloads();
  ENGINE_LOG(info) << "Updating the delayed config now";
  const DownloadCoordinatorConfig config = *mPendingConfig;
  // Cleared before the call, since updateConfig returns without applying anything while
  // mPendingConfig is set. The local copy is needed because the reset destroys the held value.
  mPendingConfig.reset();
  updateConfig(config);
}

void DownloadCoordinatorEngine::requeueRunningDownloads() {
  auto held = mLock.scopedUnlock();
  // Iterates over a copy because pausing can take entries out of mPendingDownloads.
  const ItemMap running = mPendingDownloads;
  for (const auto& [uri, item] : running) {
    const std::string id = uri.toString();
    pauseDownloadItem(id, false);
    // A download whose last byte has arrived is not stopped: it ends as it
    // is, and a queued copy would start it once more.
    if (mPendingDownloads.count(uri) != 0) continue;
    // The pause may have listed the download as paused; it has to wait in the queue alone, so that
    // it starts again without a resume from the host.
    eraseFromPaused(id);
    mRequestQueue.push(item);
  }
}

// The error is captured by value because the listener call can run after this method has returned.
void DownloadCoordinatorEngine::reportConfigUpdated(const Error& error) const {
  notifyListener("configUpdated", [error](DownloadCoordinatorListener& listener) {
    listener.configUpdated(EngineError::fromError(error));
  });
}

// Returns true only if each exclusion succeeded.
bool DownloadCoordinatorEngine::excludeDownloadDirectoriesFromBackup(
    const DownloadStorageConfig& config) {
  bool excluded = excludeFromBackup(config.ownedContentPath);
  if (excluded) excluded = excludeFromBackup(config.primaryDownloadStoragePath);
  if (!config.quickplayStoragePath.empty()) {
    excluded = excludeFromBackup(config.quickplayStoragePath) && excluded;
  }
  for (const fs::path& path : config.additionalDownloadStoragePaths) {
    // The call stands left of && so that it runs even after an earlier failure; the other order
    // would skip the remaining folders.
    excluded = excludeFromBackup(path) && excluded;
  }
  return excluded;
}

// Compares the raw text of the paths, not their elements: "/a/b" and "/a//b" count as different
// here, although fs::path's own == treats them as equal.
bool DownloadCoordinatorEngine::primaryPathDiffers(const DownloadStorageConfig& a,
                                                   const DownloadStorageConfig& b) {
  return a.primaryDownloadStoragePath.native() != b.primaryDownloadStoragePath.native();
}

bool DownloadCoordinatorEngine::storageLocationsDiffer(const DownloadStorageConfig& a,
                                                       const DownloadStorageConfig& b) {
  if (primaryPathDiffers(a, b)) return true;
  if (a.quickplayStoragePath.native() != b.quickplayStoragePath.native()) return true;
  const auto& first = a.additionalDownloadStoragePaths;
  const auto& second = b.additionalDownloadStoragePaths;
  // Checked first so that the loop can index both lists by the same i. Order counts: the folders
  // A, B against B, A are a difference and lead to reopened stores.
  if (first.size() != second.size()) return true;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].native() != second[i].native()) return true;
  }
  return false;
}

}  // namespace plenkor
