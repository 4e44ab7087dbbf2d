/*
 * Picks a representation by counting them: three give index 2, an empty manifest gives -1.
 */
#include "downloads/BestAvailableDownloadQualitySelector.h"

#include "formats/DASHManifest.h"

namespace plenkor {

int32_t BestAvailableDownloadQualitySelector::selectQualityIndex(
    const std::shared_ptr<DASHManifest>& manifest) const {
  return static_cast<int32_t>(manifest->getRepresentations().size()) - 1;
}

}  // namespace plenkor
