// One request of the built-in transport across all its attempts.
#pragma once

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "network/BodyResumption.h"
#include "network/Client.h"
#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/ResponseHandler.h"
#include "network/RetryPolicy.h"
#include "platform/http/CurlRequestEvents.h"
#include "platform/http/HttpWorker.h"

#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class CurlRequest;

namespace Http {

// Receives the events of each attempt, asks the retry policy after each one
// and gives the caller's handler exactly one completion. Everything but the
// construction and requestCancel runs on the transport's worker thread.
class RequestTask : public CurlRequestEvents, public std::enable_shared_from_this<RequestTask> {
 public:
  RequestTask(const std::string& method, const Request& request,
              const std::shared_ptr<ResponseHandler>& handler, const std::string& requestIdHeader,
              std::unique_ptr<RetryPolicy> policy, const std::weak_ptr<Client::Impl>& owner,
              const Clock& clock);
  ~RequestTask() override;

  const Request& request() const { return mRequest; }

  // Any thread: from now on the task delivers no more data and ends as
  // cancelled; the worker's cancel() finishes it.
  void requestCancel();

  // Worker thread. start() runs each attempt; cancel() ends the task at once
  // (during an attempt or while it waits for a retry) unless it has ended.
  // On the worker thread, where the exchange is sent.
  void start() PLENKOR_REQUIRES(HttpWorkerThread::current);
  void cancel();

  // A response header block split into entries: lines at every run of CR LF,
  // then name and value at ": " (a line with no or several ": " is dropped).
  static HeaderMap parseHeaders(const std::string& rawHeaders);

  bool onResponseStart(int status, const std::string& rawHeaders) override;
  bool onResponseData(const uint8_t* data, size_t length) override;
  void onResponseFinished() override;
  void onError(const TransportFailure& failure) override;

 private:
  bool isDownload() const { return !mRequest.downloadPath().empty(); }
  HeaderMap attemptHeaders() const;
  bool stopForCancel();
  void finishAttempt();
  // After an answer that said success broke off: whether the next attempt
  // resumes it, starts it again or the answer is given up as never whole.
  BodyResumption::Next afterBrokenBody(const Error& error);
  // A resumed answer of a request that is no download: it goes on only as
  // the rest of the body it resumes. `answered` and `answeredHeaders` are the
  // answer's before it.
  bool continueBody(int32_t answered, const HeaderMap& answeredHeaders);
  void retry(const Error& error);
  void startFailure();
  void logOutcome(const Error& error, int64_t durationMs) const;
  void complete(const Error& error);
  int64_t elapsedMs() const;

  Request mRequest;
  int32_t mStatus = 0;
  std::shared_ptr<ResponseHandler> mHandler;
  HeaderMap mResponseHeaders;
  const std::string mMethod;
  const std::string mRequestIdHeader;
  std::unique_ptr<RetryPolicy> mPolicy;
  const Clock& mClock;
  const std::chrono::steady_clock::time_point mStartTime;
  // What the completion reports: the latest header block and its body; for a
  // download the header blocks and bodies of all attempts together.
  uint64_t mBytesReceived = 0;
  // Body bytes handed to the handler, and where a resumed attempt goes on.
  BodyResumption mResumption;
  Error mError = Error(Error::kNoError);
  std::weak_ptr<Client::Impl> mOwner;
  // Whom the request works for, as current where it was made: the worker's
  // calls run with it current, so that what they post stays that owner's.
  const std::weak_ptr<TaskOwner> mTaskOwner;
  std::unique_ptr<CurlRequest> mCurlRequest;
  // Where the answer came from, after redirects; empty before one arrived.
  std::string mFinalUrl;

  // The current attempt continues a body after bytes it already handed over.
  bool mResumed = false;
  // The current attempt's body is not part of the download (an error page).
  bool mDropBody = false;
  // Leading bytes of the current attempt's body the handler already holds:
  // a server that serves no ranges sends the whole body again.
  uint64_t mPassOver = 0;
  // The current attempt was answered with a success status, so a failure
  // after it broke the body off.
  bool mBodyStarted = false;
  // The attempt ended because its body came too slowly to arrive in time.
  bool mHopelessPace = false;
  // How the transport told the last attempt's failure, for the outcome.
  std::string mLastFailure;
  // Why this task stopped the current exchange itself.
  boost::optional<Error> mStopError;
  std::atomic<bool> mCancelRequested{false};
  bool mTerminated = false;
  int32_t mRetryTaskId = -1;
};

}  // namespace Http
}  // namespace plenkor
