/*
 * Builds the record of a download that ended early. The base constructor adds the common
 * attributes; the constructor body then sets the event version and calls finalize(), which writes
 * the stored details as text attributes.
 */
#include "metrics/DownloadTerminatedEvent.h"

#include "network/LogRedaction.h"

namespace plenkor {

// Only the loggableUrl() form of the URL is kept, as in DownloadInitiatedEvent.
DownloadTerminatedEvent::DownloadTerminatedEvent(
    const URI& uri, int32_t quality, const std::string& downloadReason,
    const std::string& playbackEngineErrorCode, const std::string& url,
    const std::string& terminationReason, const std::string& streamOrDRMTech,
    bool backgroundDownload, const std::string& contentSubscriptionMode,
    int64_t durationMilliseconds, uint32_t retryCount, uint32_t transferSpeedBPS)
    : DownloadEvent("downloadTerminated", uri, quality, backgroundDownload,
                    contentSubscriptionMode),
      mDownloadReason(downloadReason),
      mPlaybackEngineErrorCode(playbackEngineErrorCode),
      mUrl(Http::loggableUrl(url)),
      mTerminationReason(terminationReason),
      mStreamOrDRMTech(streamOrDRMTech),
      mDurationMilliseconds(durationMilliseconds),
      mRetryCount(retryCount),
      mTransferSpeedBPS(transferSpeedBPS) {
  setSpecificEventVersion("2");
  // Runs after all members are set, because finalize() reads each of them.
  DownloadTerminatedEvent::finalize();
}

void DownloadTerminatedEvent::finalize() {
  addAttribute("downloadReason", mDownloadReason);
  addAttribute("playbackEngineErrorCode", mPlaybackEngineErrorCode);
  addAttribute("url", mUrl);
  addAttribute("terminationReason", mTerminationReason);
  addAttribute("streamOrDRMTech", mStreamOrDRMTech);
  addAttribute("durationMilliseconds", std::to_string(mDurationMilliseconds));
  addAttribute("retryCount", std::to_string(mRetryCount));
  // A speed of 0 leaves the attribute out, whereas a retry count of 0 is still sent as "0".
  if (mTransferSpeedBPS != 0) addAttribute("transferSpeedBPS", std::to_string(mTransferSpeedBPS));
}

}  // namespace plenkor
