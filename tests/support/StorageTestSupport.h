// Helpers of the storage tests: temporary folders, a volume of any size, a
// metrics reporter that records, and a fixture with a real IO pool and Broker.
#pragma once

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "storage/LocalStorage.h"
#include "storage/VolumeSpace.h"
#include "support/DispatcherFixture.h"
#include "support/TestVolume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      mPath = base / ("plenkor-storage-" + std::to_string(random()) + std::to_string(random()));
      if (std::filesystem::create_directory(mPath)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return mPath; }
  std::filesystem::path operator/(const std::string& name) const { return mPath / name; }

 private:
  std::filesystem::path mPath;
};

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One reported event, with the pool that reported it.
struct ReportedEvent {
  MetricsEvent event;
  Dispatcher::PoolType pool;

  std::string attribute(const std::string& name) const {
    auto found = event.getAttributes().find(name);
    return found == event.getAttributes().end() ? std::string("<absent>") : found->second;
  }
};

class RecordingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back({event, Dispatcher::currentPoolType()});
    mArrived.notify_all();
  }

  // The events whose flex event name is the given one.
  std::vector<ReportedEvent> named(const std::string& flexEventName) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<ReportedEvent> found;
    for (const ReportedEvent& reported : mEvents) {
      if (reported.attribute("flexEventName") == flexEventName) found.push_back(reported);
    }
    return found;
  }

  // Waits until `count` events of that name have arrived.
  bool waitFor(const std::string& flexEventName, std::size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, kPoolTimeout, [&] {
      std::size_t seen = 0;
      for (const ReportedEvent& reported : mEvents) {
        if (reported.attribute("flexEventName") == flexEventName) ++seen;
      }
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<ReportedEvent> mEvents;
};

// A real IO pool, a Broker, a recording metrics reporter and a stand-in
// volume; every one of them is gone again after the test.
class StorageFixture : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kIOThread);
    Broker::initialize();
    mReporter = std::make_shared<RecordingReporter>();
    Metrics::setReporter(mReporter);
  }

  void TearDown() override {
    // Work still queued may hold stores; let it finish before the pools go.
    drain(Dispatcher::kIOThread);
    Metrics::shutdown();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  // Runs fn on the IO thread, where the storage operations belong, and
  // returns once it has run.
  void onIO(std::function<void()> fn) { ASSERT_TRUE(runOn(Dispatcher::kIOThread, std::move(fn))); }

  // The synchronous value operations, run on the IO thread.
  std::pair<std::string, Error> read(LocalStorage& storage, const std::string& key) {
    std::pair<std::string, Error> answer{"<no answer>", Error::kUnknown};
    onIO([&] {
      storage.readValue(key, [&](const std::string& value, const Error& error) {
        answer = {value, error};
      });
    });
    return answer;
  }
  Error write(LocalStorage& storage, const std::string& key, const std::string& value) {
    Error answer = Error::kUnknown;
    onIO([&] {
      storage.set(key, value, [&](const std::string&, const Error& error) { answer = error; });
    });
    return answer;
  }
  Error removePrefix(LocalStorage& storage, const std::string& prefix) {
    Error answer = Error::kUnknown;
    onIO([&] {
      storage.removeWithPrefix(prefix,
                               [&](const std::string&, const Error& error) { answer = error; });
    });
    return answer;
  }
  std::string keysPage(LocalStorage& storage, const std::string& prefix, int32_t first, int32_t end,
                       Error* error = nullptr) {
    std::string page;
    const Error answer = storage.getKeysPage(page, prefix, first, end);
    if (error) *error = answer;
    return page;
  }

  // The test's volume, of the given size from now on.
  FakeVolume& standInVolume(uint64_t capacity, uint64_t available) {
    mVolume.set(capacity, available, available);
    return mVolume;
  }

  // A store in its own folder under the test's folder, on the test's
  // volume, opened.
  std::shared_ptr<LocalStorage> openStore(const std::string& name = "db") {
    auto storage = std::make_shared<LocalStorage>(mTemp / name, 0, mVolume);
    EXPECT_EQ(storage->open(), Error::kNoError);
    return storage;
  }

  // What the owner of a store with segment keys makes: the folders 00 to ff.
  static void makeSegmentFolders(const std::filesystem::path& folder) {
    for (int bucket = 0; bucket < 256; ++bucket) {
      char name[3];
      std::snprintf(name, sizeof(name), "%02x", bucket);
      std::filesystem::create_directories(folder / name);
    }
  }

  // What the test's stores measure their free space on: roomy until the
  // test resizes it. It outlives every store of the test.
  FakeVolume mVolume;
  std::shared_ptr<RecordingReporter> mReporter;
  TempDir mTemp;
};

}  // namespace test
}  // namespace plenkor
