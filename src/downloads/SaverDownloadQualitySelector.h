/*
 * Puts a fixed choice behind the DownloadQualitySelector interface, for callers that hold the base
 * type.
 */
#pragma once

#include "downloads/DownloadQualitySelector.h"

namespace plenkor {

// The lowest quality.
class SaverDownloadQualitySelector : public DownloadQualitySelector {
 public:
  int32_t selectQualityIndex(const std::shared_ptr<DASHManifest>& manifest) const override;
};

}  // namespace plenkor
