#include "network/Client.h"

#include "core/Log.h"
#include "network/ClientImpl.h"

#include <mutex>

namespace plenkor {
namespace Http {

namespace {

std::mutex gInstanceMutex;
std::shared_ptr<Client::Impl> gInstance;

std::shared_ptr<Client::Impl> currentInstance() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  return gInstance;
}

// Takes the policy over at once, so that a call that is refused does not leak it.
std::unique_ptr<RetryPolicy> adopt(RetryPolicy* policy) {
  return std::unique_ptr<RetryPolicy>(policy);
}

// `what` names the request in the log line of an uninitialised client.
void sendThrough(const char* method, const char* what, const Request& request,
                 const std::shared_ptr<ResponseHandler>& handler,
                 const std::string& requestIdHeaderName, RetryPolicy* policy) {
  std::unique_ptr<RetryPolicy> owned = adopt(policy);
  std::shared_ptr<Client::Impl> instance = currentInstance();
  if (!instance) {
    ENGINE_LOG(error) << "Attempted to make " << what
                      << " request with an uninitialized HTTP Client.";
    return;
  }
  instance->send(method, request, handler, requestIdHeaderName, std::move(owned));
}

}  // namespace

void Client::initialize(const std::shared_ptr<HttpClient>& hostClient) {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance || !hostClient) return;
  gInstance = std::make_shared<Impl>(hostClient);
}

void Client::initializeDefault() {
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance) return;
  auto instance = std::make_shared<Impl>(nullptr);
  instance->startThread();
  gInstance = instance;
}

bool Client::isInitialized() { return currentInstance() != nullptr; }

Client::Impl* Client::instance() { return currentInstance().get(); }

void Client::get(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                 const std::string& requestIdHeaderName, RetryPolicy* policy) {
  sendThrough("GET", "a get", request, handler, requestIdHeaderName, policy);
}

void Client::post(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, RetryPolicy* policy) {
  sendThrough("POST", "a post", request, handler, requestIdHeaderName, policy);
}

void Client::head(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, RetryPolicy* policy) {
  sendThrough("HEAD", "a head", request, handler, requestIdHeaderName, policy);
}

void Client::download(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                      const std::string& requestIdHeaderName, RetryPolicy* policy) {
  get(request, handler, requestIdHeaderName, policy);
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
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    instance = gInstance;
  }
  if (!instance || !instance->shutdown()) return;
  std::lock_guard<std::mutex> lock(gInstanceMutex);
  if (gInstance == instance) gInstance.reset();
}

}  // namespace Http
}  // namespace plenkor
