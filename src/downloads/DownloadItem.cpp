#include "downloads/DownloadItem.h"

#include "downloads/DownloadQualitySelector.h"
#include "downloads/DownloadStorageConfig.h"
#include "formats/DASHManifest.h"

namespace plenkor {

DownloadItem::DownloadItem()
    : mInitiatedTime(std::chrono::steady_clock::now()),
      mQueuedTime(mInitiatedTime),
      mLastProgressTime(mInitiatedTime) {}

DownloadItem::DownloadItem(const std::string& trackUri, int32_t priority, int32_t reason,
                           const DownloadStorageConfig& config)
    : DownloadItem() {
  mTrackUri = URI(trackUri);
  mReason = reason;
  mPriority = priority;
  mDownloadFolder =
      isOwnedTrack() ? config.ownedContentPath : config.primaryDownloadStoragePath;
  mQualitySelector = DownloadQualitySelector::create(config.downloadQuality);
}

bool DownloadItem::hasRequest() const { return !mRequest.uri().isEmpty(); }

bool DownloadItem::isCatalogueTrack() const {
  const std::string& scheme = mTrackUri.getScheme();
  return scheme == "zeln" || scheme == "aac";
}

bool DownloadItem::isOwnedTrack() const {
  const std::string& scheme = mTrackUri.getScheme();
  return scheme == "coid" || scheme == "owned";
}

std::string DownloadItem::getTrackId() const { return mTrackUri.getHost(); }

bool DownloadItem::selectQuality(const std::shared_ptr<DASHManifest>& manifest) {
  if (!isCatalogueTrack()) return true;
  if (!manifest || !mQualitySelector) return false;
  const int32_t index = mQualitySelector->selectQualityIndex(manifest);
  const auto& representations = manifest->getRepresentations();
  if (index < 0 || static_cast<size_t>(index) >= representations.size() ||
      representations[index]->fragments.empty()) {
    return false;
  }
  mQuality = manifest->getFragment(0, index).quality;
  return true;
}

}  // namespace plenkor
