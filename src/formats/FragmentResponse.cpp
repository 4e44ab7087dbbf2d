#include "formats/FragmentResponse.h"

#include "core/Log.h"
#include "core/TrackURI.h"
#include "formats/CdnEventReporting.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"

#include <chrono>

namespace plenkor {
namespace FragmentResponse {

void noteSource(TrackComponentFetchResults& results, const Http::Request& request,
                const Http::HeaderMap& headers) {
  results.setCacheStatusFromHeaders(headers);
  results.setCdnTypeFromUri(request.uri());
}

void reportCdnEvent(const FragmentLocator& locator, const Http::Response& response,
                    const TrackComponentFetchResults& results) {
  reportFragmentCdnEvent(TrackURI(locator.trackUri.toString()), response, results);
}

void reportSuccess(const char* kind, const std::string& track, const Http::Response& response) {
  ENGINE_LOG(info) << kind << " fragment successfully received for track uri " << track;
  const auto started = response.finishedAt - std::chrono::milliseconds(response.durationMs);
  FragmentLoaderCompleteEvent::publish(started, response.durationMs, response.bytesReceived);
}

void logDashFailure(const URI& trackUri, const Http::Response& response) {
  ENGINE_LOG(error) << "Dash fragment CDN request failed for track uri " << trackUri.toString()
                    << " with response " << Http::responseSummary(response);
}

Error failureError(const Http::Response& response) {
  return response.error.isError() ? response.error : Http::fragmentErrorFromStatus(response.statusCode);
}

bool answersWholeFile(const Http::HeaderMap& headers) {
  return headers.find("content-range") == headers.end();
}

uint64_t requestedLength(const FragmentLocator& locator) {
  return locator.rangeEnd >= locator.rangeStart ? locator.rangeEnd - locator.rangeStart + 1 : 0;
}

bool cutRangeFromWholeFile(const FragmentLocator& locator, std::string& body) {
  const uint64_t length = requestedLength(locator);
  if (body.size() < locator.rangeStart + length) return false;
  body = body.substr(static_cast<size_t>(locator.rangeStart), static_cast<size_t>(length));
  return true;
}

}  // namespace FragmentResponse
}  // namespace plenkor
