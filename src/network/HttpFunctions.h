// Shared judgements and texts of completed requests.
#pragma once

#include "core/Error.h"
#include "network/HeaderMap.h"
#include "network/Response.h"

#include <cstdint>
#include <string>

namespace plenkor {
namespace Http {

// No transport error and a 2xx status.
bool isSuccess(uint16_t status, const Error& error);

bool isServerError(uint16_t status);

// The engine error that a failed status stands for; meant for statuses that
// are not successes (a 2xx maps to kSystemOtherError as well).
Error errorFromStatus(uint16_t status);

// The same for a media or initialisation segment: one the server does not
// have (404), will not give (any other refusal) or fails to serve (5xx, once
// its retries are spent) is a failed fragment request, with the status as its
// detail; not a network that is down, nor an internal error. Throttling (429),
// a refused access (403, which renews the address first) and a lost
// connection keep their own codes.
Error fragmentErrorFromStatus(uint16_t status);

// A fragment refused for good with that status, on whatever road: a failed
// fragment request naming the status in its detail.
Error refusedFragmentError(uint16_t status);

// The same for a whole track file, streamed or downloaded: one the server
// does not have (404, 410) is content not found, and a server that says it
// is unavailable (503) is a service unavailable, not a network that is down
// or an internal error.
Error contentErrorFromStatus(uint16_t status);

// Failures not worth retrying: cancelled, bad URL, host not resolved.
bool isNonRetryableError(const Error& error);

// The first Content-Type value names audio, video or an octet stream.
bool isMediaContentType(const HeaderMap& headers);

// The text callers log for a completed request.
std::string logOutcome(const char* what, uint16_t status, const Error& error);

// A completed response as the log lines write it:
// "[HTTP Status: 404, Duration: 12, BytesTx: 0, Error: <error>]".
std::string responseSummary(const Response& response);

// An optional sign and decimal digits; a leading '-' gives the two's-complement
// negation. Throws boost::bad_lexical_cast for anything else.
uint64_t parseContentLength(const std::string& text);

// The preferred chunk size of body data, in bytes.
int getBodyDataBufferSize();

// One line per header in map order: "name" : "value".
std::string headersToString(const HeaderMap& headers);

}  // namespace Http
}  // namespace plenkor
