// The loopback service's DASH content for the manifest tests: content made
// by ffmpeg's dash muxer on request and served at the service's https port,
// with the pools, settings, metrics front and built-in HTTP client a fetch
// runs on.
#pragma once

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "http/HttpTestSupport.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "network/Client.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"
#include "support/TestServiceFixture.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// What the service made: the MPD's name and path, the folder and the init segments.
struct DashContent {
  std::string mpdName;
  std::string mpdPath;
  std::string folder;
  std::vector<std::string> inits;
  bool made = false;
};

// Asks the service for DASH content; `options` are further query parameters.
inline DashContent makeDashContent(const TestService& service, const std::string& name,
                                   const std::string& options = "") {
  DashContent content;
  const std::string answer = service.fetch(
      "/_dash/make?name=" + name + "&base=" + percentEncode(service.httpsUrl("")) + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return content;
  }
  content.mpdName = name + ".mpd";
  content.folder = json["folder"].GetString();
  content.mpdPath = content.folder + "/" + content.mpdName;
  for (const auto& init : json["init"].GetArray()) content.inits.push_back(init.GetString());
  content.made = true;
  return content;
}

// Metrics event names and the fetch's own outcomes, in the order they came.
class EventRecorder : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override { add(event.getName()); }
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
    mChanged.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
  }
  // Waits for `count` entries that contain the text.
  bool waitFor(const std::string& text, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return countLocked(text) >= count; });
  }
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return countLocked(text);
  }

 private:
  size_t countLocked(const std::string& text) const {
    size_t found = 0;
    for (const std::string& entry : mEntries) {
      if (entry.find(text) != std::string::npos) ++found;
    }
    return found;
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mEntries;
};

// Fast retries; a 500 is tried twice.
inline const char* kDashFetchSettings =
    "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,"
    "\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":20},"
    "\"streaming\":{\"retryIntervalMS\":20,\"maxRetries\":1}}}}}";

class DashServiceFixture : public TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    Dispatcher::initialize();
    for (Dispatcher::PoolType type : kDashPools)
      Dispatcher::createPool(type, mFactory, [](const std::string&) {});
    Broker::initialize();
    mSettings = std::make_unique<ScopedSettings>(kDashFetchSettings);
    Metrics::setReporter(mEvents);
    Http::Client::initializeDefault();
    mBundle = std::make_unique<ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str());
    mCertFile = std::make_unique<ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str());
    mStarted = true;
  }

  void TearDown() override {
    if (!mStarted) return;
    Http::Client::shutdown();
    Metrics::shutdown();
    mCertFile.reset();
    mBundle.reset();
    mSettings.reset();
    Broker::shutdown();
    for (Dispatcher::PoolType type : kDashPools) Dispatcher::destroyPool(type);
    Dispatcher::shutdown();
  }

  static DashContent makeDash(const std::string& name, const std::string& options = "") {
    return makeDashContent(service(), name, options);
  }

  static std::string httpsBase() { return service().httpsUrl(""); }

  // The fixture's settings with the members of `dash` ("zarnel.dash.*") added.
  void addDashSettings(const std::string& dashMembers) {
    addSettings("\"dash\":{" + dashMembers + "}");
  }

  // The fixture's settings with more members of "zarnel" added.
  void addSettings(const std::string& zarnelMembers) {
    std::string json = kDashFetchSettings;
    json.resize(json.size() - 2);  // into the "zarnel" object
    mSettings->load(json + "," + zarnelMembers + "}}");
  }

  // The content's MPD, read from its folder and parsed for the track
  // dashUrl("/<mpd name>"); empty (after a test failure) when it does not parse.
  static std::shared_ptr<DASHManifest> manifestOf(const DashContent& content) {
    std::ifstream file(content.mpdPath);
    std::stringstream text;
    text << file.rdbuf();
    std::shared_ptr<DASHManifest> manifest;
    DASHParser::parseOnDemandManifest(
        text.str(), TrackURI(dashUrl("/" + content.mpdName)),
        [&](std::shared_ptr<TrackManifest> parsed) {
          manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
        },
        [](const Error& error) { ADD_FAILURE() << error; }, std::nullopt);
    return manifest;
  }
  // "dashurl://127.0.0.1:<https port>" + path and query.
  static std::string dashUrl(const std::string& pathAndQuery) {
    return "dashurl://127.0.0.1:" + std::to_string(service().httpsPort()) + pathAndQuery;
  }

  static constexpr Dispatcher::PoolType kDashPools[] = {
      Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread};

  std::shared_ptr<EventRecorder> mEvents = std::make_shared<EventRecorder>();

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  std::unique_ptr<ScopedSettings> mSettings;
  std::unique_ptr<ScopedEnvironment> mBundle;
  std::unique_ptr<ScopedEnvironment> mCertFile;
  bool mStarted = false;
};

}  // namespace test
}  // namespace plenkor
