/*
 * Answers index 0 without touching the manifest, so even a null one works.
 */
#include "downloads/SaverDownloadQualitySelector.h"

namespace plenkor {

int32_t SaverDownloadQualitySelector::selectQualityIndex(
    const std::shared_ptr<DASHManifest>& /*manifest*/) const {
  return 0;
}

}  // namespace plenkor
