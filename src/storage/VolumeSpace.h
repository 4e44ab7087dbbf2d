// The one place where the engine asks how much room a volume has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

namespace plenkor {

// Every free-space decision of local storage (the write guard, the free-space
// floor, the full-device test and the download space checks) goes through
// query(), so a test can stand in a volume of any size.
class VolumeSpace {
 public:
  // Same contract as std::filesystem::space with an error code.
  using Query =
      std::function<std::filesystem::space_info(const std::filesystem::path&, std::error_code&)>;

  // Capacity, free and available bytes of the volume that holds the path.
  // When the system cannot tell, each value is the largest uintmax_t: no
  // space limit applies and the volume does not count as full.
  static std::filesystem::space_info query(const std::filesystem::path& path);

  // Replaces the system's answer; an empty function restores it. Safe to call
  // while other threads query.
  static void setQuery(Query query);

  static bool isUnknown(std::uintmax_t value) { return value == static_cast<std::uintmax_t>(-1); }
};

}  // namespace plenkor
