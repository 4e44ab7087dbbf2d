// Helpers of the download transfer tests: real stores on a temporary folder,
// the loopback service and the built-in HTTP client, DASH content made by
// ffmpeg's dash muxer, and recorders of the transfers' callbacks.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/TrackURI.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "network/Client.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorage.h"
#include "storage/DownloadStorageConfig.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ScopedSettings.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

namespace plenkor {
namespace test {

// Quick retries and a download deadline long enough for any test.
inline const char* kTransferSettings =
    "{\"zarnel\":{\"network\":{\"timeoutSeconds\":10,"
    "\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":20},"
    "\"streaming\":{\"retryIntervalMS\":20,\"maxRetries\":3},"
    "\"download\":{\"maxTimeMS\":20000}}}}}";

// What one transfer reported, in arrival order, with a wait for its end.
class TransferLog {
 public:
  void progress(float percent) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPercents.push_back(percent);
  }
  void finished(const Error& error) {
    EXPECT_TRUE(Dispatcher::isCurrentPool(Dispatcher::kDownloadThread))
        << "an end off the download sequence";
    std::lock_guard<std::mutex> lock(mMutex);
    mEnds.push_back(error);
    mChanged.notify_all();
  }
  bool waitForEnds(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return mEnds.size() >= count; });
  }
  std::vector<float> percents() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPercents;
  }
  std::vector<Error::Code> ends() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Error::Code> codes;
    for (const Error& error : mEnds) codes.push_back(error.getCode());
    return codes;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<float> mPercents;
  std::vector<Error> mEnds;
};

// A real IO pool, Broker and stores (primary location under the test's
// folder), the loopback service of the suite and the built-in HTTP client.
class TransferFixture : public DownloadStoreFixture {
 protected:
  static void SetUpTestSuite() { SuiteTestService::start(); }
  static void TearDownTestSuite() { SuiteTestService::stop(); }

  void SetUp() override {
    DownloadStoreFixture::SetUp();
    // The HTTP client posts to these as well.
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    createPool(Dispatcher::kDownloadThread);
    ASSERT_TRUE(SuiteTestService::get())
        << "the loopback test service is not running: " << SuiteTestService::startError();
    mSettings = std::make_unique<ScopedSettings>(kTransferSettings);
    Http::Client::initializeDefault();
    mConfig.primaryDownloadStoragePath = mTemp / "primary";
    mConfig.maximumStorageSizeMB = 1 << 20;
    mConfig.minimumFreeSpaceMB = 0;
    DownloadStorage::initialize(mConfig, {}, mVolume);
    mStarted = true;
  }

  void TearDown() override {
    for (const auto& record : mThreadChecks.containing("Thread check failed")) {
      ADD_FAILURE() << record.message;
    }
    if (mStarted) {
      Http::Client::shutdown();
      settle();
      DownloadStorage::shutdown();
      mSettings.reset();
    }
    DownloadStoreFixture::TearDown();
  }

  static TestService& service() { return *SuiteTestService::get(); }

  // Runs fn as a task on the download sequence, which owns the parsers and
  // the coordinator's ledger, and waits until it has run.
  void onSequence(std::function<void()> fn) {
    ASSERT_TRUE(runOn(Dispatcher::kDownloadThread, std::move(fn)));
  }

  // Twice, every task posted so far to the download sequence and the main,
  // IO and callback pools has run.
  void settleAll() {
    for (int round = 0; round < 2; ++round) {
      for (auto pool : {Dispatcher::kDownloadThread, Dispatcher::kMainThread, Dispatcher::kIOThread,
                        Dispatcher::kApplicationCallbackThread}) {
        ASSERT_TRUE(drain(pool));
      }
    }
  }

  // A completed entry written through download storage.
  void storeCompleted(const std::string& uri, PlayerAudioQuality quality) {
    Answers answers;
    DownloadStorage::setCompletedTracks(CompletedIdentifier(TrackURI(uri), quality), 0,
                                        answers.callback());
    settle();
    ASSERT_EQ(answers.codes(), std::vector<Error::Code>{Error::kNoError});
  }

