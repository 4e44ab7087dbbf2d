#include "services/SondrelLocatorService.h"

#include "core/Error.h"
#include "core/Log.h"

#include <mutex>
#include <utility>

namespace plenkor {

namespace {

std::mutex gTransportMutex;
std::shared_ptr<SondrelLocatorService::StatusTransport> gTransport;

std::shared_ptr<SondrelLocatorService::StatusTransport> currentTransport() {
  std::lock_guard<std::mutex> lock(gTransportMutex);
  return gTransport;
}

}  // namespace

SondrelLocatorService::SondrelLocatorService(const ServiceEndpoints& endpoints)
    : mEndpoints(endpoints) {}

std::string SondrelLocatorService::statusText(int32_t status) {
  switch (status) {
    case StreamingStatusUpdate::kPlay:
      return "PLAY";
    case StreamingStatusUpdate::kPause:
      return "PAUSE";
    case StreamingStatusUpdate::kStop:
      return "STOP";
    default:
      return std::string();
  }
}

void SondrelLocatorService::updateStreamingStatus(const StreamingStatusUpdate& update,
                                                  UpdateStatusSuccess onSuccess, Failure onFailure,
                                                  std::unique_ptr<Http::RetryPolicy> policy) const {
  ENGINE_LOG(info) << "Vexl: updateStreamingStatus for uri: " << update.uri.toString()
                   << ", status: " << statusText(update.status);
  if (auto transport = currentTransport()) {
    transport->updateStreamingStatus(mEndpoints, update, std::move(onSuccess), std::move(onFailure),
                                     std::move(policy));
    return;
  }
  // Nothing was sent, so nothing may be reported as delivered.
  if (onFailure) onFailure(Error(Error::kServiceUnavailable));
}

void SondrelLocatorService::terminateAndUpdateStreamingStatus(
    const StreamingStatusUpdate& update, const std::string& oldDeviceName,
    TerminateSuccess onSuccess, Failure onFailure, std::unique_ptr<Http::RetryPolicy> policy) const {
  ENGINE_LOG(info) << "Vexl: terminateAndUpdateStreamingStatus for device " << oldDeviceName
                   << " for current device ";
  if (auto transport = currentTransport()) {
    transport->terminateAndUpdateStreamingStatus(mEndpoints, update, oldDeviceName,
                                                 std::move(onSuccess), std::move(onFailure),
                                                 std::move(policy));
    return;
  }
  if (onFailure) onFailure(Error(Error::kServiceUnavailable));
}

void SondrelLocatorService::getProgressiveStreamingURLs(
    const TrackURI& uri, StreamingUrlSuccess /*onSuccess*/, Failure onFailure,
    std::unique_ptr<Http::RetryPolicy> /*policy*/) const {
  ENGINE_LOG(info) << "Vexl: getProgressiveStreamingURLs for uri: " << uri.toString();
  // No request is sent yet, so no URL can be reported.
  if (onFailure) onFailure(Error(Error::kServiceUnavailable));
}

void SondrelLocatorService::setStatusTransportForTesting(std::shared_ptr<StatusTransport> transport) {
  std::lock_guard<std::mutex> lock(gTransportMutex);
  gTransport = std::move(transport);
}

}  // namespace plenkor
