/*
 * Builds the record of a started download: the base constructor adds the common attributes, then
 * finalize() adds this event's own from the members.
 */
#include "metrics/DownloadInitiatedEvent.h"

#include "network/LogRedaction.h"

namespace plenkor {

// The URL goes through loggableUrl() before it is stored, so the member and the attribute never
// hold the raw argument.
DownloadInitiatedEvent::DownloadInitiatedEvent(const URI& uri, int32_t quality,
                                               const std::string& downloadReason,
                                               const std::string& url,
                                               const std::string& streamOrDRMTech,
                                               bool backgroundDownload,
                                               const std::string& contentSubscriptionMode)
    : DownloadEvent("downloadInitiated", uri, quality, backgroundDownload, contentSubscriptionMode),
      mDownloadReason(downloadReason),
      mUrl(Http::loggableUrl(url)),
      mStreamOrDRMTech(streamOrDRMTech) {
  setSpecificEventVersion("2");
  // The qualified call runs this class's version, whose members are set by now.
  DownloadInitiatedEvent::finalize();
}

void DownloadInitiatedEvent::finalize() {
  addAttribute("downloadReason", mDownloadReason);
  addAttribute("url", mUrl);
  addAttribute("streamOrDRMTech", mStreamOrDRMTech);
}

}  // namespace plenkor
