#include "streaming/OccupancyBasedSelector.h"

#include "config/SettingsKeys.h"

#include <cmath>

namespace plenkor {

namespace {

constexpr size_t kFewestAdaptiveVariants = 3;

}  // namespace

OccupancyBasedSelector::OccupancyBasedSelector(const Variants& variants)
    : BitrateSelector(variants),
      mVariants(variants),
      mReservoirMs(settings::kAutoBitrateReservoirMS.get()),
      mCushionMs(settings::kAutoBitrateCushionMS.get()),
      mMaxIndex(clampToVariants(UINT32_MAX, variants.size())) {
  buildLevelMap();
}

OccupancyBasedSelector::~OccupancyBasedSelector() = default;

void OccupancyBasedSelector::buildLevelMap() {
  if (mVariants.size() < kFewestAdaptiveVariants) return;
  mLevelMap.clear();
  mLevelMap.emplace(mReservoirMs, 0u);
  mLevelMap.emplace(mCushionMs, mMaxIndex);
  const double lowest = mVariants[0].bandwidth;
  const double highest = mVariants[mMaxIndex].bandwidth;
  const double span = highest - lowest;
  for (uint32_t i = 1; i < mMaxIndex; ++i) {
    // Equal lowest and highest bitrates leave no room between the two
    // levels; such a variant sits at the reservoir (0/0 has no level).
    const double ratio = span == 0.0 ? 0.0 : (mVariants[i].bandwidth - lowest) / span;
    const double level =
        static_cast<double>(mReservoirMs) + static_cast<double>(mCushionMs - mReservoirMs) * ratio;
    mLevelMap.emplace(static_cast<int64_t>(std::trunc(level)), i);
  }
}

uint32_t OccupancyBasedSelector::select(int64_t bufferedMs) {
  if (mVariants.size() < kFewestAdaptiveVariants || mLevelMap.empty()) return 0;
  if (bufferedMs <= mReservoirMs) return mLevelMap.begin()->second;
  if (bufferedMs >= mCushionMs) return mLevelMap.rbegin()->second;
  auto above = mLevelMap.upper_bound(bufferedMs);
  if (above == mLevelMap.begin()) return above->second;
  return std::prev(above)->second;
}

uint32_t OccupancyBasedSelector::setMaxIndex(uint32_t index) {
  // A cap from the device and the manifest may exceed the variants; the
  // map must never name a variant that is not there.
  mMaxIndex = clampToVariants(index, mVariants.size());
  buildLevelMap();
  return mMaxIndex;
}

}  // namespace plenkor
