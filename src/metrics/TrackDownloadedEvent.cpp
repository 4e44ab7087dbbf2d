/*
 * Copies the download's details into attributes at construction, because the members are lost once
 * the event is kept as a plain MetricsEvent.
 */
#include "metrics/TrackDownloadedEvent.h"

#include "network/LogRedaction.h"

namespace plenkor {

TrackDownloadedEvent::TrackDownloadedEvent(
    const URI& uri, int32_t quality, const std::string& downloadReason, const std::string& url,
    const std::optional<std::string>& substituteZeln, const std::string& streamOrDRMTech,
    bool backgroundDownload, const std::string& contentSubscriptionMode,
    int64_t durationMilliseconds)
    : DownloadEvent("trackDownloaded", uri, quality, backgroundDownload, contentSubscriptionMode),
      mDownloadReason(downloadReason),
      mUrl(Http::loggableUrl(url)),
      mStreamOrDRMTech(streamOrDRMTech),
      mSubstituteZeln(substituteZeln),
      mDurationMilliseconds(durationMilliseconds) {
  setSpecificEventVersion("3");
  // A virtual call from a constructor would also stop at this class; the qualified name makes that
  // plain. A later finalize call only overwrites the attributes with the same values.
  TrackDownloadedEvent::finalize();
}

void TrackDownloadedEvent::finalize() {
  addAttribute("downloadReason", mDownloadReason);
  // This is the text loggableUrl returned in the constructor, not the URL as passed in.
  addAttribute("url", mUrl);
  addAttribute("streamOrDRMTech", mStreamOrDRMTech);
  if (mSubstituteZeln) addAttribute("substituteZeln", *mSubstituteZeln);
  addAttribute("durationMilliseconds", std::to_string(mDurationMilliseconds));
}

}  // namespace plenkor
