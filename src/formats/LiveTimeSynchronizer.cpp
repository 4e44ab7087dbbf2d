#include "formats/LiveTimeSynchronizer.h"

#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "network/TimeFunctions.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cctype>
#include <locale>
#include <sstream>
#include <utility>

namespace plenkor {

LiveTimeSynchronizer::LiveTimeSynchronizer() = default;

LiveTimeSynchronizer::~LiveTimeSynchronizer() = default;

int64_t LiveTimeSynchronizer::parseServerTime(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (!trimmed.empty() && (trimmed.back() == 'Z' || trimmed.back() == 'z')) trimmed.pop_back();
  const size_t separator = trimmed.find('T');
  if (separator != std::string::npos) trimmed[separator] = ' ';
  if (trimmed.size() < 19) return -1;
  using boost::posix_time::ptime;
  // The locale owns the facet from here on.
  auto* facet = new boost::posix_time::time_input_facet("%Y-%m-%d %H:%M:%S%F");
  std::istringstream stream(trimmed);
  stream.imbue(std::locale(std::locale::classic(), facet));
  ptime time(boost::posix_time::not_a_date_time);
  try {
    stream >> time;
  } catch (const std::exception&) {
    return -1;
  }
  if (time.is_special() || stream.fail()) return -1;
  static const ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return (time - kEpoch).total_milliseconds();
}

void LiveTimeSynchronizer::synchronize(const URI& timeServerUri, SuccessCallback onSuccess,
                                       FailureCallback onFailure) {
  mOnSuccess = std::move(onSuccess);
  mOnFailure = std::move(onFailure);
  mServerTimeMs = -1;
  std::shared_ptr<LiveTimeSynchronizer> self = shared_from_this();
  Http::get(Http::Request(timeServerUri), std::static_pointer_cast<Http::ResponseBodyHandler>(self),
            Http::kRequestIdHeader, new Http::StreamingRetryPolicy(0));
}

void LiveTimeSynchronizer::onBody(const Http::Request& request, const std::string& body) {
  if (body.empty()) return;
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n" << body;
  mServerTimeMs = parseServerTime(body);
}

void LiveTimeSynchronizer::onComplete(const Http::Request& /*request*/, const Http::Response& response) {
  const int64_t local = currentTimeMillis();
  if (Http::isSuccess(response.statusCode, response.error) && mServerTimeMs != -1) {
    if (mOnSuccess) mOnSuccess(local - mServerTimeMs, local);
    return;
  }
  ENGINE_LOG(error) << "Fail to get server time. http_status=" << response.statusCode
                    << ", Response=[HTTP Status: " << response.statusCode << ", Duration: " << response.durationMs
                    << ", BytesTx: " << response.bytesReceived << ", Error: " << response.error << "]";
  // A status alone must still read as a failure to the caller.
  const Error error = response.error.isError() ? response.error : Http::errorFromStatus(response.statusCode);
  if (mOnFailure) mOnFailure(error, local);
}

}  // namespace plenkor
