/*
 * Builds the record of a download that could not start. The base constructor adds the common
 * attributes first, then finalize() adds the reason, error code and technology from the members.
 */
#include "metrics/DownloadInitiationFailedEvent.h"

namespace plenkor {

DownloadInitiationFailedEvent::DownloadInitiationFailedEvent(
    const URI& uri, int32_t quality, const std::string& downloadReason,
    const std::string& playbackEngineErrorCode, const std::string& streamOrDRMTech,
    bool backgroundDownload, const std::string& contentSubscriptionMode)
    : DownloadEvent("downloadInitiationFailed", uri, quality, backgroundDownload,
                    contentSubscriptionMode),
      mDownloadReason(downloadReason),
      mPlaybackEngineErrorCode(playbackEngineErrorCode),
      mStreamOrDRMTech(streamOrDRMTech) {
  // Must stay in the body: finalize() reads members that the base constructor runs too early to
  // see.
  DownloadInitiationFailedEvent::finalize();
}

void DownloadInitiationFailedEvent::finalize() {
  addAttribute("downloadReason", mDownloadReason);
  addAttribute("playbackEngineErrorCode", mPlaybackEngineErrorCode);
  addAttribute("streamOrDRMTech", mStreamOrDRMTech);
}

}  // namespace plenkor
