/*
 * Judges finished requests by status and transport error, and writes them as log text. The error
 * mappings build on each other: fragmentErrorFromStatus and contentErrorFromStatus pick out the
 * statuses that mean something else for their kind of request and leave the rest to
 * errorFromStatus. The functions keep no state between calls.
 */
#include "network/HttpFunctions.h"

#include "config/SettingsKeys.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <sstream>

namespace plenkor {
namespace Http {

bool isSuccess(uint16_t status, const Error& error) {
  return !error.isError() && status >= 200 && status <= 299;
}

bool isServerError(uint16_t status) { return status >= 500; }

Error errorFromStatus(uint16_t status) {
  if (status == 404) return Error(Error::kNetworkUnavailable);
  if (status == 429) return Error(Error::kThrottlingError);
  if (status == 403) return Error(Error::kNetworkRequestForbidden);
  if (isServerError(status)) return Error(Error::kInternalError);
  if (status == 0) return Error(Error::kNetworkConnectionLost);
  // Reached by the remaining 4xx codes, such as 410, and by anything from 1 to 399.
  return Error(Error::kSystemOtherError);
}

Error fragmentErrorFromStatus(uint16_t status) {
  // A 404 or 500 becomes kFragmentRequestFailed with that number as its detail, while 0, 403 and
  // 429 go on to errorFromStatus.
  if (status >= 400 && status != 429 && status != 403) return refusedFragmentError(status);
  return errorFromStatus(status);
}

Error refusedFragmentError(uint16_t status) {
  return Error(Error::kFragmentRequestFailed, static_cast<int64_t>(status));
}

Error contentErrorFromStatus(uint16_t status) {
  // Taken before errorFromStatus, which would turn 404 into kNetworkUnavailable and 503 into
  // kInternalError.
  if (status == 404 || status == 410) return Error(Error::kContentNotFound);
  if (status == 503) return Error(Error::kServiceUnavailable);
  return errorFromStatus(status);
}

bool isNonRetryableError(const Error& error) {
  switch (error.getNetworkError()) {
    case Error::NetworkError::kCancelled:
    case Error::NetworkError::kBadUrl:
    case Error::NetworkError::kHostNotResolved:
    // A peer that is not trusted, or speaks no TLS, stays so: another
    // attempt only delays the failure.
    case Error::NetworkError::kSSLError:
      return true;
    default:
      return false;
  }
}

bool isMediaContentType(const HeaderMap& headers) {
  // The first value under the name: find() may land on any of them.
  auto it = headers.lower_bound("Content-Type");
  // lower_bound stops at the first name not ordered before Content-Type, which may be a later one
  // such as Date; the second test rejects that.
  if (it == headers.end() || headers.key_comp()("Content-Type", it->first)) return false;
  const std::string& value = it->second;
  return value.find("audio") != std::string::npos || value.find("video") != std::string::npos ||
         value.find("octet-stream") != std::string::npos;
}

std::string logOutcome(const char* what, uint16_t status, const Error& error) {
  if (isSuccess(status, error)) return (boost::format("%s succeeded") % what).str();
  // A transport error takes precedence over the status, so the status is named only when an answer
  // failed without one, as with a plain 404.
  if (error.isError())
    return (boost::format("%s failed, reason : %s") % what % error.toString()).str();
  return (boost::format("%s, HTTP response : %i") % what % status).str();
}

std::string responseSummary(const Response& response) {
  std::ostringstream text;
  text << "[HTTP Status: " << response.statusCode << ", Duration: " << response.durationMs
       << ", BytesTx: " << response.bytesReceived << ", Error: " << response.error << "]";
  return text.str();
}

uint64_t parseContentLength(const std::string& text) { return boost::lexical_cast<uint64_t>(text); }

int getBodyDataBufferSize() { return settings::kNetworkBodyDataBufferSizeBytes.get(); }

std::string headersToString(const HeaderMap& headers) {
  std::string text;
  for (const auto& header : headers) {
    text += '"';
    text += header.first;
    text += "\" : \"";
    text += header.second;
    text += "\"\n";
  }
  // Drops the line break after the last header; an empty map leaves no text, and pop_back on an
  // empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

}  // namespace Http
}  // namespace plenkor
