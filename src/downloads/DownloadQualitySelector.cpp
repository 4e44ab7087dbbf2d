/*
 * Turns the download quality number into a newly made selection rule: 2 and 3 have rules of their
 * own, and any other number, negative ones included, gets best available.
 */
#include "downloads/DownloadQualitySelector.h"

#include "downloads/BestAvailableDownloadQualitySelector.h"
#include "downloads/SaverDownloadQualitySelector.h"
#include "downloads/StandardDownloadQualitySelector.h"

namespace plenkor {

std::shared_ptr<DownloadQualitySelector> DownloadQualitySelector::create(int32_t downloadQuality) {
  switch (downloadQuality) {
    case 2:
      return std::make_shared<StandardDownloadQualitySelector>();
    case 3:
      return std::make_shared<SaverDownloadQualitySelector>();
    default:
      return std::make_shared<BestAvailableDownloadQualitySelector>();
  }
}

}  // namespace plenkor
