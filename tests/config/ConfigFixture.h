// A settings store for one test: a fresh temporary folder for its settings
// file, and the process-wide store shut down again afterwards.
#pragma once

#include "support/LogCapture.h"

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

// The texts (without "[file:line] ") of the settings store's own records.
inline std::vector<std::string> configMessages(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const CapturedRecord& record : log.containing("[Config.cpp:")) {
    texts.push_back(record.message.substr(record.message.find("] ") + 2));
  }
  return texts;
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-config-XXXXXX").string();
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
