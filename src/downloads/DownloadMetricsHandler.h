// Turns the download coordinator's steps into download metrics events.
#pragma once

#include "core/URI.h"

#include <cstdint>
#include <string>

namespace plenkor {

struct DownloadItem;
class MetricsEvent;

// Each send builds its event, hands it to the metrics front and logs it at
// debug; none fails towards its caller. Every event but the download-info
// one carries the track, its quality, the background flag and the customer's
// subscription label as it is at the moment of sending. No lock: the owner
// calls it from its own steps; the flag is set only before use.
class DownloadMetricsHandler {
 public:
  // The text the events carry for a download reason; "Unknown" for any value
  // outside 0 to 9.
  static std::string reasonName(int32_t reason);
  // "VORANTINE_HD", "VORANTINE", "TAVOR" or "NONE": the first subscription
  // the customer holds, in that order.
  static std::string subscriptionMode();

  // Stored tracks by quality group.
  void sendDownloadInfo(uint32_t low, uint32_t medium, uint32_t high, uint32_t hd,
                        uint32_t uhd) const;
  void sendDownloadInitiated(const URI& uri, int32_t quality, int32_t reason,
                             const std::string& url) const;
  void sendDownloadInitiationFailed(const URI& uri, int32_t quality, int32_t reason,
                                    const std::string& errorCodeName) const;
  void sendDownloadRemoved(const URI& uri, int32_t quality, int32_t reason) const;
  // A speed of 0 is left out of the event.
  void sendDownloadTerminated(const URI& uri, int32_t quality, int32_t reason,
                              const std::string& errorCodeName, const std::string& url,
                              const std::string& terminationReason, int64_t durationMs,
                              int32_t retryCount, uint32_t transferSpeedBPS) const;
  void sendTrackDownloaded(const DownloadItem& item, int64_t durationMs) const;

 private:
  static void send(const MetricsEvent& event);

  bool mBackgroundDownload = false;
};

}  // namespace plenkor
