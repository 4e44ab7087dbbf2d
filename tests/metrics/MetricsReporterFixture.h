// The metrics reporter on a temporary metrics folder against the loopback
// library service: a network that the test switches, an authenticator with a
// token, a timer that fires when the test says, and readers for what the
// reporter stored and what the service received.
#pragma once

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Log.h"
#include "http/HttpTestSupport.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/NevrinMetricsBatch.h"
#include "services/NevrinMetricsReporter.h"
#include "services/OauthStrategy.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/LocalStorage.h"
#include "support/FunctionClock.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/ScriptedServiceFake.h"

#include <plenkor/NetworkStatusProvider.h>

#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {

// The reporter's record as a list of ids, read or written with the class
// version of the template argument (binary archives name no class).
template <unsigned int Version>
struct PendingListRecord {
  std::list<std::string> ids;
  template <class Archive>
  void serialize(Archive& archive, unsigned int version) {
    if (version >= 1 || Version == 0) archive& ids;
  }
};

class SwitchedNetwork : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return "WIFI"; }
  bool isConnected() override { return connected; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}
  std::atomic<bool> connected{false};
};

// Keeps each armed timer task until the test fires it on the IO pool.
struct ManualFlushTimer {
  std::mutex mutex;
  std::vector<Task> armed;
  std::vector<uint16_t> periods;

  size_t armedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return armed.size();
  }
  // Runs the tasks armed so far (each re-arms a new one) and waits for them.
  void fire() {
    std::vector<Task> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      due.swap(armed);
    }
    for (Task& task : due) EXPECT_TRUE(runOn(Dispatcher::kIOThread, task));
  }
};

