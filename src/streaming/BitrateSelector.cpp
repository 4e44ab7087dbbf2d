/*
 * Supplies the base selector, which answers index 0 throughout, and a clamp for derived classes.
 */
#include "streaming/BitrateSelector.h"

#include <algorithm>

namespace plenkor {

BitrateSelector::BitrateSelector(const Variants& /*variants*/) {}

BitrateSelector::~BitrateSelector() = default;

uint32_t BitrateSelector::select(int64_t /*bufferedMs*/) { return 0; }

uint32_t BitrateSelector::setMaxIndex(uint32_t /*index*/) { return 0; }

uint32_t BitrateSelector::clampToVariants(uint32_t index, size_t variantCount) {
  // Without this, 0 - 1 would wrap round. With 3 variants, index 7 becomes 2.
  if (variantCount == 0) return 0;
  return std::min<uint64_t>(index, variantCount - 1);
}

}  // namespace plenkor
