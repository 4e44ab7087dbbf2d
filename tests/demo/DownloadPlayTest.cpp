// The demo host downloads as a person runs it:
// `plenkor-play --settings S --downloads DIR --download coid://X`, the
// settings pointing the library service at the loopback fake.
#include "support/MediaTool.h"
#include "support/ScriptedServiceFake.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class DownloadPlayTest : public TestServiceFixture {
 protected:
  // Settings that send the library service's requests to the fake.
  std::string librarySettings(const ScriptedServiceFake& library) {
    const std::string settings = mMedia.path("settings.json");
    EXPECT_TRUE(writeFileBytes(
        settings,
        withoutFreeSpaceFloor(R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                              R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
                              R"("nevrinV2": {"nevrinV2TargetValuePrefix": "test.V2."},)"
                              R"("nevrinV3": {"nevrinV3TargetValuePrefix": "test.V3."},)"
                              R"("endpoints": {"MKT-US": {"nevrinV2": ")" +
                              library.endpoint() + R"(", "nevrinV3": ")" + library.endpoint() +
                              R"("}}}})")));
    return settings;
  }

  MediaFolder mMedia{"plenkor-play-download"};
};

TEST_F(DownloadPlayTest, PlenkorPlayDownloadsAnOwnedTrackIntoItsNamedFile) {
  std::mt19937 random(50);
  std::string source(120000, '\0');
  for (char& byte : source) byte = static_cast<char>(random());
  ASSERT_TRUE(writeFileBytes(mMedia.path("source.bin"), source));
  ServedFiles files(service());
  files.add("demo50.bin", mMedia.path("source.bin"));
  const ScriptedServiceFake library(service(), "nevrin", "library", "demo-download");
  library.control("value?id=Demo50&url=" + percentEncode(files.httpUrl("demo50.bin")) +
                  "&fileName=Demo%2050.m4a");
  const std::string settings = librarySettings(library);
  const std::string downloads = mMedia.path("downloads");

  // The second run downloads the track already stored there: it ends with
  // that copy, and no working file stays beside it.
  for (const char* run : {"first", "again"}) {
    SCOPED_TRACE(run);
    const ProgramResult result = runProgramMergingErrors(
        {"timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--device", "null", "--settings",
         settings, "--storage", mMedia.path("storage"), "--downloads", downloads, "--download",
         "coid://Demo50"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("downloadCompleted coid://Demo50"), std::string::npos)
        << result.output;
    const std::filesystem::path owned = std::filesystem::path(downloads) / "owned";
    EXPECT_TRUE(readFileBytes((owned / "Demo 50.m4a").string()) == source);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(owned))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Demo 50.m4a"});
  }
}

TEST_F(DownloadPlayTest, PlenkorPlayReportsAFailedDownloadInItsStatus) {
  const ScriptedServiceFake library(service(), "nevrin", "library", "demo-download-fail");
  library.push("getDownloadUrls", 200, R"({"trackDownloadUrlList":[]})");
  const ProgramResult run = runProgramMergingErrors(
      {"timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--device", "null", "--settings",
       librarySettings(library), "--storage", mMedia.path("storage"), "--downloads",
       mMedia.path("downloads"), "--download", "coid://Missing50"});
  // Its only download failed.
  EXPECT_EQ(run.exitStatus, 2) << run.output;
  EXPECT_NE(run.output.find("downloadCompleted coid://Missing50"), std::string::npos) << run.output;
}

// A file name the service gives is shown, not obeyed: its line break,
// carriage return and escape sequence reach the console as escapes, in the
// download's events and in the records alike, and the line stays one line.
TEST_F(DownloadPlayTest, PlenkorPlayShowsAServiceGivenFileNameWithItsControlsEscaped) {
  ASSERT_TRUE(writeFileBytes(mMedia.path("source.bin"), std::string(20000, 'x')));
  ServedFiles files(service());
  files.add("demo51.bin", mMedia.path("source.bin"));
  const ScriptedServiceFake library(service(), "nevrin", "library", "demo-download-controls");
  library.control("value?id=Demo51&url=" + percentEncode(files.httpUrl("demo51.bin")) +
                  "&fileName=" + percentEncode("ctl\n\r\x1b[31mred.m4a"));
  const ProgramResult run = runProgramMergingErrors(
      {"timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--device", "null", "--log-level",
       "debug", "--settings", librarySettings(library), "--storage", mMedia.path("storage"),
       "--downloads", mMedia.path("downloads"), "--download", "coid://Demo51"});
  // The name is no plain file name, so the engine does not store the file
  // under it; what matters here is how the console shows it.
  EXPECT_NE(run.output.find("downloadCompleted coid://Demo51"), std::string::npos) << run.output;
  // The name reached the console, escaped.
  EXPECT_NE(run.output.find("ctl\\n\\r\\x1b[31mred.m4a"), std::string::npos) << run.output;
  const auto raw = std::find_if(run.output.begin(), run.output.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n') || byte == 0x7F;
  });
  EXPECT_EQ(raw, run.output.end())
      << "raw control byte at " << (raw - run.output.begin()) << " in:\n"
      << run.output;
  // No line begins where the name's line break was.
  EXPECT_EQ(run.output.find("\nred.m4a"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
