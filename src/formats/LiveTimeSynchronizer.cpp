#include "formats/LiveTimeSynchronizer.h"

#include "core/IsoTime.h"
#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "network/TimeFunctions.h"

#include <utility>

namespace plenkor {

namespace {

// The live start waits for the server's time; a time server that cannot be
// reached gives way to the local clock after this long instead of holding
// the start for the whole streaming retry budget.
constexpr int64_t kTimeSyncBudgetMs = 3000;

}  // namespace

LiveTimeSynchronizer::LiveTimeSynchronizer() = default;

LiveTimeSynchronizer::~LiveTimeSynchronizer() = default;

void LiveTimeSynchronizer::synchronize(const URI& timeServerUri, SuccessCallback onSuccess,
                                       FailureCallback onFailure) {
  mOnSuccess = std::move(onSuccess);
  mOnFailure = std::move(onFailure);
  mServerTimeMs = -1;
  std::shared_ptr<LiveTimeSynchronizer> self = shared_from_this();
  Http::get(Http::Request(timeServerUri), std::static_pointer_cast<Http::ResponseBodyHandler>(self),
            Http::kRequestIdHeader, new Http::StreamingRetryPolicy(kTimeSyncBudgetMs));
}

void LiveTimeSynchronizer::onBody(const Http::Request& request, const std::string& body) {
  if (body.empty()) return;
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n" << Http::loggableBody(body);
  mServerTimeMs = parseIsoTime(body);
}

void LiveTimeSynchronizer::onComplete(const Http::Request& /*request*/, const Http::Response& response) {
  const int64_t local = currentTimeMillis();
  if (Http::isSuccess(response.statusCode, response.error) && mServerTimeMs != -1) {
    if (mOnSuccess) mOnSuccess(local - mServerTimeMs, local);
    return;
  }
  ENGINE_LOG(error) << "Fail to get server time. http_status=" << response.statusCode
                    << ", Response=" << Http::responseSummary(response);
  // A status alone must still read as a failure to the caller.
  const Error error = response.error.isError() ? response.error : Http::errorFromStatus(response.statusCode);
  if (mOnFailure) mOnFailure(error, local);
}

}  // namespace plenkor
