// Volumes a test stands in for the engine's free-space questions, handed to
// the store, the storage or the download engine it builds.
//
// A program the tests start (plenkor-play) is another process: its settings
// lower the stores' free-space floor instead (withoutFreeSpaceFloor).
#pragma once

#include "storage/VolumeSpace.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace plenkor {
namespace test {

// A roomy stand-in's capacity.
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

// A volume of the given size for every path; the test may resize it at any
// time, from any thread.
class FakeVolume final : public VolumeSpace {
 public:
  FakeVolume(uint64_t capacity = kTestVolumeCapacity,
             uint64_t available = kTestVolumeCapacity / 2) {
    set(capacity, available, available);
  }

  // Back to the roomy figures it starts with by default.
  void makeRoomy() { set(kTestVolumeCapacity, kTestVolumeCapacity / 2, kTestVolumeCapacity / 2); }

  void set(uint64_t capacity, uint64_t freeBytes, uint64_t available) {
    mCapacity.store(capacity);
    mFree.store(freeBytes);
    mAvailable.store(available);
  }

 protected:
  std::filesystem::space_info measure(const std::filesystem::path&,
                                      std::error_code& error) const override {
    error.clear();
    return volumeFigures(mCapacity.load(), mFree.load(), mAvailable.load());
  }

 private:
  std::atomic<uint64_t> mCapacity{0};
  std::atomic<uint64_t> mFree{0};
  std::atomic<uint64_t> mAvailable{0};
};

// A volume that answers through the test's function, with the contract of
// std::filesystem::space with an error code.
class FunctionVolume final : public VolumeSpace {
 public:
  using Measure =
      std::function<std::filesystem::space_info(const std::filesystem::path&, std::error_code&)>;

  explicit FunctionVolume(Measure measure) : mMeasure(std::move(measure)) {}

 protected:
  std::filesystem::space_info measure(const std::filesystem::path& path,
                                      std::error_code& error) const override {
    return mMeasure(path, error);
  }

 private:
  const Measure mMeasure;
};

// The settings text with the stores' free-space floor at 0 (the settings
// texts of the tests open with their "zarnel" member, where it goes): writes
// are refused only when the volume has no room for them.
std::string withoutFreeSpaceFloor(const std::string& settingsJson);

}  // namespace test
}  // namespace plenkor