class MetricsReporterFixture : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    if (SuiteTestService::get()) {
      mLibrary = std::make_unique<ScriptedServiceFake>(service(), "nevrin", "library", "metrics");
    }
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
    mUploadLog = std::make_unique<LogCapture>();
    Authenticator::initialize();
    Authenticator::setStrategy(std::make_unique<OauthStrategy>("token-39"));
    setMarketplace("MKT-US");
    ASSERT_FALSE(Config::getEndpoints().vexlEndpoint.isEmpty());
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
  }

  void TearDown() override {
    dropReporter();
    NetworkStatus::shutdown();
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // No retries: each upload is one request, answered as scripted.
  std::string settingsJson() const override { return settingsWith(""); }
  std::string settingsWith(const std::string& metrics) const {
    return R"({"zarnel":{"network":{"timeoutSeconds":10,"retryPolicy":{"streaming":{"maxRetries":0}}},)"
           R"("metrics":{)" +
           metrics +
           R"(},)"
           R"("nevrinV3":{"nevrinV3TargetValuePrefix":"test.V3."},)"
           R"("endpoints":{"MKT-US":{"nevrinV3":")" +
           (mLibrary ? mLibrary->endpoint() : std::string()) + R"("}}}})";
  }

  // New settings (with these "metrics" members), keeping the endpoints.
  void loadSettings(const std::string& metrics) {
    Config::loadFromString(settingsWith(metrics));
    setMarketplace("MKT-US");
  }
  static void setMarketplace(const std::string& marketplaceId) {
    Config::setVexlConfig(ServiceEndpoints("customer-39", "device-type-39", "device-39",
                                           marketplaceId, "US", "1.0", false));
  }
  // A new reporter after this one starts on an empty folder.
  void freshFolder() { mFolder = std::make_unique<MediaFolder>("plenkor-metrics"); }

  NevrinMetricsReporter::Seams seams() {
    NevrinMetricsReporter::Seams seams;
    seams.clock = &mClock;
    seams.maxPendingBytes = mMaxPendingBytes;
    seams.maxPendingAgeMillis = mMaxPendingAgeMillis;
    auto timer = mTimer;
    seams.scheduleTimer = [timer](Task task, uint16_t seconds) {
      std::lock_guard<std::mutex> lock(timer->mutex);
      timer->armed.push_back(std::move(task));
      timer->periods.push_back(seconds);
    };
    return seams;
  }

  // A reporter started on the folder, its stored list read and cleaned up.
  std::shared_ptr<NevrinMetricsReporter> startReporter() {
    mReporter = std::make_shared<NevrinMetricsReporter>(mFolder->folder(), seams());
    mReporter->start();
    settle();
    return mReporter;
  }

  void dropReporter() {
    if (!mReporter) return;
    settle();
    mReporter->shutdown();
    mReporter.reset();
    settle();
  }

  // Lets chained IO work (lookups that post reads, completions that post
  // their handling) run out.
  void settle() {
    for (int round = 0; round < 8; ++round) ASSERT_TRUE(drain(Dispatcher::kIOThread));
  }

  void report(const MetricsEvent& event) {
    mReporter->report(event);
    settle();
  }

  std::string readValue(const std::string& key) {
    std::string value;
    EXPECT_TRUE(runOn(Dispatcher::kIOThread, [&] {
      mReporter->getLocalStorage()->readValue(
          key, [&](const std::string& read, const Error&) { value = read; });
    }));
    return value;
  }

  void writeValue(const std::string& key, const std::string& value) {
    EXPECT_TRUE(runOn(Dispatcher::kIOThread, [&] {
      mReporter->getLocalStorage()->set(key, value, [](const std::string&, const Error&) {});
    }));
  }

  std::list<std::string> storedList() {
    StorageItem item{StorageIdentifier("Nevrin.Metrics.Storage")};
    item.value = readValue("Nevrin.Metrics.Storage");
    PendingListRecord<1> record;
    readArchive(item, record);
    return record.ids;
  }

  // The events stored for the batch; empty when it has no record.
  std::vector<MetricsEvent> storedEvents(const std::string& batchId) {
    StorageItem item{StorageIdentifier("Nevrin.Metrics." + batchId)};
    item.value = readValue(item.identifier.getKey());
    NevrinMetricsBatch probe(batchId, nullptr, [](const std::string&, const Error&) {});
    probe.deserialize(item);
    return probe.getEvents();
  }

  bool hasRecord(const std::string& batchId) {
    bool found = false;
    EXPECT_TRUE(runOn(Dispatcher::kIOThread, [&] {
      found = mReporter->getLocalStorage()->contains("Nevrin.Metrics." + batchId);
    }));
    return found;
  }

  // Each upload's "clientActionList", in arrival order, each event as
  // compact JSON.
  std::vector<std::vector<std::string>> uploads() {
    std::vector<std::vector<std::string>> out;
    for (const ScriptedRequest& request : mLibrary->requests()) {
      if (request.op != "reportClientActions") continue;
      rapidjson::Document body;
      body.Parse(request.body.c_str());
      std::vector<std::string> events;
      for (const auto& event : body["clientActionList"].GetArray())
        events.push_back(compact(event));
      out.push_back(std::move(events));
    }
    return out;
  }

  static std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
  }
  // The event as the service receives it (written now, as an upload does).
  static std::string expectedJson(const MetricsEvent& event) {
    rapidjson::Document document;
    document.Parse(event.toJson().c_str());
    return compact(document);
  }

  // Waits until `count` uploads have arrived and each has ended in the
  // reporter (a failure, or the deletion of the accepted batch's record,
  // whose completion runs on the IO pool right after).
  bool waitForUploads(size_t count) {
    if (!mLibrary->waitForRequests(count)) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
    while (uploadsEnded() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    settle();
    return true;
  }
  size_t uploadsEnded() const {
    const std::string sending = "Sending metrics batch: ";
    size_t ended = mUploadLog->containing("Failure ending metrics batch: ").size() +
                   mUploadLog->containing("could not be purged due to error").size();
    std::set<std::string> sent;
    for (const CapturedRecord& record : mUploadLog->containing(sending)) {
      const size_t start = record.message.find(sending) + sending.size();
      sent.insert(record.message.substr(start, record.message.find(' ', start) - start));
    }
    for (const std::string& id : sent) {
      ended +=
          mUploadLog
              ->containing("Successfully purged data to LocalStorage for key: Nevrin.Metrics." + id)
              .size();
    }
    return ended;
  }

  // Debug records tell when an accepted batch's record is gone.
  LogLevelGuard mLogLevel;
  std::unique_ptr<LogCapture> mUploadLog;
  std::unique_ptr<ScriptedServiceFake> mLibrary;
  std::shared_ptr<SwitchedNetwork> mNetwork = std::make_shared<SwitchedNetwork>();
  std::shared_ptr<ManualFlushTimer> mTimer = std::make_shared<ManualFlushTimer>();
  std::atomic<int64_t> mNowMillis{1700000000000};
  const test::FunctionClock mClock{test::FunctionClock::Reading(),
                                   [this] { return mNowMillis.load(); }};
  uint64_t mMaxPendingBytes = NevrinMetricsReporter::kDefaultMaxPendingBytes;
  int64_t mMaxPendingAgeMillis = NevrinMetricsReporter::kDefaultMaxPendingAgeMillis;
  std::unique_ptr<MediaFolder> mFolder = std::make_unique<MediaFolder>("plenkor-metrics");
  std::shared_ptr<NevrinMetricsReporter> mReporter;
};

}  // namespace test
}  // namespace plenkor

BOOST_CLASS_VERSION(plenkor::test::PendingListRecord<0>, 0)
BOOST_CLASS_VERSION(plenkor::test::PendingListRecord<1>, 1)
BOOST_CLASS_TRACKING(plenkor::test::PendingListRecord<0>, boost::serialization::track_never)
BOOST_CLASS_TRACKING(plenkor::test::PendingListRecord<1>, boost::serialization::track_never)
