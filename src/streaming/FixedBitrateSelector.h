// Always answers the same quality index: the cap given last, within the
// variants.
#pragma once

#include "streaming/BitrateSelector.h"

#include <cstdint>

namespace plenkor {

class FixedBitrateSelector : public BitrateSelector {
 public:
  explicit FixedBitrateSelector(const Variants& variants);
  ~FixedBitrateSelector() override;

  uint32_t select(int64_t bufferedMs) override;
  // The fixed index becomes the smaller of the index and the last variant's;
  // answers the last variant's index.
  uint32_t setMaxIndex(uint32_t index) override;

 private:
  uint32_t mVariantCount;
  uint32_t mFixedIndex = 0;
};

}  // namespace plenkor
