// Helpers of the download store tests: a fixture with a real IO pool and
// stores on temporary folders, and collectors of (text, error) answers.
#pragma once

#include "core/Log.h"
#include "core/TrackURI.h"
#include "support/LogLevelGuard.h"
#include "support/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// Collects the answers of one or more calls; read them once the IO pool
// has been drained.
class Answers {
 public:
  std::function<void(const std::string&, const Error&)> callback() {
    auto list = mList;
    return [list](const std::string& text, const Error& error) {
      std::lock_guard<std::mutex> lock(list->mutex);
      list->answers.emplace_back(text, error);
    };
  }
  std::vector<std::pair<std::string, Error>> get() const {
    std::lock_guard<std::mutex> lock(mList->mutex);
    return mList->answers;
  }
  std::vector<Error::Code> codes() const {
    std::vector<Error::Code> codes;
    for (const auto& answer : get()) codes.push_back(answer.second.getCode());
    return codes;
  }

 private:
  struct List {
    std::mutex mutex;
    std::vector<std::pair<std::string, Error>> answers;
  };
  std::shared_ptr<List> mList = std::make_shared<List>();
};

class DownloadStoreFixture : public StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    Log::instance().setLogLevel(PlayerLogLevel::Trace);
  }

  // Every task posted to the IO pool so far has run.
  void settle() { ASSERT_TRUE(drain(Dispatcher::kIOThread)); }

  static std::vector<std::string> segmentFolderNames() {
    std::vector<std::string> names;
    for (int bucket = 0; bucket < 256; ++bucket) {
      char name[3];
      std::snprintf(name, sizeof(name), "%02x", bucket);
      names.emplace_back(name);
    }
    return names;
  }
  static int countSegmentFolders(const std::filesystem::path& folder) {
    int count = 0;
    for (const std::string& name : segmentFolderNames()) {
      if (std::filesystem::is_directory(folder / name)) ++count;
    }
    return count;
  }

  // Writes keys straight into a closed store's folder, as another release
  // or a damaged write might have left them.
  void seedStore(const std::filesystem::path& folder,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    auto storage = std::make_shared<LocalStorage>(folder);
    ASSERT_EQ(storage->open(), Error::kNoError);
    for (const auto& [key, value] : entries)
      ASSERT_EQ(write(*storage, key, value), Error::kNoError);
    storage->close();
  }

  // Whole stored tracks as a finished download leaves them: for each
  // completed key "completed.<id>.<quality>" the key, an init segment and
  // one fragment (a file, in the segment folders made here).
  void seedWholeTracks(const std::filesystem::path& folder,
                       const std::vector<std::string>& completedKeys) {
    makeSegmentFolders(folder);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& key : completedKeys) {
      const std::string copy = key.substr(key.find('.') + 1);
      entries.emplace_back(key, "");
      entries.emplace_back(copy + ".initSegment", "init of " + copy);
      entries.emplace_back(copy + ".0", "fragment of " + copy);
    }
    seedStore(folder, entries);
  }

  LogLevelGuard mLevel;
};

}  // namespace test
}  // namespace plenkor
