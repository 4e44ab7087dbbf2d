// A settings store for one test, loaded from JSON texts through a settings
// file in a temporary folder; shut down (and the folder removed) when the
// guard goes.
#pragma once

#include "config/Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace plenkor {
namespace test {

class ScopedSettings {
 public:
  ScopedSettings() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mDirectory = pattern;
    EXPECT_FALSE(mDirectory.empty()) << "no temporary folder";
    Config::initialize();
  }

  // The store loaded from the text straight away.
  explicit ScopedSettings(const std::string& json) : ScopedSettings() { load(json); }

  ~ScopedSettings() {
    Config::shutdown();
    std::error_code ignored;
    if (!mDirectory.empty()) std::filesystem::remove_all(mDirectory, ignored);
  }

  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  // Replaces the settings with the text, as the engine's init loads its
  // settings file (which publishes "Config.ConfigModified").
  void load(const std::string& json) {
    const std::string path = (mDirectory / "settings.json").string();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << json;
    }
    EXPECT_TRUE(Config::loadFromFile(path)) << json;
  }

 private:
  std::filesystem::path mDirectory;
};

}  // namespace test
}  // namespace plenkor
