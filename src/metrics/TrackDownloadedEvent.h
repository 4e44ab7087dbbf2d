// The metrics record of a completed download.
#pragma once

#include "metrics/DownloadEvent.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

// "trackDownloaded", version "3": the common attributes and
// "downloadReason", "url", "streamOrDRMTech", "substituteZeln" only when
// given, "durationMilliseconds".
class TrackDownloadedEvent : public DownloadEvent {
 public:
  TrackDownloadedEvent(const URI& uri, int32_t quality, const std::string& downloadReason,
                       const std::string& url, const std::optional<std::string>& substituteZeln,
                       const std::string& streamOrDRMTech, bool backgroundDownload,
                       const std::string& contentSubscriptionMode, int64_t durationMilliseconds);

  void finalize() override;

 private:
  std::string mDownloadReason;
  std::string mUrl;
  std::string mStreamOrDRMTech;
  std::optional<std::string> mSubstituteZeln;
  int64_t mDurationMilliseconds;
};

}  // namespace plenkor
