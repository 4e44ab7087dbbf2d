#pragma once

#include "downloads/DownloadQualitySelector.h"

namespace plenkor {

// The highest quality the manifest offers: its last representation.
class BestAvailableDownloadQualitySelector : public DownloadQualitySelector {
 public:
  int32_t selectQualityIndex(const std::shared_ptr<DASHManifest>& manifest) const override;
};

}  // namespace plenkor
