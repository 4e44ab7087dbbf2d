// The free-space floor of a store and the check of each write against it.
#include "storage/LocalStorageSpaceGuard.h"

#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/LocalStorageInternal.h"
#include "storage/VolumeSpace.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

uint64_t floorOfCapacity(uint64_t capacity, double fraction) {
  if (VolumeSpace::isUnknown(capacity) || !(fraction > 0.0)) return 0;
  const double bytes = std::floor(static_cast<double>(capacity) * fraction);
  // 2^64: the first double that no longer fits.
  return bytes >= 18446744073709551616.0 ? local_storage::kMaxBytes : static_cast<uint64_t>(bytes);
}

}  // namespace

LocalStorageSpaceGuard::LocalStorageSpaceGuard(const fs::path& folder, const VolumeSpace& volume)
    : mFolder(folder), mVolume(volume), mVolumeReport(reportOfVolume(folder)) {}

std::shared_ptr<LocalStorageSpaceGuard::VolumeReport> LocalStorageSpaceGuard::reportOfVolume(
    const fs::path& folder) {
  // The volume is the device of the nearest folder that exists; a report
  // lives as long as a store on its volume does.
  dev_t device = 0;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) {
      device = status.st_dev;
      break;
    }
    if (at == at.parent_path()) break;
  }
  // A function's own statics cannot carry the analysis's attributes: the
  // map is read and written only under the lock beside it.
  static Mutex sMutex;
  static std::map<dev_t, std::weak_ptr<VolumeReport>> sReports;
  MutexLock lock(sMutex);
  std::weak_ptr<VolumeReport>& entry = sReports[device];
  std::shared_ptr<VolumeReport> report = entry.lock();
  if (!report) {
    report = std::make_shared<VolumeReport>();
    entry = report;
  }
  return report;
}

void LocalStorageSpaceGuard::setFloorFromCapacity() {
  const uint64_t capacity = mVolume.query(mFolder.parent_path()).capacity;
  mMinFreeBytes =
      floorOfCapacity(capacity, settings::kRocksdbDatabasesPercentFreeSpaceOnDevice.get());
}

void LocalStorageSpaceGuard::onDownloadConfigSet(const AnyArgs& values) {
  // An event without its value throws here, on the IO pool.
  const int64_t mebibytes = std::get<0>(DownloadCoordinatorConfigSetEvent::read(values));
  mMinFreeBytes =
      local_storage::mebibytesToBytes(mebibytes < 0 ? 0 : static_cast<uint64_t>(mebibytes));
}

void LocalStorageSpaceGuard::follow(std::function<void(const AnyArgs&)> handler) {
  mConfigConnection = Broker::subscribe(EventNames::kConfigDownloadCoordinatorConfigSetEvent,
                                        Broker::Handler(std::move(handler)), Dispatcher::kIOThread);
}

void LocalStorageSpaceGuard::stopFollowing() { mConfigConnection.reset(); }

Error LocalStorageSpaceGuard::check(const std::string& key, const std::string& value) const {
  const uint64_t needed = static_cast<uint64_t>(key.size()) + value.size();
  const uint64_t available = mVolume.query(mFolder).available;
  if (needed >= available || available - needed <= mMinFreeBytes) {
    if (!mVolumeReport->full.exchange(true)) {
      ENGINE_LOG(warning) << "A write will dip below the minimum amount of free space that we are "
                             "supposed to leave on the device";
    }
    return Error::kStorageFull;
  }
  if (mVolumeReport->full.exchange(false)) {
    ENGINE_LOG(warning) << "Writes fit above the minimum amount of free space on the device again: "
                        << mFolder.string();
  }
  return Error::kNoError;
}

}  // namespace plenkor
