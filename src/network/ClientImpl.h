// The process-wide instance behind the HTTP client's static operations.
#pragma once

#include "core/Clock.h"
#include "core/Mutex.h"
#include "network/Client.h"
#include "network/RequestId.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class HttpClient;
class HttpWorker;
class WinHTTPProxyResolver;

namespace Http {

class HttpResponseHandlerAdapter;
class RequestTask;

// Runs requests through the host's transport when one was given, otherwise
// through the built-in transport's worker thread.
class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  // An empty host client means the built-in transport (start it with
  // startThread). With a host client, its time-out is set here, once.
  Impl(const std::shared_ptr<HttpClient>& hostClient, const Clock& clock);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void send(const std::string& method, const Request& request,
            const std::shared_ptr<ResponseHandler>& handler, const std::string& requestIdHeaderName,
            std::unique_ptr<RetryPolicy> policy);
  void cancel(const Request& request);
  // Idempotent. False, and nothing done, when called from inside a handler of
  // the built-in transport, whose thread cannot wait for itself.
  bool shutdown();
  void startThread();

  // For the built-in transport's tasks.
  bool isShuttingDown() const { return mShuttingDown.load(); }
  const std::shared_ptr<HttpWorker>& worker() const { return mThread; }
  WinHTTPProxyResolver& proxyResolver() { return *mProxyResolver; }
  // Queues the next attempt of a task whose retry delay has passed.
  void restart(const std::shared_ptr<RequestTask>& task);
  // On the worker thread, when a task has delivered its completion.
  void requestTerminated(const RequestTask& task);

  // What every request of this client reads the time from.
  const Clock& clock() const { return mClock; }

  // How many requests the built-in transport is running.
  size_t pendingCount() const;

 private:
  void sendToHost(const std::string& method, const Request& request,
                  const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  void sendToWorker(const std::string& method, const Request& request,
                    const std::shared_ptr<ResponseHandler>& handler,
                    const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  void abortAllPending();
  std::vector<std::shared_ptr<RequestTask>> pendingWithId(const RequestId& id) const;

  // Keyed by the request's id. A request sent again while its first sending
  // runs shares the id, so both are kept and a cancel reaches both.
  // Nothing is called, and no task or adapter is let go, while it is held: a
  // task's end reports back here.
  mutable Mutex mMutex;
  std::multimap<RequestId, std::shared_ptr<RequestTask>> mPendingRequests
      PLENKOR_GUARDED_BY(mMutex);
  // Made by startThread before the client is published to other threads.
  std::shared_ptr<HttpWorker> mThread
      PLENKOR_NOT_GUARDED("set before the client is shared, kept after");
  std::unique_ptr<WinHTTPProxyResolver> mProxyResolver
      PLENKOR_NOT_GUARDED("set before the client is shared, kept after");
  const std::shared_ptr<HttpClient> mHostClient;
  const Clock& mClock;
  // Host requests that may wait for a retry, so that a cancel can stop it.
  std::map<RequestId, std::weak_ptr<HttpResponseHandlerAdapter>> mHostRequests
      PLENKOR_GUARDED_BY(mMutex);
  std::atomic<bool> mShuttingDown{false};
};

}  // namespace Http
}  // namespace plenkor
