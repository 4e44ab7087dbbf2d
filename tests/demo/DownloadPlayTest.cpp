// The demo host downloads as a person runs it:
// `plenkor-play --settings S --downloads DIR --download coid://X`, the
// settings pointing the library service at the loopback fake.
#include "support/MediaTool.h"
#include "support/ScriptedServiceFake.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class DownloadPlayTest : public TestServiceFixture {
 protected:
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
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(
      settings, withoutFreeSpaceFloor(
                    R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                    R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
                    R"("nevrinV2": {"nevrinV2TargetValuePrefix": "test.V2."},)"
                    R"("nevrinV3": {"nevrinV3TargetValuePrefix": "test.V3."},)"
                    R"("endpoints": {"MKT-US": {"nevrinV2": ")" +
                    library.endpoint() + R"(", "nevrinV3": ")" + library.endpoint() + R"("}}}})")));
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
  const std::string settings = mMedia.path("settings.json");
  ASSERT_TRUE(writeFileBytes(
      settings,
      withoutFreeSpaceFloor(R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
                            R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
                            R"("nevrinV2": {"nevrinV2TargetValuePrefix": "test.V2."},)"
                            R"("endpoints": {"MKT-US": {"nevrinV2": ")" +
                            library.endpoint() + R"("}}}})")));
  const ProgramResult run = runProgramMergingErrors(
      {"timeout", "-k", "5", "120", PLENKOR_PLAY_PROGRAM, "--device", "null", "--settings",
       settings, "--storage", mMedia.path("storage"), "--downloads", mMedia.path("downloads"),
       "--download", "coid://Missing50"});
  // Its only download failed.
  EXPECT_EQ(run.exitStatus, 2) << run.output;
  EXPECT_NE(run.output.find("downloadCompleted coid://Missing50"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
