// A whole download as a host makes it: the player hands out the download
// coordinator, whose owned-content download asks the loopback library
// service for its URL and file name, fetches the file and renames it.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/QuietDownloadListener.h"
#include "support/ScriptedServiceFake.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using ::testing::ElementsAre;

// The download listener's completions, with a wait for them.
class PlayerDownloadListener : public test::QuietDownloadListener {
 public:
  // Each completion is flattened to "id,code,text", with "-" standing in for an absent text, so an
  // entry has a second comma even when no file name came. The lock is needed because the test
  // thread reads the same list while it waits.
  void downloadCompleted(const std::string& id, const EngineError& error,
                         const std::optional<std::string>& text) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCompletions.push_back(id + "," + std::to_string(error.code) + "," + text.value_or("-"));
    mChanged.notify_all();
  }

  // The condition is checked before sleeping, so completions that came before the call count too.
  // False means the pool timeout ran out first. More completions than asked for also satisfy the
  // wait, which is why the tests compare the whole list afterwards.
  bool waitForCompletions(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout,
                             [&] { return mCompletions.size() >= count; });
  }
  // Returns a copy made under the lock, so a caller can go through it while further completions
  // are still being appended.
  std::vector<std::string> completions() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompletions;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mCompletions;
};

class DownloadThroughPlayerTest : public test::LoopbackEngineFixture {
 protected:
  DownloadThroughPlayerTest() : LoopbackEngineFixture({}) {}

  void SetUp() override {
    LoopbackEngineFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // next line would go on to use a service that may not have been started.
    if (HasFatalFailure()) return;
    mLibrary = std::make_unique<test::ScriptedServiceFake>(*mService, "nevrin", "library",
                                                           "player-download");
  }

  // A player whose library service is the fake, no request retried, and its
  // download coordinator on two folders of the test's own.
  std::shared_ptr<DownloadCoordinator> startCoordinator(
      const std::shared_ptr<PlayerDownloadListener>& listener) {
    // The settings are written to the path the configuration already names, replacing whatever the
    // file held. The endpoints are keyed by the configuration's own marketplace, so the two must
    // stay the same, and both service versions lead to the one fake.
    initPlayer([this](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}, "download": {"maxTimeMS": 0}}},)"
          << R"("nevrinV2": {"nevrinV2TargetValuePrefix": "test.V2."},)"
          << R"("nevrinV3": {"nevrinV3TargetValuePrefix": "test.V3."},)"
          << R"("endpoints": {")" << config.vexlConfig.marketplaceId << R"(": {"nevrinV2": ")"
          << mLibrary->endpoint() << R"(", "nevrinV3": ")" << mLibrary->endpoint() << R"("}}}})";
    });
    DownloadCoordinatorConfig config;
    config.downloadStoragePath = (mDirectory / "owned").string();
    config.primaryDownloadStoragePath = (mDirectory / "primary").string();
    // Only the primary folder is made here, not the owned one in which the first test looks for
    // its finished file.
    std::filesystem::create_directories(mDirectory / "primary");
    config.concurrentDownloadLimit = 1;
    config.storageFlag = true;
    return mPlayer->createDownloadCoordinator(config, listener);
  }

  // Held by pointer because it can only be made once the base SetUp has run. As a member of the
  // derived class it is destroyed before the members of the fixture it was built on.
  std::unique_ptr<test::ScriptedServiceFake> mLibrary;
};

TEST_F(DownloadThroughPlayerTest, OwnedTrackIsDownloadedIntoItsNamedFile) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated. Varied content
  // also makes a lost, doubled or misplaced block show up in the comparison, which a file of one
  // repeated byte would hide.
  std::mt19937 random(50);
  std::string source(250000, '\0');
  for (char& byte : source) byte = static_cast<char>(random());
  ASSERT_TRUE(test::writeFileBytes((mDirectory / "source.bin").string(), source));
  test::ServedFiles files(*mService);
  files.add("player50.bin", mDirectory / "source.bin");
  // The file's URL is itself a value inside this query, so it has to be encoded or its own
  // separators would break the query up. The name is sent as "Owned%2050.m4a" and is expected back
  // with a real space, as "Owned 50.m4a".
  mLibrary->control("value?id=Owned50&url=" + test::percentEncode(files.httpUrl("player50.bin")) +
                    "&fileName=Owned%2050.m4a");

  auto listener = std::make_shared<PlayerDownloadListener>();
  std::shared_ptr<DownloadCoordinator> coordinator = startCoordinator(listener);
  ASSERT_TRUE(coordinator);

  coordinator->downloadTracks(
      {DownloadRequest{"coid://Owned50", 0, DownloadReason::UserInitiated}});
  ASSERT_TRUE(listener->waitForCompletions(1));
  EXPECT_THAT(
      listener->completions(),
      ElementsAre("coid://Owned50," + std::to_string(EngineError::kNoError) + ",Owned 50.m4a"));
  // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both 250000-byte
  // strings on a mismatch.
  EXPECT_TRUE(test::readFileBytes((mDirectory / "owned" / "Owned 50.m4a").string()) == source);
  // Nothing may be left under the bare id: the finished file exists under its given name alone.
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "owned" / "Owned50"));
  // The single empty entry means one request for the file, made without a range.
  EXPECT_THAT(files.ranges("player50.bin"), ElementsAre(""));
  coordinator.reset();
}

// A media server that does not have the file, or says it cannot serve now:
// the host is told which, not that the network is down or the engine broke.
TEST_F(DownloadThroughPlayerTest, AFailedDownloadNamesWhatTheServerSaid) {
  ASSERT_TRUE(test::writeFileBytes((mDirectory / "source.bin").string(), std::string(5000, 'x')));
  test::ServedFiles files(*mService);
  const struct {
    const char* id;
    const char* status;
    int32_t code;
  } cases[] = {
      {"Gone404", "404", EngineError::kContentNotValid},  // the public code of content not found
      {"Busy503", "503", EngineError::kServiceUnavailable},
  };
  std::vector<DownloadRequest> requests;
  std::vector<std::string> expected;
  for (const auto& each : cases) {
    const std::string name = std::string(each.id) + ".bin";
    files.add(name, mDirectory / "source.bin", test::withSteps({each.status}));
    mLibrary->control(std::string("value?id=") + each.id + "&url=" +
                      test::percentEncode(files.httpUrl(name)) + "&fileName=" + each.id + ".m4a");
    requests.push_back(
        DownloadRequest{std::string("coid://") + each.id, 0, DownloadReason::UserInitiated});
    expected.push_back(std::string("coid://") + each.id + "," + std::to_string(each.code));
  }
  auto listener = std::make_shared<PlayerDownloadListener>();
  std::shared_ptr<DownloadCoordinator> coordinator = startCoordinator(listener);
  ASSERT_TRUE(coordinator);

  coordinator->downloadTracks(requests);
  ASSERT_TRUE(listener->waitForCompletions(std::size(cases)));
  // Each completion's id and code; the file name does not matter here.
  std::vector<std::string> completions;
  // Cutting at the last comma drops only the text, since neither "-" nor the names used here
  // contain a comma.
  for (const std::string& completion : listener->completions()) {
    completions.push_back(completion.substr(0, completion.rfind(',')));
  }
  // Both lists are sorted because the order in which the two downloads end is not part of what is
  // tested.
  std::sort(completions.begin(), completions.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(completions, expected);
  coordinator.reset();
}

}  // namespace
}  // namespace plenkor
