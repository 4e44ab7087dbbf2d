/*
 * Turns each download step it is told of into one metrics event and passes it through a single
 * private send, which reports the event and then logs it. Reason codes and the customer's
 * subscriptions are first turned into fixed texts, and the stream type is worked out from the
 * track URI for the events that carry it. The background flag is the only state kept, so the sends
 * need no order among themselves. The subscription is looked up again for each event, so two
 * events of one download can carry different labels if it changes in between.
 */
#include "downloads/DownloadMetricsHandler.h"

#include "core/Log.h"
#include "downloads/DownloadItem.h"
#include "metrics/DownloadInfoEvent.h"
#include "metrics/DownloadInitiatedEvent.h"
#include "metrics/DownloadInitiationFailedEvent.h"
#include "metrics/DownloadRemovedEvent.h"
#include "metrics/DownloadTerminatedEvent.h"
#include "metrics/Metrics.h"
#include "metrics/StreamType.h"
#include "metrics/TrackDownloadedEvent.h"
#include "network/LogRedaction.h"
#include "services/CustomerSubscription.h"

#include <array>
#include <exception>

namespace plenkor {

std::string DownloadMetricsHandler::reasonName(int32_t reason) {
  // The position in the table is the reason code, so entries must not be reordered or removed; a
  // new one goes at the end, with the array size raised to match.
  static const std::array<const char*, 10> kNames = {
      "UserInitiated",          "UserEligibilityDowngrade",  "UserEligibilityUpgrade",
      "AutomaticDownload",      "ContentEligibilityUpgrade", "ContentEligibilityDowngrade",
      "DownloadSettingUpgrade", "DownloadSettingDowngrade",  "QuickPlay",
      "NewDRMDownload"};
  // Keeps the index inside the table: 9 gives "NewDRMDownload", while 10 and -1 both give
  // "Unknown".
  if (reason < 0 || static_cast<size_t>(reason) >= kNames.size()) return "Unknown";
  return kNames[static_cast<size_t>(reason)];
}

std::string DownloadMetricsHandler::subscriptionMode() {
  // The order of the tests decides the label for a customer with several subscriptions: one
  // holding both the first and the last of these is reported as "VORANTINE_HD".
  if (CustomerSubscription::hasTolmirSubscription()) return "VORANTINE_HD";
  if (CustomerSubscription::hasQuendralSubscription()) return "VORANTINE";
  if (CustomerSubscription::hasTavorSubscription()) return "TAVOR";
  return "NONE";
}

void DownloadMetricsHandler::send(const MetricsEvent& event) {
  // Reporting comes before the log text is built, so an exception from toJson cannot cost the
  // event itself.
  Metrics::report(event);
  // The JSON text needs the local time; a failure there costs only the log line.
  try {
    ENGINE_LOG(debug) << "Trying to send out download metrics event: "
                      << Http::loggableText(event.toJson());
  } catch (const std::exception& e) {
    // The fallback line uses the event's name in place of the JSON that could not be made.
    ENGINE_LOG(debug) << "Trying to send out download metrics event: " << event.getName() << " ("
                      << e.what() << ")";
  }
}

void DownloadMetricsHandler::sendDownloadInfo(uint32_t low, uint32_t medium, uint32_t high,
                                              uint32_t hd, uint32_t uhd) const {
  send(DownloadInfoEvent(subscriptionMode(), low, medium, high, hd, uhd));
}

void DownloadMetricsHandler::sendDownloadInitiated(const URI& uri, int32_t quality, int32_t reason,
                                                   const std::string& url) const {
  send(DownloadInitiatedEvent(uri, quality, reasonName(reason), url, Metrics::streamTypeOf(uri),
                              mBackgroundDownload, subscriptionMode()));
}

void DownloadMetricsHandler::sendDownloadInitiationFailed(const URI& uri, int32_t quality,
                                                          int32_t reason,
                                                          const std::string& errorCodeName) const {
  send(DownloadInitiationFailedEvent(uri, quality, reasonName(reason), errorCodeName,
                                     Metrics::streamTypeOf(uri), mBackgroundDownload,
                                     subscriptionMode()));
}

void DownloadMetricsHandler::sendDownloadRemoved(const URI& uri, int32_t quality,
                                                 int32_t reason) const {
  send(DownloadRemovedEvent(uri, quality, reasonName(reason), mBackgroundDownload,
                            subscriptionMode()));
}

void DownloadMetricsHandler::sendDownloadTerminated(const URI& uri, int32_t quality, int32_t reason,
                                                    const std::string& errorCodeName,
                                                    const std::string& url,
                                                    const std::string& terminationReason,
                                                    int64_t durationMs, int32_t retryCount,
                                                    uint32_t transferSpeedBPS) const {
  // The retry count is signed here but unsigned in the event, so callers must pass zero or more:
  // -1 would arrive as 4294967295.
  send(DownloadTerminatedEvent(uri, quality, reasonName(reason), errorCodeName, url,
                               terminationReason, Metrics::streamTypeOf(uri), mBackgroundDownload,
                               subscriptionMode(), durationMs, static_cast<uint32_t>(retryCount),
                               transferSpeedBPS));
}

void DownloadMetricsHandler::sendTrackDownloaded(const DownloadItem& item,
                                                 int64_t durationMs) const {
  // Takes everything but the duration from the item, so its track URI, quality, reason and request
  // must be filled in by then. The URL reported is that of the item's request, while the stream
  // type comes from the track URI.
  send(TrackDownloadedEvent(item.mTrackUri, item.mQuality, reasonName(item.mReason),
                            item.mRequest.uri().toString(), item.mSubstituteZeln,
                            Metrics::streamTypeOf(item.mTrackUri), mBackgroundDownload,
                            subscriptionMode(), durationMs));
}

}  // namespace plenkor
