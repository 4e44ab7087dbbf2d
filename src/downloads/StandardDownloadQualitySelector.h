#pragma once

#include "downloads/DownloadQualitySelector.h"

namespace plenkor {

// The quality High, or the lowest one (with a warning) when the manifest has no High.
class StandardDownloadQualitySelector : public DownloadQualitySelector {
 public:
  int32_t selectQualityIndex(const std::shared_ptr<DASHManifest>& manifest) const override;
};

}  // namespace plenkor
