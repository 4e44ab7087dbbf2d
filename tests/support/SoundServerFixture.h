// A test that plays into a private sound server: the server is started
// before each test and goes with it. Where the server is not installed the
// test is skipped with the script that installs it named.
#pragma once

#include "support/MediaTool.h"
#include "support/SoundServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plenkor {
namespace test {

class SoundServerFixture : public ::testing::Test {
 protected:
  explicit SoundServerFixture(const std::string& folderName) : mMedia(folderName) {}

  void SetUp() override {
    if (!onPath("pulseaudio") || !onPath("pactl"))
      GTEST_SKIP() << "scripts/install-deps installs the sound server";
    server.emplace(mMedia.folder() / "server");
    ASSERT_TRUE(server->start()) << server->log();
  }

  MediaFolder mMedia;
  std::optional<SoundServer> server;
};

}  // namespace test
}  // namespace plenkor
