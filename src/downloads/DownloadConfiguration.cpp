// The download coordinator's configuration: the settings in force, logged and
// checked, and updates from the host, applied at once or held until the
// running downloads stop.
#include "downloads/DownloadConfiguration.h"

#include "core/Error.h"
#include "core/Log.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadPauses.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadSequence.h"
#include "services/BackupExclusion.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// The config is converted to its storage form here, and a path that cannot be converted throws out
// of the constructor. The pauses and removal references are only stored: the engine makes both
// objects after this one, so neither may be called yet.
DownloadConfiguration::DownloadConfiguration(const DownloadContext& context,
                                             const DownloadCoordinatorConfig& config,
                                             StorageOpener openStorage, DownloadPauses& pauses,
                                             DownloadRemoval& removal)
    : mContext(context),
      mPauses(pauses),
      mRemoval(removal),
      mOpenStorage(openStorage ? std::move(openStorage)
                               : StorageOpener([volume = context.services.volume](
                                                   const DownloadStorageConfig& storage,
                                                   const std::function<void()>& ready) {
                                   DownloadStorage::initialize(storage, ready, *volume);
                                 })),
      mConfig(config) {}

DownloadStorageConfig DownloadConfiguration::current() const {
  return download_sequence::ask([this](const DownloadTurn&) PLENKOR_REQUIRES(
                                    DownloadSequence::current) { return currentOnSequence(); });
}

DownloadStorageConfig DownloadConfiguration::initial() const { return mConfig; }

DownloadStorageConfig DownloadConfiguration::currentOnSequence() const { return mConfig; }

bool DownloadConfiguration::storageInitFailed() const { return mStorageInitFailed; }

// Only std::runtime_error, the opener's stated way to fail, becomes the remembered failure.
// Another kind of exception passes through to the caller.
void DownloadConfiguration::openStorage(const std::function<void()>& ready) {
  try {
    mOpenStorage(mConfig, ready);
  } catch (const std::runtime_error& e) {
    ENGINE_LOG(error) << "Error found when initializing the downloadStorage databases: "
                      << e.what();
    mStorageInitFailed = true;
  }
}

void DownloadConfiguration::log() const { logOnSequence(); }

void DownloadConfiguration::logOnSequence() const {
  ENGINE_LOG(info) << "PrimaryDownloadStoragePathCatalog: "
                   << mConfig.primaryDownloadStoragePath.string() << "\n"
                   << "MaximumStorageSize in MB: " << mConfig.maximumStorageSizeMB << "\n"
                   << "MinimumFreeSpace in MB: " << mConfig.minimumFreeSpaceMB << "\n"
                   << "AdditionalDownloadStoragePathsCatalog: ";
  for (const fs::path& path : mConfig.additionalDownloadStoragePaths) {
    ENGINE_LOG(info) << path.string() << "\n";
  }
}

// The loop walks the numeric values from Low to UHD192, so it relies on the enumeration's order: a
// quality added between them is counted without a change here, in the group its value falls into.
void DownloadConfiguration::reportStoredTrackCounts() const {
  uint32_t low = 0, medium = 0, high = 0, hd = 0, uhd = 0;
  for (int32_t value = static_cast<int32_t>(PlayerAudioQuality::Low);
       value <= static_cast<int32_t>(PlayerAudioQuality::UHD192); ++value) {
    const auto quality = static_cast<PlayerAudioQuality>(value);
    // A negative count is taken as zero before the cast. Unclamped, -1 would become 4294967295 and
    // swamp its group's sum.
    const auto count = static_cast<uint32_t>(std::max(0, DownloadStorage::getTrackCount(quality)));
    if (quality == PlayerAudioQuality::Low) {
      low += count;
    } else if (quality == PlayerAudioQuality::Medium) {
      medium += count;
    } else if (quality == PlayerAudioQuality::High) {
      // Low, Medium and High have been matched by now, so what lies below UHD44 counts as hd, and
      // UHD44 up to UHD192 as uhd.
      high += count;
    } else if (quality < PlayerAudioQuality::UHD44) {
      hd += count;
    } else {
      uhd += count;
    }
  }
  ENGINE_LOG(debug) << "Number of track count for low: " << low << "\n"
                    << "medium: " << medium << "\n"
                    << "high: " << high << "\n"
                    << "hd: " << hd << "\n"
                    << "uhd: " << uhd;
  mContext.metrics.sendDownloadInfo(low, medium, high, hd, uhd);
}

void DownloadConfiguration::update(const DownloadCoordinatorConfig& config) {
  updateOnSequence(config);
}

