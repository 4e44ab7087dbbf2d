/*
 * Sets up a download from the host's request and decides what follows from its URI scheme: the
 * target folder, and whether a quality has to be picked from a manifest. The constructor creates
 * the selector that selectQuality uses later, once the manifest is there.
 */
#include "downloads/DownloadItem.h"

#include "core/Clock.h"
#include "downloads/DownloadQualitySelector.h"
#include "formats/DASHManifest.h"
#include "storage/DownloadStorageConfig.h"

#include <plenkor/PlayerAudioQuality.h>

namespace plenkor {

// One clock reading serves all three times, so a new item shows no elapsed time between them. The
// other two copy mInitiatedTime, which must stay declared before them.
DownloadItem::DownloadItem()
    : mInitiatedTime(systemClock().monotonic()),
      mQueuedTime(mInitiatedTime),
      mLastProgressTime(mInitiatedTime) {}

DownloadItem::DownloadItem(const std::string& trackUri, int32_t priority, int32_t reason,
                           const DownloadStorageConfig& config)
    : DownloadItem() {
  mTrackUri = URI(trackUri);
  mReason = reason;
  mPriority = priority;
  // isOwnedTrack reads mTrackUri, so the URI has to be assigned first.
  mDownloadFolder = isOwnedTrack() ? config.ownedContentPath : config.primaryDownloadStoragePath;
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
  // The fragment list must not be empty either, since the quality is read from the first fragment.
  if (index < 0 || static_cast<size_t>(index) >= representations.size() ||
      representations[index]->fragments.empty()) {
    return false;
  }
  const int32_t quality = manifest->getFragment(0, index).quality;
  // Codecs without a quality code of their own (AAC) come as 0; their parts
  // are stored and keyed as High, so the track is recorded as High too, or
  // no look-up would ever find it.
  mQuality = quality != 0 ? quality : static_cast<int32_t>(PlayerAudioQuality::High);
  return true;
}

}  // namespace plenkor
