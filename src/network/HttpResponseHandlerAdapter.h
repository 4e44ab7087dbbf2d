// Turns the callbacks of a host-supplied transport into the engine's handler
// calls, with retries through the host transport.
#pragma once

#include "core/Clock.h"
#include "core/Error.h"
#include "network/BodyResumption.h"
#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/ResponseHandler.h"
#include "network/RetryPolicy.h"

#include <plenkor/HttpClient.h>
#include <plenkor/HttpRequest.h>
#include <plenkor/HttpResponseHandlerWrapper.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {
namespace Http {

// One per request. Its callbacks run on the host's thread, which must not
// overlap the calls of one exchange; retries are sent from the IO pool after
// the policy's delay. The caller's handler receives exactly one completion.
class HttpResponseHandlerAdapter : public HttpResponseHandlerWrapper,
                                   public std::enable_shared_from_this<HttpResponseHandlerAdapter> {
 public:
  HttpResponseHandlerAdapter(const std::shared_ptr<HttpClient>& client, HttpMethod method,
                             const Request& request,
                             const std::shared_ptr<ResponseHandler>& handler,
                             std::unique_ptr<RetryPolicy> policy, const Clock& clock,
                             const std::string& requestIdHeaderName);
  ~HttpResponseHandlerAdapter() override;

  // The record one attempt of the request travels in: the headers grouped by
  // name with a fresh identifier appended under the request-id header.
  static HttpRequest buildHttpRequest(const Request& request, HttpMethod method,
                                      const std::string& requestIdHeaderName);

  void onStatusCode(int status) override;
  void onHeaders(const std::unordered_map<std::string, std::vector<std::string>>& headers) override;
  void onBodyStart() override;
  void onData(const uint8_t* const& data, int length) override;
  void onFinished() override;
  void onError(const std::string& name) override;
  int bodyDataBufferSize() override;

  // Any thread: a retry that waits for its delay is dropped and the request
  // completes as cancelled (on the IO pool); a running exchange is left to
  // the host's cancel.
  void requestCancel();

 private:
  bool isDownload() const { return !mRequest.downloadPath().empty(); }
  void finishRequest();
  // After an answer that said success broke off: whether the next attempt
  // resumes it, starts it again or the answer is given up as never whole.
  BodyResumption::Next afterBrokenBody();
  void finishDownload();
  // Sends the next attempt, or completes when that is not possible.
  void retry(bool resume);
  void sendRetry(const std::shared_ptr<HttpClient>& client, const HttpRequest& next);
  void stopWaitingRetry();
  void complete();

  std::weak_ptr<HttpClient> mClient;
  Request mRequest;
  HttpMethod mMethod;
  std::string mRequestIdHeaderName;
  std::shared_ptr<ResponseHandler> mHandler;
  std::unique_ptr<RetryPolicy> mPolicy;
  bool mPartial = false;
  HeaderMap mResponseHeaders;
  uint64_t mBytesReceived = 0;
  Error mError = Error(Error::kNoError);
  int32_t mStatus = 0;
  const Clock& mClock;
  std::chrono::steady_clock::time_point mStartTime;

  // The current attempt continues a body after bytes already handed over.
  bool mResumed = false;
  // Body bytes handed to the handler across the attempts of an answer that
  // is no download, and whether a broken one is asked for the rest.
  BodyResumption mResumption;
  // A resumed answer that is no download: its own status (the caller keeps
  // the first answer's), the "Range" it was asked with, and whether its
  // headers showed it to be the rest; until they do, none of it is taken.
  int32_t mResumedStatus = 0;
  std::string mAskedRange;
  bool mRestConfirmed = false;
  // Leading bytes of that answer's body the caller already holds: a server
  // that serves no ranges sends the whole body again.
  uint64_t mPassOver = 0;
  std::atomic<bool> mCancelRequested{false};
  // The delayed task that sends the next attempt; -1 when none waits.
  std::atomic<int32_t> mRetryTaskId{-1};
};

}  // namespace Http
}  // namespace plenkor