void DownloadConfiguration::updateOnSequence(const DownloadCoordinatorConfig& config) {
  // Optional so that the conversion, which can throw, happens inside the try while its result
  // outlives it.
  std::optional<DownloadStorageConfig> next;
  try {
    next.emplace(config);
  } catch (const std::exception& e) {
    // A path that is not UTF-8 cannot name a folder; nothing changes.
    ENGINE_LOG(error) << "Cannot update the download config: " << e.what();
    mContext.notifier.configUpdated(Error::kBadRequest);
    return;
  }
  // Asked before the checks for running work, so repeating the settings in force is answered with
  // success even in the middle of a download, a merge or a removal.
  if (*next == mConfig) {
    ENGINE_LOG(info) << "There is nothing to change when updating the download config";
    mContext.notifier.configUpdated(Error::kNoError);
    return;
  }

  // Every refusal below is logged; the last one sets the answer.
  Error::Code result = Error::kNoError;
  // While downloads run, a new primary path is refused, but other changes are held. Raising only
  // the maximum size during a download, for instance, is kept in mPendingConfig, where it replaces
  // an update held earlier.
  if (mContext.ledger.runningCount() != 0) {
    if (primaryPathDiffers(*next, mConfig)) {
      ENGINE_LOG(error) << "Cannot update the download coordinator config while downloads are in "
                           "progress. Try again when downloads have finished";
      result = Error::kDownloadInProgress;
    } else {
      ENGINE_LOG(info) << "Saving the pending updated config to update the config once the "
                          "currently downloading tracks finish";
      mPendingConfig = config;
    }
  }
  if (mContext.services.isMergeInProgress()) {
    ENGINE_LOG(error)
        << "Cannot update the config while merging from a secondary location to a primary location";
    result = Error::kDownloadInProgress;
  }
  // Tested last, so it decides the answer: a new primary path sent while both a download and a
  // removal run is answered with kRemovalInProgress, not kDownloadInProgress.
  if (mRemoval.removalsUnderway()) {
    ENGINE_LOG(error) << "Cannot update the config while removals are in progress. Try again when "
                         "removals have finished";
    result = Error::kRemovalInProgress;
  }
  // A held configuration answers the host when it is applied.
  if (mPendingConfig) return;
  if (result != Error::kNoError) {
    mContext.notifier.configUpdated(result);
    return;
  }
  // Reached only with no download running, no merge and no removal underway, so the stores can be
  // replaced under nobody's work.
  apply(*next);
}

void DownloadConfiguration::apply(const DownloadStorageConfig& config) {
  Error::Code result = Error::kNoError;
  // Compared with the old mConfig, so this must come before the assignment below. A change of
  // sizes alone leaves the open stores as they are.
  if (storageLocationsDiffer(config, mConfig)) {
    try {
      // The counts come from the new stores, before the opener returns.
      mOpenStorage(config, [weak = mContext.lifetime.weak(), this] {
        if (auto alive = weak.lock()) reportStoredTrackCounts();
      });
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Error found when initializing the downloadStorage databases: "
                        << e.what();
      mStorageInitFailed = true;
      // No download can start from here on: the host must not hear success.
      result = Error::kEngineNotInitialized;
    }
  }
  // The new settings take force even when the stores failed to open. The publishing and the log
  // below read mConfig, so they follow the assignment.
  mConfig = config;
  DownloadCoordinatorConfigSetEvent::publish(mConfig.minimumFreeSpaceMB);
  ENGINE_LOG(info) << "The config of download engine has been updated with: ";
  logOnSequence();
  mContext.notifier.configUpdated(result);
}

void DownloadConfiguration::applyPending() {
  if (!mPendingConfig) return;
  // Running downloads would make the update hold the configuration again. One that cannot be
  // stopped still does, and the configuration then waits for the next call.
  if (mContext.ledger.runningCount() != 0) requeueRunningDownloads();
  ENGINE_LOG(info) << "Updating the delayed config now";
  // Copied and cleared first: updateOnSequence returns without applying while mPendingConfig is
  // set.
  const DownloadCoordinatorConfig config = *mPendingConfig;
  mPendingConfig.reset();
  updateOnSequence(config);
}

void DownloadConfiguration::requeueRunningDownloads() {
  for (const auto& [uri, item] : mContext.ledger.runningItems()) {
    const std::string id = uri.toString();
    mPauses.pauseDownloadItemOnSequence(id, false);
    // A download whose last byte has arrived is not stopped: it ends as it
    // is, and a queued copy would start it once more.
    if (mContext.ledger.isRunning(uri)) continue;
    // The paused entry goes before the push, so that the download waits in the queue alone and not
    // in both places.
    mContext.ledger.erasePausedOnSequence(id);
    mContext.ledger.queue().push(item);
  }
}

bool DownloadConfiguration::excludeDownloadDirectoriesFromBackup(
    const DownloadStorageConfig& config) {
  bool excluded = excludeFromBackup(config.ownedContentPath);
  if (excluded) excluded = excludeFromBackup(config.primaryDownloadStoragePath);
  if (!config.quickplayStoragePath.empty()) {
    // The call stands before `&& excluded` so that an earlier failure does not skip it. If this
    // folder fails, the additional ones are still tried and the result stays false.
    excluded = excludeFromBackup(config.quickplayStoragePath) && excluded;
  }
  for (const fs::path& path : config.additionalDownloadStoragePaths) {
    excluded = excludeFromBackup(path) && excluded;
  }
  return excluded;
}

// Compares the text as written, not path elements: "/a//b" and "/a/b" differ here, though path's
// own == finds them equal.
bool DownloadConfiguration::primaryPathDiffers(const DownloadStorageConfig& a,
                                               const DownloadStorageConfig& b) {
  return a.primaryDownloadStoragePath.native() != b.primaryDownloadStoragePath.native();
}

// Order counts among the additional locations: A, B against B, A is a difference and reopens the
// stores.
bool DownloadConfiguration::storageLocationsDiffer(const DownloadStorageConfig& a,
                                                   const DownloadStorageConfig& b) {
  if (primaryPathDiffers(a, b)) return true;
  if (a.quickplayStoragePath.native() != b.quickplayStoragePath.native()) return true;
  const auto& first = a.additionalDownloadStoragePaths;
  const auto& second = b.additionalDownloadStoragePaths;
  // Equal sizes also keep second[i] within range in the loop.
  if (first.size() != second.size()) return true;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].native() != second[i].native()) return true;
  }
  return false;
}

}  // namespace plenkor
