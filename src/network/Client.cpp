/*
 * Routes the static calls to one shared instance kept behind a mutex. Each call copies the shared
 * pointer under the lock and works on the copy after releasing it, so a concurrent shutdown cannot
 * destroy the instance in use. Without an instance, a send or cancel is logged and dropped, and
 * the handler hears nothing.
 */
#include "network/Client.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "network/ClientImpl.h"

#include <mutex>

namespace plenkor {
namespace Http {

namespace {

Mutex gInstanceMutex;
std::shared_ptr<Client::Impl> gInstance PLENKOR_GUARDED_BY(gInstanceMutex);

std::shared_ptr<Client::Impl> currentInstance() {
  MutexLock lock(gInstanceMutex);
  return gInstance;
}

// `what` names the request in the log line of an uninitialised client.
void sendThrough(const char* method, const char* what, const Request& request,
                 const std::shared_ptr<ResponseHandler>& handler,
                 const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  std::shared_ptr<Client::Impl> instance = currentInstance();
  if (!instance) {
    ENGINE_LOG(error) << "Attempted to make " << what
                      << " request with an uninitialized HTTP Client.";
    return;
  }
  instance->send(method, request, handler, requestIdHeaderName, std::move(policy));
}

}  // namespace

void Client::initialize(const std::shared_ptr<HttpClient>& hostClient, const Clock& clock) {
  MutexLock lock(gInstanceMutex);
  // The first installation wins. A null host client installs nothing, although Impl itself would
  // take it to mean the built-in transport.
  if (gInstance || !hostClient) return;
  gInstance = std::make_shared<Impl>(hostClient, clock);
}

void Client::initializeDefault(const Clock& clock) {
  MutexLock lock(gInstanceMutex);
  if (gInstance) return;
  auto instance = std::make_shared<Impl>(nullptr, clock);
  // Started before it is published, so that no other thread sees an instance whose worker and
  // proxy resolver are still unset.
  instance->startThread();
  gInstance = instance;
}

bool Client::isInitialized() { return currentInstance() != nullptr; }

std::shared_ptr<Client::Impl> Client::instance() { return currentInstance(); }

void Client::get(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                 const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  sendThrough("GET", "a get", request, handler, requestIdHeaderName, std::move(policy));
}

void Client::post(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  sendThrough("POST", "a post", request, handler, requestIdHeaderName, std::move(policy));
}

void Client::head(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  sendThrough("HEAD", "a head", request, handler, requestIdHeaderName, std::move(policy));
}

void Client::download(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                      const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy) {
  get(request, handler, requestIdHeaderName, std::move(policy));
}

void Client::cancel(const Request& request) {
  std::shared_ptr<Impl> instance = currentInstance();
  if (!instance) {
    ENGINE_LOG(error) << "Attempted to cancel a request with an uninitialized HTTP client.";
    return;
  }
  instance->cancel(request);
}

void Client::cancelDownload(const Request& request) { cancel(request); }

void Client::shutdown() {
  std::shared_ptr<Impl> instance;
  {
    // Held only for the copy: the instance's shutdown waits for the worker, whose callbacks may
    // call this client and would block on the lock.
    MutexLock lock(gInstanceMutex);
    instance = gInstance;
  }
  // False means the call came from the worker's own thread; the instance then stays installed.
  if (!instance || !instance->shutdown()) return;
  MutexLock lock(gInstanceMutex);
  // Another thread may have removed this instance and installed a new one meanwhile, which must
  // stay.
  if (gInstance == instance) gInstance.reset();
}

}  // namespace Http
}  // namespace plenkor
