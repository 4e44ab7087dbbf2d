// What the engine's free-space questions hear in tests.
//
// A store refuses a write that would leave less than its floor free, and the
// floor is a share of the volume's capacity (1% by default): on a build
// machine whose disk is nearly full, every store write fails. A test that is
// not about free space must not pass or fail with how full the machine's
// disk happens to be, so every test program starts with a stand-in volume
// with room for every path. Paths on a real volume a test made for itself
// (SmallVolume) hear the system's own answer, and a test that stands in a
// volume of its own (FakeVolume) puts this one back when it is done.
//
// A program the tests start (plenkor-play) is another process: its settings
// lower the floor instead (withoutFreeSpaceFloor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace plenkor {
namespace test {

// The stand-in: this capacity, half of it free.
inline constexpr uint64_t kTestVolumeCapacity = uint64_t{1} << 40;

// A volume's figures, as the free-space query answers them.
inline std::filesystem::space_info volumeFigures(uint64_t capacity, uint64_t freeBytes,
                                                 uint64_t available) {
  std::filesystem::space_info info{};
  info.capacity = capacity;
  info.free = freeBytes;
  info.available = available;
  return info;
}

// Installs the answer every test starts from.
void useTestVolume();

// While registered, paths under the folder hear the system's answer.
void registerRealVolume(const std::filesystem::path& folder);
void unregisterRealVolume(const std::filesystem::path& folder);

// The settings text with the stores' free-space floor at 0 (the settings
// texts of the tests open with their "zarnel" member, where it goes): writes
// are refused only when the volume has no room for them.
std::string withoutFreeSpaceFloor(const std::string& settingsJson);

}  // namespace test
}  // namespace plenkor
