#include "network/ClientImpl.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "network/HttpResponseHandlerAdapter.h"
#include "network/RequestTask.h"
#include "network/WinHTTPProxyResolver.h"
#include "platform/http/HttpWorker.h"

#include <plenkor/HttpClient.h>

#include <chrono>

namespace plenkor {
namespace Http {

namespace {

// Entries of finished host requests are dropped once the table grows past this.
constexpr size_t kHostTablePruneSize = 64;

}  // namespace

Client::Impl::Impl(const std::shared_ptr<HttpClient>& hostClient, const Clock& clock)
    : mHostClient(hostClient), mClock(clock) {
  if (mHostClient) mHostClient->setTimeout(settings::kNetworkTimeoutSeconds.get() * 1000);
}

Client::Impl::~Impl() { shutdown(); }

void Client::Impl::startThread() {
  if (mHostClient || mThread) return;
  mProxyResolver = std::make_unique<WinHTTPProxyResolver>();
  // libcurl times each transfer on the machine's clock, so its receive
  // time-outs are counted on that one, whatever the client's clock.
  mThread = std::make_shared<HttpWorker>(systemClock());
  mThread->start("HttpWorker");
}

void Client::Impl::send(const std::string& method, const Request& request,
                        const std::shared_ptr<ResponseHandler>& handler,
                        const std::string& requestIdHeaderName,
                        std::unique_ptr<RetryPolicy> policy) {
  if (policy) policy->setClock(mClock);
  if (mHostClient) {
    sendToHost(method, request, handler, requestIdHeaderName, std::move(policy));
  } else {
    sendToWorker(method, request, handler, requestIdHeaderName, std::move(policy));
  }
}

void Client::Impl::sendToHost(const std::string& method, const Request& request,
                              const std::shared_ptr<ResponseHandler>& handler,
                              const std::string& requestIdHeaderName,
                              std::unique_ptr<RetryPolicy> policy) {
  const HttpMethod httpMethod = method == "GET" ? kGet : method == "HEAD" ? kHead : kPost;
  auto adapter = std::make_shared<HttpResponseHandlerAdapter>(
      mHostClient, httpMethod, request, handler, std::move(policy), mClock, requestIdHeaderName);
  HttpRequest record =
      HttpResponseHandlerAdapter::buildHttpRequest(request, httpMethod, requestIdHeaderName);
  {
    MutexLock lock(mMutex);
    if (mHostRequests.size() > kHostTablePruneSize) {
      for (auto it = mHostRequests.begin(); it != mHostRequests.end();) {
        it = it->second.expired() ? mHostRequests.erase(it) : std::next(it);
      }
    }
    mHostRequests[request.id()] = adapter;
  }
  std::shared_ptr<HttpClient> client = mHostClient;
  // The host's objects are called on the application-callback thread only.
  Dispatcher::post(Dispatcher::kApplicationCallbackThread,
                   [client, record, adapter] { client->send(record, adapter); });
}

void Client::Impl::sendToWorker(const std::string& method, const Request& request,
                                const std::shared_ptr<ResponseHandler>& handler,
                                const std::string& requestIdHeaderName,
                                std::unique_ptr<RetryPolicy> policy) {
  auto task = std::make_shared<RequestTask>(method, request, handler, requestIdHeaderName,
                                            std::move(policy), weak_from_this(), mClock);
  // In the table before its start is queued, so that a cancel right after
  // the send finds it.
  {
    MutexLock lock(mMutex);
    mPendingRequests.emplace(request.id(), task);
  }
  if (mThread && mThread->post([task](const HttpWorkerTurn&)
                                   PLENKOR_REQUIRES(HttpWorkerThread::current) { task->start(); }))
    return;
  // The worker has ended (the client shuts down): the request ends at once.
  task->cancel();
}

void Client::Impl::cancel(const Request& request) {
  const std::string idText = toString(request.id());
  if (mHostClient) {
    std::shared_ptr<HttpResponseHandlerAdapter> adapter;
    {
      MutexLock lock(mMutex);
      auto it = mHostRequests.find(request.id());
      if (it != mHostRequests.end()) adapter = it->second.lock();
    }
    if (adapter) adapter->requestCancel();
    std::shared_ptr<HttpClient> client = mHostClient;
    Dispatcher::post(Dispatcher::kApplicationCallbackThread,
                     [client, idText] { client->cancel(idText); });
    return;
  }
  const std::vector<std::shared_ptr<RequestTask>> tasks = pendingWithId(request.id());
  if (tasks.empty()) {
    // It has ended already: nothing is left to stop, and nothing is wrong.
    ENGINE_LOG(info) << "No pending HTTP request with ID " << idText << ". Ignoring cancel.";
    return;
  }
  for (const auto& task : tasks) {
    task->requestCancel();
    if (mThread) mThread->post([task] { task->cancel(); });
  }
}

std::vector<std::shared_ptr<RequestTask>> Client::Impl::pendingWithId(const RequestId& id) const {
  std::vector<std::shared_ptr<RequestTask>> tasks;
  MutexLock lock(mMutex);
  auto range = mPendingRequests.equal_range(id);
  for (auto it = range.first; it != range.second; ++it) tasks.push_back(it->second);
  return tasks;
}

void Client::Impl::restart(const std::shared_ptr<RequestTask>& task) {
  if (mThread) {
    mThread->post([task](const HttpWorkerTurn&)
                      PLENKOR_REQUIRES(HttpWorkerThread::current) { task->start(); });
  }
}

void Client::Impl::requestTerminated(const RequestTask& task) {
  // Let go once the lock is released: the last reference may end the task.
  std::shared_ptr<RequestTask> ended;
  {
    MutexLock lock(mMutex);
    auto range = mPendingRequests.equal_range(task.request().id());
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.get() == &task) {
        ended = std::move(it->second);
        mPendingRequests.erase(it);
        return;
      }
    }
  }
  ENGINE_LOG(warning) << "Terminated request not found. ID: " << toString(task.request().id());
}

size_t Client::Impl::pendingCount() const {
  MutexLock lock(mMutex);
  return mPendingRequests.size();
}

void Client::Impl::abortAllPending() {
  std::vector<std::shared_ptr<RequestTask>> tasks;
  {
    MutexLock lock(mMutex);
    for (const auto& entry : mPendingRequests) tasks.push_back(entry.second);
  }
  for (const auto& task : tasks) {
    task->requestCancel();
    task->cancel();
  }
}

bool Client::Impl::shutdown() {
  if (mThread && mThread->isWorkerThread()) {
    // Joining the worker from itself would never return.
    ENGINE_LOG(error) << "The HTTP client cannot be shut down from its own worker thread.";
    return false;
  }
  if (mShuttingDown.exchange(true)) return true;
  if (mHostClient) {
    mHostClient->shutdown(0);
    return true;
  }
  if (!mThread) return true;
  // Completions of the aborted requests are delivered before the worker ends;
  // requests sent meanwhile end the same way.
  mThread->post([this] { abortAllPending(); });
  mThread->stop();
  // The tasks end once the lock is released.
  std::multimap<RequestId, std::shared_ptr<RequestTask>> ended;
  {
    MutexLock lock(mMutex);
    ended.swap(mPendingRequests);
  }
  return true;
}

}  // namespace Http
}  // namespace plenkor
