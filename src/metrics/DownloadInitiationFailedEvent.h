// The metrics record of a download that could not start.
#pragma once

#include "metrics/DownloadEvent.h"

#include <string>

namespace plenkor {

// "downloadInitiationFailed", version "1": the common attributes and
// "downloadReason", "playbackEngineErrorCode", "streamOrDRMTech".
class DownloadInitiationFailedEvent : public DownloadEvent {
 public:
  DownloadInitiationFailedEvent(const URI& uri, int32_t quality, const std::string& downloadReason,
                                const std::string& playbackEngineErrorCode,
                                const std::string& streamOrDRMTech, bool backgroundDownload,
                                const std::string& contentSubscriptionMode);

  void finalize() override;

 private:
  std::string mDownloadReason;
  std::string mPlaybackEngineErrorCode;
  std::string mStreamOrDRMTech;
};

}  // namespace plenkor
