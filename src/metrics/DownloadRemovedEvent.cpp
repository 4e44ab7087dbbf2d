/*
 * Builds the record of a removed download: the common attributes come from the base constructor,
 * the removal reason from finalize().
 */
#include "metrics/DownloadRemovedEvent.h"

namespace plenkor {

DownloadRemovedEvent::DownloadRemovedEvent(const URI& uri, int32_t quality,
                                           const std::string& downloadRemovedReason,
                                           bool backgroundDownload,
                                           const std::string& contentSubscriptionMode)
    : DownloadEvent("downloadRemoved", uri, quality, backgroundDownload, contentSubscriptionMode),
      mDownloadRemovedReason(downloadRemovedReason) {
  // Called here, not by the base, since the reason is stored only after the base is built.
  DownloadRemovedEvent::finalize();
}

void DownloadRemovedEvent::finalize() {
  addAttribute("downloadRemovedReason", mDownloadRemovedReason);
}

}  // namespace plenkor
