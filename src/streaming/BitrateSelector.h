// Answers the streaming controller's question for the next fragment: given
// how much audio is buffered, at which quality index should it load? Quality
// indexes are positions in the manifest's variant list, 0 the lowest.
//
// Selectors belong to their controller and run on the main thread.
#pragma once

#include "formats/TrackManifest.h"

#include <cstdint>
#include <vector>

namespace plenkor {

class BitrateSelector {
 public:
  using Variants = std::vector<TrackManifest::Variant>;

  // The base keeps nothing of the variants.
  explicit BitrateSelector(const Variants& variants);
  virtual ~BitrateSelector();

  BitrateSelector(const BitrateSelector&) = delete;
  BitrateSelector& operator=(const BitrateSelector&) = delete;

  virtual uint32_t select(int64_t bufferedMs);
  // Caps the indexes the selector may answer; an index beyond the last
  // variant caps at the last one.
  virtual uint32_t setMaxIndex(uint32_t index);

 protected:
  // The highest index the variants allow for a requested cap.
  static uint32_t clampToVariants(uint32_t index, size_t variantCount);
};

}  // namespace plenkor
