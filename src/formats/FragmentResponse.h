// What the fragment response handlers (the DASH range and URL handlers and
// the HLS handler) share about one response: where it was served from, the
// CDN event of its outcome, the log line and loader event of a success, the
// error a failure stands for, and how a byte range was answered.
//
// Stateless; called on the thread that completes the request.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/Response.h"

#include <cstdint>
#include <string>

namespace plenkor {
namespace FragmentResponse {

// The answer's cache status (from its headers) and CDN type (from its address).
void noteSource(TrackComponentFetchResults& results, const Http::Request& request,
                const Http::HeaderMap& headers);

// The CDN metrics event of the outcome, for the locator's track.
void reportCdnEvent(const FragmentLocator& locator, const Http::Response& response,
                    const TrackComponentFetchResults& results);

// Logs "<kind> fragment successfully received for track uri <track>" and
// publishes the loader's completion event with the response's start,
// duration and size.
void reportSuccess(const char* kind, const std::string& track, const Http::Response& response);

// The failure line of a DASH fragment response, informational: what
// becomes of the segment is told by whoever decides it.
void logDashFailure(const URI& trackUri, const Http::Response& response);

// The error a failed response stands for: a status failure carries no
// transport error, and a failure must never read as success.
Error failureError(const Http::Response& response);

// An answer without a content-range header is the whole file from its first
// byte: the server ignored the range.
bool answersWholeFile(const Http::HeaderMap& headers);

// Whether a range answer's Content-Range names exactly the bytes asked for:
// a range that starts elsewhere, or ends before the end asked for, is not
// what the fragment's bytes are taken for. True without a Content-Range.
bool answersRangeAsked(const Http::HeaderMap& headers, const FragmentLocator& locator);

// The length of the locator's byte range.
uint64_t requestedLength(const FragmentLocator& locator);

// The locator's byte range out of the body of an answer that was the whole
// file; false, the body untouched, when the file ends before the range does.
bool cutRangeFromWholeFile(const FragmentLocator& locator, std::string& body);

}  // namespace FragmentResponse
}  // namespace plenkor
