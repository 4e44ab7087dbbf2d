// Throughput of a 100 MB download through the built-in HTTP client, beside
// the curl program fetching the same bytes in the same run, and what a caller
// pays for handing a request over.
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "core/URI.h"
#include "network/BufferedBodyHandler.h"
#include "network/Client.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "support/TestService.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

// Runs the client against a local test service, with a fresh environment of thread pools, broker
// and client for each benchmark function. Requests finish on other threads, so a handler counts
// the body bytes and blocks the benchmark thread until completion is reported. The download
// benchmark then fetches the same address with a spawned curl process, while the latency benchmark
// stops its clock before waiting. Both report their own measured times to the benchmark library.
extern char** environ;

namespace plenkor {
namespace {

constexpr uint64_t kDownloadBytes = 100ull * 1024 * 1024;

// The service and the client for one benchmark run.
class Environment {
 public:
  // The members are built before this body runs, so an exception from the service's constructor
  // leaves no dispatcher, broker or client to shut down.
  Environment() {
    Dispatcher::initialize();
    for (Dispatcher::PoolType type :
         {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread}) {
      Dispatcher::createPool(type, mFactory, [](const std::string&) {});
    }
    Broker::initialize();
    Http::Client::initializeDefault();
  }
  // Teardown reverses the start order: the client stops while the broker and pools still exist.
  // The service is a member, so it is destroyed only after this body ends and outlives the client.
  ~Environment() {
    Http::Client::shutdown();
    Broker::shutdown();
    for (Dispatcher::PoolType type :
         {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread}) {
      Dispatcher::destroyPool(type);
    }
    Dispatcher::shutdown();
  }

  test::TestService service;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
};

class CountingHandler : public Http::BufferedBodyHandler {
 public:
  void onBodyStart(const Http::Request&) override {}
  void onData(const Http::Request&, const Http::ByteRange& bytes) override {
    mBytes += bytes.size();
  }
  // The status and the flag change under one lock, so a woken waiter sees both.
  void onComplete(const Http::Request&, const Http::Response& response) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = true;
    mStatus = response.statusCode;
    mDoneChanged.notify_all();
  }
  // Testing the flag covers a completion that arrives before the wait begins, as well as spurious
  // wake-ups. There is no timeout: this returns only after onComplete has run.
  uint16_t wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mDoneChanged.wait(lock, [this] { return mDone; });
    return mStatus;
  }
  uint64_t bytes() const { return mBytes; }

 private:
  // Not guarded by the mutex; the download benchmark reads it only after wait() has returned.
  uint64_t mBytes = 0;
  std::mutex mMutex;
  std::condition_variable mDoneChanged;
  bool mDone = false;
  uint16_t mStatus = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the curl program; false when it is missing or fails.
bool curlFetch(const std::string& url) {
  std::string output = "/dev/null";
  // With -f curl exits non-zero on an HTTP error status, so an error page does not count as a
  // successful fetch. The closing null ends the argument list.
  char* argv[] = {const_cast<char*>("curl"),
                  const_cast<char*>("-s"),
                  const_cast<char*>("-f"),
                  const_cast<char*>("-o"),
                  output.data(),
                  const_cast<char*>(url.c_str()),
                  nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number directly, hence the comparison with 0.
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A curl killed by a signal has no exit code, so WIFEXITED is tested first.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Download100MB(benchmark::State& state) {
  std::unique_ptr<Environment> environment;
  try {
    environment = std::make_unique<Environment>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::string url = environment->service.httpUrl("/bytes/" + std::to_string(kDownloadBytes));
  double clientSeconds = 0;
  double curlSeconds = 0;
  for (auto _ : state) {
    // A new handler for each download, because the done flag and the byte count are never reset.
    auto handler = std::make_shared<CountingHandler>();
    const auto start = std::chrono::steady_clock::now();
    Http::get(Http::Request(URI(url)), handler, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
    const uint16_t status = handler->wait();
    const double elapsed = secondsSince(start);
    state.SetIterationTime(elapsed);
    clientSeconds += elapsed;
    // The byte count is checked as well as the status, since a short body would make the client
    // look faster than it is.
    if (status != 200 || handler->bytes() != kDownloadBytes) {
      state.SkipWithError("the download through the client failed");
      return;
    }
    // The curl time includes starting the process and reaping it, while the client is already
    // running when its own clock starts.
    const auto curlStart = std::chrono::steady_clock::now();
    if (!curlFetch(url)) {
      state.SkipWithError("the curl program is missing or failed");
      return;
    }
    curlSeconds += secondsSince(curlStart);
  }
  // Three iterations make 300 MB; if the client needed 1.5 s for them in total, client_MBps would
  // be 200.
  const double megabytes = static_cast<double>(kDownloadBytes) * state.iterations() / (1024 * 1024);
  state.SetBytesProcessed(static_cast<int64_t>(kDownloadBytes) * state.iterations());
  state.counters["client_MBps"] = megabytes / clientSeconds;
  state.counters["curl_MBps"] = megabytes / curlSeconds;
  // Above 1: the client is slower than the curl program on the same bytes.
  state.counters["time_ratio_vs_curl"] = clientSeconds / curlSeconds;
}
BENCHMARK(BM_Download100MB)
    ->UseManualTime()
    ->Iterations(plenkor::bench::iterations(3))
    ->Unit(benchmark::kMillisecond);

// Only the hand-over is timed; the request then runs to its end untimed.
void BM_GetCallerLatency(benchmark::State& state) {
  std::unique_ptr<Environment> environment;
  try {
    environment = std::make_unique<Environment>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // Built once before the loop, so parsing the address is not part of the measured time.
  const Http::Request request(URI(environment->service.httpUrl("/bytes/16")));
  for (auto _ : state) {
    auto handler = std::make_shared<CountingHandler>();
    const auto start = std::chrono::steady_clock::now();
    Http::get(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    state.SetIterationTime(secondsSince(start));
    // Waiting here keeps requests from overlapping, so one hand-over is not measured while the
    // previous download is still running.
    handler->wait();
  }
}
BENCHMARK(BM_GetCallerLatency)
    ->UseManualTime()
    ->Iterations(plenkor::bench::iterations(500))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenkor
