/*
 * Holds one variant index, 0 until setMaxIndex stores a clamped one; select ignores the buffered
 * duration, so the quality does not adapt during playback.
 */
#include "streaming/FixedBitrateSelector.h"

namespace plenkor {

FixedBitrateSelector::FixedBitrateSelector(const Variants& variants)
    : BitrateSelector(variants), mVariantCount(static_cast<uint32_t>(variants.size())) {}

FixedBitrateSelector::~FixedBitrateSelector() = default;

uint32_t FixedBitrateSelector::select(int64_t /*bufferedMs*/) { return mFixedIndex; }

uint32_t FixedBitrateSelector::setMaxIndex(uint32_t index) {
  mFixedIndex = clampToVariants(index, mVariantCount);
  return mVariantCount - 1;
}

}  // namespace plenkor
