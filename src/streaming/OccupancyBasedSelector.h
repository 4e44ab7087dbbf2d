// Chooses the quality from how full the buffer is: at or below the reservoir
// the lowest index, at or above the cushion the highest allowed one, and in
// between the index whose level, placed by its bitrate between the lowest and
// the highest allowed variant, is the last one reached.
#pragma once

#include "streaming/BitrateSelector.h"

#include <cstdint>
#include <map>

namespace plenkor {

class OccupancyBasedSelector : public BitrateSelector {
 public:
  // Reservoir and cushion come from the settings.
  explicit OccupancyBasedSelector(const Variants& variants);
  ~OccupancyBasedSelector() override;

  // Fewer than three variants always answer 0.
  uint32_t select(int64_t bufferedMs) override;
  // Answers the cap in force.
  uint32_t setMaxIndex(uint32_t index) override;

  int64_t getReservoirMs() const { return mReservoirMs; }
  int64_t getCushionMs() const { return mCushionMs; }
  // Buffer level (ms) to quality index.
  const std::map<int64_t, uint32_t>& getLevelMap() const { return mLevelMap; }

 private:
  void buildLevelMap();

  Variants mVariants;
  std::map<int64_t, uint32_t> mLevelMap;
  int64_t mReservoirMs;
  int64_t mCushionMs;
  uint32_t mMaxIndex;
};

}  // namespace plenkor
