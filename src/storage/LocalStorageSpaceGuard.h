// The free space a store leaves on its volume: the floor no write may reach,
// set from the volume's capacity when the store opens and from the download
// coordinator's configuration after, and the check each write makes.
#pragma once

#include "core/Error.h"
#include "storage/VolumeSpace.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class AnyArgs;
class Connection;

class LocalStorageSpaceGuard {
 public:
  // The volume must outlive this.
  LocalStorageSpaceGuard(const std::filesystem::path& folder, const VolumeSpace& volume);

  // The floor as the settings' share of the volume's capacity.
  void setFloorFromCapacity();
  // Hands the download coordinator's configuration events to the handler on
  // the IO thread, in place of an earlier handler; the handler decides what
  // it holds of its owner.
  void follow(std::function<void(const AnyArgs&)> handler);
  void stopFollowing();
  // The floor the event names, in MiB; an event without it throws.
  void onDownloadConfigSet(const AnyArgs& values);

  // kStorageFull when writing the key and value would leave no more than the
  // floor available on the volume.
  Error check(const std::string& key, const std::string& value) const;

 private:
  // Whether a volume's refusals have been told. Shared by every store on
  // the volume: a full volume is told once, when writes start being
  // refused, and once more when they fit again, however many stores it
  // holds; every refused write in between is silent.
  struct VolumeReport {
    std::atomic<bool> full{false};
  };
  static std::shared_ptr<VolumeReport> reportOfVolume(const std::filesystem::path& folder);

  const std::filesystem::path mFolder;
  const VolumeSpace& mVolume;
  std::atomic<uint64_t> mMinFreeBytes{0};
  const std::shared_ptr<VolumeReport> mVolumeReport;
  std::shared_ptr<Connection> mConfigConnection;
};

}  // namespace plenkor