  // A marker file name in the primary folder, as the engine gives a DASH
  // request: the folder must exist while data arrives.
  std::filesystem::path downloadPath(const std::string& name) const {
    return mConfig.primaryDownloadStoragePath / name;
  }

  // One stored part's bytes, or nullopt when it cannot be read.
  template <typename Identifier, typename Read>
  std::optional<std::string> readStored(const Identifier& identifier, Read read) {
    Answers answers;
    read(identifier, answers.callback());
    settle();
    const auto got = answers.get();
    if (got.size() != 1 || got[0].second.isError()) return std::nullopt;
    return got[0].first;
  }

  // What the stores and the transfers measure their free space on: roomy
  // until the test resizes it.
  test::FakeVolume mVolume;
  DownloadStorageConfig mConfig;
  // Every operation of the transfers runs on the pool it states.
  LogCapture mThreadChecks;

 private:
  std::unique_ptr<ScopedSettings> mSettings;
  bool mStarted = false;
};

// Single-file DASH content (byte ranges) made by the service with ffmpeg, and
// its manifest parsed for the track `trackUri`.
struct RangedDash {
  std::shared_ptr<DASHManifest> manifest;
  std::string mediaUrl;
  std::string mediaBytes;
};

inline RangedDash makeRangedDash(const TestService& service, const std::string& name,
                                 const std::string& trackUri, const std::string& options = "") {
  RangedDash dash;
  const std::string answer = service.fetch("/_dash/make?name=" + name + "&mode=ranges&base=" +
                                           percentEncode(service.httpUrl("")) + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return dash;
  }
  const std::string folder = json["folder"].GetString();
  std::ifstream mpd(folder + "/" + name + ".mpd");
  std::stringstream text;
  text << mpd.rdbuf();
  DASHParser::parseOnDemandManifest(
      text.str(), TrackURI(trackUri),
      [&](std::shared_ptr<TrackManifest> parsed) {
        dash.manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
      },
      [](const Error& error) { ADD_FAILURE() << "the MPD did not parse: " << error; },
      std::nullopt);
  if (!dash.manifest || dash.manifest->getFragmentCount() == 0) {
    ADD_FAILURE() << "no fragments in the manifest";
    return dash;
  }
  dash.mediaUrl = dash.manifest->getFragment(0, 0).uri.toString();
  const std::string file = dash.mediaUrl.substr(dash.mediaUrl.rfind('/') + 1);
  std::ifstream media(folder + "/" + file, std::ios::binary);
  dash.mediaBytes.assign(std::istreambuf_iterator<char>(media), std::istreambuf_iterator<char>());
  return dash;
}

// A manifest made in code: one representation per bandwidth, each with an
// initialisation segment ending at `initLastByte` and fragments at the given
// (first, last) byte ranges, all of quality `quality`.
inline std::shared_ptr<DASHManifest> makeRangedManifest(
    const std::string& trackUri, const std::vector<uint32_t>& bandwidths, uint64_t initLastByte,
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, int32_t quality = 3) {
  DASHManifest::Representations representations;
  for (uint32_t bandwidth : bandwidths) {
    auto stream = std::make_shared<StreamMetadata>();
    stream->bandwidth = bandwidth;
    stream->quality = quality;
    stream->initialization.rangeStart = 0;
    stream->initialization.rangeEnd = initLastByte;
    uint32_t index = 0;
    for (const auto& [first, last] : ranges) {
      FragmentLocator locator(URI("http://127.0.0.1/media.mp4"), URI(trackUri));
      locator.rangeStart = first;
      locator.rangeEnd = last;
      locator.index = index++;
      locator.quality = quality;
      stream->fragments.push_back(locator);
    }
    representations.push_back(stream);
  }
  return std::make_shared<DASHManifest>(TrackURI(trackUri), representations, std::nullopt,
                                        std::nullopt, std::nullopt);
}

}  // namespace test
}  // namespace plenkor
