// Where a received configuration lands when the settings path is not a plain
// file in a writable folder: a symbolic link (the host's file is updated, the
// link stays) and a writable file in a folder that takes no new file.
#include "config/ConfigFixture.h"

#include "config/Config.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::ConfigFixture;

std::string settingValue(const std::string& path, const std::string& key) {
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(path, tree);
  return tree.get<std::string>(key, "");
}

// Runs the work on a thread of its own whose file-permission overrides are
// dropped, so that a folder's permissions hold also for root. Capabilities
// belong to the thread: the rest of the process keeps its own.
void runWithoutPermissionOverrides(const std::function<void()>& work) {
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &=
          ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
      ::syscall(SYS_capset, &header, data);
    }
    work();
  });
  worker.join();
}

class SettingsFileTargetTest : public ConfigFixture {
 protected:
  void TearDown() override {
    // A read-only folder must become removable again.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(mDirectory, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
    ConfigFixture::TearDown();
  }
};

TEST_F(SettingsFileTargetTest, SymlinkedPathUpdatesTheHostsFileAndKeepsTheLink) {
  const fs::path hostFolder = mDirectory / "host";
  fs::create_directories(hostFolder);
  const fs::path hostFile = hostFolder / "real-settings.json";
  writeFile(hostFile.string(), R"({"zarnel": {"a": "old"}})");
  // A chain of two links, the first relative to its own folder.
  const fs::path middle = mDirectory / "middle.json";
  fs::create_symlink(hostFile, middle);
  const fs::path link = mDirectory / "settings.json";
  fs::create_symlink("middle.json", link);

  Config::initialize();
  ASSERT_TRUE(Config::loadFromFile(link.string()));
  ASSERT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "new"}})"));

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(middle));
  EXPECT_EQ(settingValue(hostFile.string(), "zarnel.a"), "new");
  EXPECT_EQ(settingValue(link.string(), "zarnel.a"), "new");
  // Nothing is left beside either file.
  EXPECT_EQ(std::distance(fs::directory_iterator(hostFolder), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTargetTest, LinkLoopIsReportedAsAFailedWrite) {
  LogCapture log;
  const fs::path link = mDirectory / "settings.json";
  fs::create_symlink("other.json", link);
  fs::create_symlink("settings.json", mDirectory / "other.json");
  Config::initialize();
  EXPECT_FALSE(Config::loadFromFile(link.string()));
  EXPECT_TRUE(Config::loadFromString(R"({"zarnel": {"a": "1"}})"));
  EXPECT_EQ(test::configMessages(log).back(),
            "Failed to write config to file: <unspecified file>: write error");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(SettingsFileTargetTest, WritableFileInAReadOnlyFolderIsRewrittenInPlace) {
  const fs::path folder = mDirectory / "locked";
  fs::create_directories(folder);
  const fs::path path = folder / "settings.json";
  // Longer than what replaces it: the rewrite must cut the rest.
  writeFile(path.string(),
            R"({"zarnel": {"a": "old", "padding": ")" + std::string(4096, 'x') + "\"}}");
  ::chmod(path.c_str(), 0644);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

  Config::initialize();
  ASSERT_TRUE(Config::loadFromFile(path.string()));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  LogCapture log;
  bool applied = false;
  runWithoutPermissionOverrides(
      [&] { applied = Config::loadFromString(R"({"zarnel": {"a": "new"}})"); });
  ASSERT_TRUE(applied);
  EXPECT_TRUE(test::configMessages(log).empty());

  EXPECT_EQ(settingValue(path.string(), "zarnel.a"), "new");
  EXPECT_EQ(settingValue(path.string(), "zarnel.padding"), "");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTargetTest, ReadOnlyFileInAReadOnlyFolderFailsAndKeepsItsText) {
  const fs::path folder = mDirectory / "locked";
  fs::create_directories(folder);
  const fs::path path = folder / "settings.json";
  const std::string original = R"({"zarnel": {"a": "old"}})";
  writeFile(path.string(), original);
  ::chmod(path.c_str(), 0444);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

  Config::initialize();
  ASSERT_TRUE(Config::loadFromFile(path.string()));
  LogCapture log;
  runWithoutPermissionOverrides([] { Config::loadFromString(R"({"zarnel": {"a": "new"}})"); });
  EXPECT_EQ(test::configMessages(log).back(),
            "Failed to write config to file: <unspecified file>: write error");
  EXPECT_EQ(readFile(path.string()), original);
  EXPECT_EQ(Config::get<std::string>("zarnel.a", ""), "new");
}

}  // namespace
}  // namespace plenkor
