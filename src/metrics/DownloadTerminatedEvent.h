// The metrics record of a download that ended without completing.
#pragma once

#include "metrics/DownloadEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "downloadTerminated", version "2": the common attributes and
// "downloadReason", "playbackEngineErrorCode", "url", "terminationReason",
// "streamOrDRMTech", "durationMilliseconds", "retryCount", and
// "transferSpeedBPS" only when the speed is not zero.
class DownloadTerminatedEvent : public DownloadEvent {
 public:
  DownloadTerminatedEvent(const URI& uri, int32_t quality, const std::string& downloadReason,
                          const std::string& playbackEngineErrorCode, const std::string& url,
                          const std::string& terminationReason, const std::string& streamOrDRMTech,
                          bool backgroundDownload, const std::string& contentSubscriptionMode,
                          int64_t durationMilliseconds, uint32_t retryCount,
                          uint32_t transferSpeedBPS);

  void finalize() override;

 private:
  std::string mDownloadReason;
  std::string mPlaybackEngineErrorCode;
  std::string mUrl;
  std::string mTerminationReason;
  std::string mStreamOrDRMTech;
  int64_t mDurationMilliseconds;
  uint32_t mRetryCount;
  uint32_t mTransferSpeedBPS;
};

}  // namespace plenkor
