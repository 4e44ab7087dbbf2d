// Helpers of the download coordinator tests: a recording listener, a network
// provider the test sets, and the engine's jobs, driven through their own
// interfaces.
#pragma once

#include "downloads/DashDownloadRoad.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadServices.h"
#include "downloads/ProgressiveDownloadRoad.h"
#include "downloads/ThroughputWindow.h"
#include "formats/DashLocator.h"
#include "metrics/MetricReporter.h"
#include "metrics/MetricsEvent.h"
#include "storage/DownloadStorage.h"
#include "support/DispatcherFixture.h"
#include "support/QuietDownloadListener.h"
#include "support/SilentDownloadServices.h"

#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/NetworkStatusProvider.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {

namespace test {

// Every call as "name(id,code)" with the pool it arrived on.
class RecordingDownloadListener : public DownloadCoordinatorListener {
 public:
  static constexpr char kProgressName[] = "downloadProgressUpdated(";

  void downloadCompleted(const std::string& id, const EngineError& error,
                         const std::optional<std::string>& text) override {
    add("downloadCompleted(" + id + "," + std::to_string(error.code) + "," + text.value_or("-") +
        ")");
  }
  void downloadProgressUpdated(const std::string& id, float percent) override {
    add(kProgressName + id + "," + std::to_string(static_cast<int>(percent)) + ")");
  }
  void downloadRemoved(const std::string& id, const EngineError& error) override {
    add("downloadRemoved(" + id + "," + std::to_string(error.code) + ")");
  }
  void downloadPaused(const std::string& id, const EngineError& error) override {
    add("downloadPaused(" + id + "," + std::to_string(error.code) + ")");
  }
  void downloadResumed(const std::string& id, const EngineError& error) override {
    add("downloadResumed(" + id + "," + std::to_string(error.code) + ")");
  }
  void downloadsStalled(bool stalled, const EngineError& error) override {
    add("downloadsStalled(" + std::to_string(stalled) + "," + std::to_string(error.code) + ")");
  }
  void configUpdated(const EngineError& error) override {
    add("configUpdated(" + std::to_string(error.code) + ")");
  }
  // The share in thousandths, rounded.
  void mergeProgressUpdated(const std::string& location, float progress) override {
    add("mergeProgressUpdated(" + location + "," +
        std::to_string(static_cast<int>(progress * 1000 + 0.5f)) + ")");
  }
  void mergeCompleted(const std::string& location, const EngineError& error) override {
    add("mergeCompleted(" + location + "," + std::to_string(error.code) + ")");
  }
  void redownloadRequired(const std::string& id, const EngineError& error) override {
    add("redownloadRequired(" + id + "," + std::to_string(error.code) + ")");
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  // All calls arrived on the application-callback pool.
  bool allOnCallbackPool() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOffPool == 0;
  }
  // The calls without the progress updates. How many of those a transfer
  // makes depends on how fast it runs (its bytes arrive in more or fewer
  // reads), so a test that checks the order of the other calls leaves them
  // out and checks them with progressInOrder.
  std::vector<std::string> callsBesidesProgress() const {
    std::vector<std::string> kept;
    for (std::string& call : calls()) {
      if (call.rfind(kProgressName, 0) != 0) kept.push_back(std::move(call));
    }
    return kept;
  }
  // Whether the progress told for the id never fell and stayed within 0..100.
  bool progressInOrder(const std::string& id) const {
    const std::string prefix = std::string(kProgressName) + id + ",";
    int last = 0;
    for (const std::string& call : calls()) {
      if (call.rfind(prefix, 0) != 0) continue;
      const int percent = std::stoi(call.substr(prefix.size()));
      if (percent < last || percent > 100) return false;
      last = percent;
    }
    return true;
  }
  // Waits until the call has arrived; false when it did not in time.
  bool waitForCall(const std::string& call) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, kPoolTimeout, [&] {
      return std::find(mCalls.begin(), mCalls.end(), call) != mCalls.end();
    });
  }

  // The text a downloadCompleted call carries for that id and internal code.
  static std::string completed(const std::string& id, Error::Code code) {
    return "downloadCompleted(" + id + "," + std::to_string(EngineError::fromError(code).code) +
           "," + id + ")";
  }
  static std::string mergeCompleted(const std::string& location, Error::Code code) {
    return "mergeCompleted(" + location + "," + std::to_string(EngineError::fromError(code).code) +
           ")";
  }
  static std::string configAnswer(Error::Code code) {
    return "configUpdated(" + std::to_string(EngineError::fromError(code).code) + ")";
  }
  static std::string mergeProgress(const std::string& location, int thousandths) {
    return "mergeProgressUpdated(" + location + "," + std::to_string(thousandths) + ")";
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
    if (!Dispatcher::isCurrentPool(Dispatcher::kApplicationCallbackThread)) ++mOffPool;
    mArrived.notify_all();
  }

  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mCalls;
  int mOffPool = 0;
};

// The outcomes as "downloadCompleted(id,code,text)" and the percents told,
// with a wait for completions.
class CompletionListener : public QuietDownloadListener {
 public:
  void downloadCompleted(const std::string& id, const EngineError& error,
                         const std::optional<std::string>& text) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back("downloadCompleted(" + id + "," + std::to_string(error.code) + "," +
                     text.value_or("-") + ")");
    onCompleted(id);
    mChanged.notify_all();
  }
  void downloadProgressUpdated(const std::string&, float percent) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mPercents.push_back(percent);
  }

  bool waitForCompletions(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return mCalls.size() >= count; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }
  std::vector<float> percents() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPercents;
  }

  static std::string completed(const std::string& id, Error::Code code, const std::string& text) {
    return "downloadCompleted(" + id + "," + std::to_string(EngineError::fromError(code).code) +
           "," + text + ")";
  }

 protected:
  // Runs under the listener's lock as a completion is recorded.
  virtual void onCompleted(const std::string& /*id*/) {}

  mutable std::mutex mMutex;

 private:
  std::condition_variable mChanged;
  std::vector<std::string> mCalls;
  std::vector<float> mPercents;
};

// Keeps every reported event, found by its action name.
class ActionRecordingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(event);
  }
  std::vector<MetricsEvent> named(const std::string& actionName) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<MetricsEvent> found;
    for (const MetricsEvent& event : mEvents) {
      if (event.getActionName() == actionName) found.push_back(event);
    }
    return found;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<MetricsEvent> mEvents;
};

// The attribute's value, or "<absent>".
inline std::string attributeOf(const MetricsEvent& event, const std::string& name) {
  const auto found = event.getAttributes().find(name);
  return found == event.getAttributes().end() ? "<absent>" : found->second;
}

// The network the test says it is.
class SettableNetworkProvider : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mType;
  }
  bool isConnected() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnected;
  }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}

  void set(const std::string& type, bool connected) {
    std::lock_guard<std::mutex> lock(mMutex);
    mType = type;
    mConnected = connected;
  }

 private:
  std::mutex mMutex;
  std::string mType = "WIFI";
  bool mConnected = true;
};

// Waits until the coordinator's init, which runs on the download sequence,
// has opened the download storage: each round lets the pools it goes through
// run what they hold. False once kPoolTimeout has passed without it.
inline bool awaitDownloadStorageOpened() {
  return drainUntil([] { return DownloadStorage::isInitialized(); },
                    {Dispatcher::kDownloadThread, Dispatcher::kMainThread, Dispatcher::kIOThread});
}

}  // namespace test
}  // namespace plenkor
