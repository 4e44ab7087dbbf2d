/*
 * Answers how much room a volume has: query() calls the virtual measure() and turns its error code
 * into values that isUnknown() recognises.
 */
#include "storage/VolumeSpace.h"

namespace plenkor {

namespace {

class SystemVolumeSpace final : public VolumeSpace {
 protected:
  std::filesystem::space_info measure(const std::filesystem::path& path,
                                      std::error_code& error) const override {
    return std::filesystem::space(path, error);
  }
};

}  // namespace

const VolumeSpace& VolumeSpace::system() {
  static const SystemVolumeSpace volume;
  return volume;
}

std::filesystem::space_info VolumeSpace::query(const std::filesystem::path& path) const {
  std::error_code error;
  std::filesystem::space_info info = measure(path, error);
  // std::filesystem::space reports these values itself on failure; setting them here holds every
  // other measure() to the same answer.
  if (error) {
    const auto unknown = static_cast<std::uintmax_t>(-1);
    info.capacity = unknown;
    info.free = unknown;
    info.available = unknown;
  }
  return info;
}

}  // namespace plenkor
