// A host-supplied transport meets the same broken bodies as the built-in
// one: the engine asks for the rest through the host, and gives an answer up
// that never arrives whole. The host here is a small libcurl transport of the
// test's own that talks to the loopback service.
#include "http/HttpTestSupport.h"

#include "core/URI.h"
#include "network/ClientImpl.h"

#include <plenkor/HttpClient.h>
#include <plenkor/HttpRequest.h>
#include <plenkor/HttpResponseHandlerWrapper.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Runs one exchange at a time on its own thread, as a host would, and tells
// the engine's handler what happened in the host's own terms: a silence of
// the time-out the engine set is TIMEOUT, a body that ends early is
// CONNECTIONLOST.
class LoopbackHostClient : public HttpClient {
 public:
  LoopbackHostClient() : mWorker([this] { run(); }) {}
  ~LoopbackHostClient() override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopping = true;
    }
    mChanged.notify_all();
    mWorker.join();
  }

  void send(const HttpRequest& request,
            const std::shared_ptr<HttpResponseHandlerWrapper>& handler) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQueue.push_back(Exchange{request, handler});
    }
    mChanged.notify_all();
  }
  void cancel(const std::string& /*requestId*/) override {}
  void setTimeout(int milliseconds) override { mTimeoutMs = milliseconds; }
  void shutdown(int32_t /*flag*/) override {}

 private:
  struct Exchange {
    HttpRequest request;
    std::shared_ptr<HttpResponseHandlerWrapper> handler;
  };

  // What one exchange has told the handler so far.
  struct Progress {
    HttpResponseHandlerWrapper* handler = nullptr;
    int status = 0;
    std::unordered_map<std::string, std::vector<std::string>> headers;
    bool bodyStarted = false;
    // The host's own silence limit, from the last byte (or the send).
    std::chrono::milliseconds silenceLimit{0};
    std::chrono::steady_clock::time_point lastByte;
    bool silent = false;
  };

  void run() {
    for (;;) {
      Exchange next;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        if (mStopping) return;
        next = std::move(mQueue.front());
        mQueue.pop_front();
      }
      perform(next);
    }
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
      progress.status = std::stoi(line.substr(line.find(' ') + 1));
      progress.headers.clear();
    } else if (line.empty() && progress.status >= 200) {
      progress.handler->onStatusCode(progress.status);
      progress.handler->onHeaders(progress.headers);
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      progress.headers[line.substr(0, colon)].push_back(line.substr(value));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& progress = *static_cast<Progress*>(user);
    progress.lastByte = std::chrono::steady_clock::now();
    if (!progress.bodyStarted) {
      progress.bodyStarted = true;
      progress.handler->onBodyStart();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    progress.handler->onData(bytes, static_cast<int>(size * count));
    return size * count;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& progress = *static_cast<Progress*>(user);
    progress.silent = std::chrono::steady_clock::now() - progress.lastByte > progress.silenceLimit;
    return progress.silent ? 1 : 0;
  }

  void perform(const Exchange& exchange) {
    Progress progress;
    progress.handler = exchange.handler.get();
    progress.silenceLimit = std::chrono::milliseconds(mTimeoutMs.load());
    progress.lastByte = std::chrono::steady_clock::now();
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& header : exchange.request.headers) {
      for (const std::string& value : header.second)
        headers = curl_slist_append(headers, (header.first + ": " + value).c_str());
    }
    const std::string body(exchange.request.body.begin(), exchange.request.body.end());
    curl_easy_setopt(easy, CURLOPT_URL, exchange.request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (exchange.request.method == kPost) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A silence is timed here: libcurl's low-speed limit averages over
    // seconds and notices one late.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &LoopbackHostClient::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &LoopbackHostClient::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &LoopbackHostClient::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);
    const CURLcode result = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    switch (result) {
      case CURLE_OK:
        exchange.handler->onFinished();
        break;
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_OPERATION_TIMEDOUT:
        exchange.handler->onError(HttpResponseHandlerWrapper::TIMEOUT);
        break;
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        exchange.handler->onError(HttpResponseHandlerWrapper::CONNECTIONLOST);
        break;
      default:
        exchange.handler->onError(curl_easy_strerror(result));
        break;
    }
  }

  std::atomic<int> mTimeoutMs{10000};
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Exchange> mQueue;
  bool mStopping = false;
  std::thread mWorker;
};

class HostTransportResumptionTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    Http::Client::shutdown();
    Http::Client::initialize(mHost, httpTestClock());
  }
  void TearDown() override {
    Http::Client::shutdown();
    LoopbackClientFixture::TearDown();
  }
  std::string settingsJson() const override { return kBrokenBodySettings; }

  std::shared_ptr<LoopbackHostClient> mHost = std::make_shared<LoopbackHostClient>();
};

TEST_F(HostTransportResumptionTest, ABodyThatBreaksOffIsResumedThroughTheHost) {
  expectBrokenBodiesResumed("host-broken-");
}

// The host's own silence limit ends the answer; the engine takes the body as
// it came, the host's failure notwithstanding.
TEST_F(HostTransportResumptionTest, ABodyWholeInItselfEndsAtTheHostsSilence) {
  expectWholeBodyTakenAtItsSilence("host-whole-at");
}

}  // namespace
}  // namespace test
}  // namespace plenkor
