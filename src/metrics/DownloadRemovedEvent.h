// The metrics record of a removed download.
#pragma once

#include "metrics/DownloadEvent.h"

#include <string>

namespace plenkor {

// "downloadRemoved", version "1": the common attributes and
// "downloadRemovedReason".
class DownloadRemovedEvent : public DownloadEvent {
 public:
  DownloadRemovedEvent(const URI& uri, int32_t quality, const std::string& downloadRemovedReason,
                       bool backgroundDownload, const std::string& contentSubscriptionMode);

  void finalize() override;

 private:
  std::string mDownloadRemovedReason;
};

}  // namespace plenkor
