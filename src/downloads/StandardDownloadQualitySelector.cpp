#include "downloads/StandardDownloadQualitySelector.h"

#include "formats/DASHManifest.h"

#include <plenkor/PlayerAudioQuality.h>

namespace plenkor {

int32_t StandardDownloadQualitySelector::selectQualityIndex(
    const std::shared_ptr<DASHManifest>& manifest) const {
  // The manifest logs "Unable to find requested quality in manifest. ..."
  // and answers 0 when it has no High.
  return manifest->getQualityIndex(static_cast<int32_t>(PlayerAudioQuality::High));
}

}  // namespace plenkor
