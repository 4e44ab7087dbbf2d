/*
 * Turns one finished HTTP response into metrics, a log line, an error or a verdict on its byte
 * range. The range functions treat rangeStart and rangeEnd as inclusive and share no state, so the
 * caller picks the order. A body that answersWholeFile() accepts still starts at byte 0 and needs
 * cutRangeFromWholeFile() before it stands for the locator's range.
 */
#include "formats/FragmentResponse.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "formats/CdnEventReporting.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"

#include <chrono>
#include <cstdio>
#include <string>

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
  ENGINE_LOG(info) << kind << " fragment successfully received for track uri "
                   << Masked::url(track);
  const auto started = response.finishedAt - std::chrono::milliseconds(response.durationMs);
  FragmentLoaderCompleteEvent::publish(started, response.durationMs, response.bytesReceived);
}

void logDashFailure(const URI& trackUri, const Http::Response& response) {
  // The controller loads the segment again or passes over it, or the reader
  // fails the track: whichever tells the outcome.
  ENGINE_LOG(info) << "Dash fragment CDN request failed for track uri " << trackUri
                   << " with response " << Http::responseSummary(response);
}

Error failureError(const Http::Response& response) {
  // A transport error wins; the status code is consulted only when there is none.
  return response.error.isError() ? response.error
                                  : Http::fragmentErrorFromStatus(response.statusCode);
}

bool answersWholeFile(const Http::HeaderMap& headers) {
  return headers.find("content-range") == headers.end();
}

bool answersRangeAsked(const Http::HeaderMap& headers, const FragmentLocator& locator) {
  const auto found = headers.find("content-range");
  if (found == headers.end()) return true;
  // "bytes FIRST-LAST/TOTAL"; anything else names no range of ours.
  const std::string& value = found->second;
  unsigned long long first = 0;
  unsigned long long last = 0;
  char unit[8] = {};
  if (std::sscanf(value.c_str(), "%7s %llu-%llu", unit, &first, &last) != 3 ||
      std::string(unit) != "bytes") {
    return false;
  }
  if (first != locator.rangeStart) return false;
  // An end of 0 accepts whatever last byte the server names.
  return locator.rangeEnd == 0 || last == locator.rangeEnd;
}

uint64_t requestedLength(const FragmentLocator& locator) {
  // Both ends count: 100 to 199 is 100 bytes. An end below the start gives 0 instead of a wrapped,
  // huge length.
  return locator.rangeEnd >= locator.rangeStart ? locator.rangeEnd - locator.rangeStart + 1 : 0;
}

bool cutRangeFromWholeFile(const FragmentLocator& locator, std::string& body) {
  const uint64_t length = requestedLength(locator);
  // Checked before substr, which would throw for a start past the end and silently shorten a range
  // that overruns it.
  if (body.size() < locator.rangeStart + length) return false;
  body = body.substr(static_cast<size_t>(locator.rangeStart), static_cast<size_t>(length));
  return true;
}

}  // namespace FragmentResponse
}  // namespace plenkor
