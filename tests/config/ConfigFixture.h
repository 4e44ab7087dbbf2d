// A settings store for one test: a fresh temporary folder for its settings
// file, and the process-wide store shut down again afterwards.
#pragma once

#include "support/LogCapture.h"
#include "support/RecordTexts.h"

#include "config/Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace plenkor {
namespace test {

// The texts of the settings store's own records, picked by how they begin.
inline std::vector<std::string> configMessages(const LogCapture& log) {
  static const std::vector<std::string> kStoreTexts = {
      "Attempted to check streaming concurrency config on an uninitialized instance",
      "Attempted to get auth strategy on an uninitialized instance",
      "Attempted to load Config from ",
      "Attempted to reset the Config modified time on an uninitialized instance",
      "Attempted to set Vexl Config on an uninitialized instance",
      "Attempted to set auth strategy on an uninitialized instance",
      "Attempted to set streaming concurrency check on an uninitialized instance",
      "Attempted to update uninitialized Config",
      "Attempted to write uninitialized Config to file",
      "Failed to write config to file: ",
      "JSON parse error when loading from ",
      "The marketplace id ",
  };
  return textsBeginningWith(log, kStoreTexts);
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDirectory = pattern;
  }

  void TearDown() override {
    Config::shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }

  std::string pathOf(const std::string& name) const { return (mDirectory / name).string(); }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A store loaded from a settings file with the given text.
  std::string loadSettings(const std::string& json, const std::string& name = "settings.json") {
    const std::string path = pathOf(name);
    writeFile(path, json);
    Config::initialize();
    EXPECT_TRUE(Config::loadFromFile(path)) << json;
    return path;
  }

  std::filesystem::path mDirectory;
};

}  // namespace test
}  // namespace plenkor
