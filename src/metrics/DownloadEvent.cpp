/*
 * Holds what the download records share. The full constructor stores the download's data and at
 * once turns it into attributes, so a subclass built on it only adds its own. The short
 * constructor adds none and leaves that to the subclass.
 */
#include "metrics/DownloadEvent.h"

#include "core/TrackSchemes.h"
#include "network/NetworkStatus.h"
#include "storage/PlayerAudioQualityNames.h"

namespace plenkor {

DownloadEvent::DownloadEvent(const std::string& actionName) : MetricsEvent(actionName) {}

// The attributes are read from the members, so these must be set first. For a progressive scheme
// the quality argument is ignored.
DownloadEvent::DownloadEvent(const std::string& actionName, const URI& uri, int32_t quality,
                             bool backgroundDownload, const std::string& contentSubscriptionMode)
    : MetricsEvent(actionName),
      mUri(uri),
      mQuality(isProgressiveScheme(uri.getScheme()) ? static_cast<int32_t>(PlayerAudioQuality::High)
                                                    : quality),
      mBackgroundDownload(backgroundDownload),
      mContentSubscriptionMode(contentSubscriptionMode) {
  // Runs this class's own version: a subclass is not built yet.
  DownloadEvent::addCommonAttributes();
}

bool DownloadEvent::isDownloadEvent() const { return true; }

void DownloadEvent::addSourceAttributes(const std::string& contentSubscriptionMode) {
  addAttribute("source", NetworkStatus::getNetworkType());
  addAttribute("downloadSource", "BROWSE");
  addAttribute("contentSubscriptionMode", contentSubscriptionMode);
}

void DownloadEvent::addCommonAttributes() {
  addSourceAttributes(mContentSubscriptionMode);
  addAttribute("backgroundDownloadFlg", mBackgroundDownload ? "true" : "false");
  addAttribute("quality", toString(static_cast<PlayerAudioQuality>(mQuality)));
  // The scheme picks the key, the host is the value: a "coid" URI with host "abc" gives
  // "cdObjectId" = "abc".
  addAttribute(mUri.getScheme() == kCoidScheme ? "cdObjectId" : "zeln", mUri.getHost());
}

}  // namespace plenkor
