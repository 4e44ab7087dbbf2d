// The one place where the engine asks how much room a volume has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace plenkor {

// Every free-space decision of local storage (the write guard, the free-space
// floor, the full-device test and the download space checks) goes through
// query() of the volume its owner was given, so a test can stand in a volume
// of any size. Any thread: an implementation answers from any thread at once.
class VolumeSpace {
 public:
  virtual ~VolumeSpace() = default;

  // The system's answer (std::filesystem::space). It lives as long as the
  // process, so a reference to it never dangles.
  static const VolumeSpace& system();

  // Capacity, free and available bytes of the volume that holds the path.
  // When the volume cannot tell, each value is the largest uintmax_t: no
  // space limit applies and the volume does not count as full.
  std::filesystem::space_info query(const std::filesystem::path& path) const;

  static bool isUnknown(std::uintmax_t value) { return value == static_cast<std::uintmax_t>(-1); }

 protected:
  // Same contract as std::filesystem::space with an error code.
  virtual std::filesystem::space_info measure(const std::filesystem::path& path,
                                              std::error_code& error) const = 0;
};

}  // namespace plenkor
