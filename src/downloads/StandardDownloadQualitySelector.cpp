#include "downloads/StandardDownloadQualitySelector.h"

#include "core/Log.h"
#include "formats/DASHManifest.h"

#include <plenkor/PlayerAudioQuality.h>

#include <optional>

namespace plenkor {

int32_t StandardDownloadQualitySelector::selectQualityIndex(
    const std::shared_ptr<DASHManifest>& manifest) const {
  if (const std::optional<int32_t> index =
          manifest->findStoredQualityIndex(static_cast<int32_t>(PlayerAudioQuality::High))) {
    return *index;
  }
  // A catalogue that offers no High is no fault of the download: the rule
  // takes the lowest, and says so at info.
  ENGINE_LOG(info)
      << "Unable to find requested quality in manifest. Returning lowest quality index.";
  return 0;
}

}  // namespace plenkor
