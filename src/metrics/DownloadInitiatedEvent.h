// The metrics record of a download that started.
#pragma once

#include "metrics/DownloadEvent.h"

#include <string>

namespace plenkor {

// "downloadInitiated", version "2": the common attributes and
// "downloadReason", "url", "streamOrDRMTech".
class DownloadInitiatedEvent : public DownloadEvent {
 public:
  DownloadInitiatedEvent(const URI& uri, int32_t quality, const std::string& downloadReason,
                         const std::string& url, const std::string& streamOrDRMTech,
                         bool backgroundDownload, const std::string& contentSubscriptionMode);

  void finalize() override;

 private:
  std::string mDownloadReason;
  std::string mUrl;
  std::string mStreamOrDRMTech;
};

}  // namespace plenkor
