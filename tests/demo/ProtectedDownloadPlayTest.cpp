// The demo host downloads a protected catalogue track and plays it offline
// as a person runs it: `plenkor-play --settings S --storage DIR --downloads D
// --download zeln://X`, the settings pointing the locator and licence
// service at the loopback fake; a run killed mid-transfer and run again;
// then `plenkor-play --downloads D zeln://X` with no service reachable.
#include "drm/ProtectedPlaybackHost.h"
#include "engine/EngineTestSupport.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "support/FakeLocator.h"
#include "support/GroupDownloadTrack.h"
#include "support/MediaTool.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr char kProtectedDownloadId[] = "B0DEMOGROUP";

class ProtectedDownloadPlayTest : public TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    mLocator = std::make_unique<FakeLocator>(
        service(), std::string("demo-download-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(writeProtectedZelnCertificate(mCertificate));
    ASSERT_TRUE(writeFileBytes(mSettings, protectedZelnSettings(*mLocator, mCertificate)));
    ASSERT_TRUE(writeFileBytes(mOfflineSettings, unreachableServiceSettings(mCertificate)));
  }

  // The customer's tiers as an earlier session of the host left them in its
  // storage: the content group's tier held.
  void holdTheGroupsTier() {
    // The customer and device that plenkor-play names.
    PlayerConfig config = protectedPlayerConfig(mMedia.folder(), protectedZelnSettings(*mLocator, mCertificate));
    config.vexlConfig.customerId = "plenkor-play-customer";
    config.vexlConfig.deviceTypeId = "plenkor-play";
    config.vexlConfig.deviceId = "plenkor-play-device";
    auto host = std::make_shared<PlaybackOutcomeHost>();
    std::shared_ptr<Player> player = PlayerFactory::create(
        host, host, std::make_shared<SilentMetricsListener>(), std::make_shared<SilentAuthenticationListener>(),
        std::make_shared<SilentConcurrencyListener>());
    const EngineError init = player->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;
    player->setCustomerBenefits(0, 0, 1);
    player->shutdown(false);
  }

  std::vector<std::string> downloadCommand() const {
    return {PLENKOR_PLAY_PROGRAM, "--device",    "null",    "--settings", mSettings, "--storage",
            mStorage,             "--downloads", mDownloads, "--download", std::string("zeln://") + kProtectedDownloadId};
  }
  static std::vector<std::string> bounded(std::vector<std::string> command) {
    // The timeout only guards against a hung program.
    command.insert(command.begin(), {"timeout", "-k", "5", "120"});
    return command;
  }

  size_t licenceRequests() const {
    rapidjson::Document requests;
    requests.Parse(service().fetch("/_locator/" + mLocator->tag() + "/licenses").c_str());
    return requests.IsArray() ? requests.Size() : 0;
  }

  // The stored fragment files of the track by their index.
  std::map<uint32_t, std::string> storedFragments() const {
    std::map<uint32_t, std::string> found;
    const std::string prefix = std::string(kProtectedDownloadId) + ".";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mDownloads)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.rfind(prefix, 0) != 0) continue;
      const std::string index = name.substr(name.rfind('.') + 1);
      if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
      found[uint32_t(std::stoul(index))] = readFileBytes(entry.path().string());
    }
    return found;
  }

  // Plays the stored track with no service reachable and the media refusing
  // whoever asks; what was heard is the clear source, sample for sample.
  void expectOfflinePlayback(const GroupDownloadTrack& track) {
    ServedFiles(service()).add(track.media.streamName, track.media.streamPath, withSteps({"403"}));
    const size_t licencesBefore = licenceRequests();
    const std::string wav = mMedia.path("offline.wav");
    const ProgramResult run = runProgram(bounded({PLENKOR_PLAY_PROGRAM, "--device", "wav:" + wav, "--settings",
                                                  mOfflineSettings, "--storage", mStorage, "--downloads", mDownloads,
                                                  std::string("zeln://") + kProtectedDownloadId}));
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_TRUE(ServedFiles(service()).ranges(track.media.streamName).empty());
    EXPECT_EQ(licenceRequests(), licencesBefore);
    EXPECT_TRUE(soundsLikeClearRendition(wav, track.clearSamples, 1e-6f));
  }

  std::unique_ptr<FakeLocator> mLocator;
  MediaFolder mMedia{"plenkor-play-protected-download"};
  const std::string mCertificate = mMedia.path("device.cert");
  const std::string mSettings = mMedia.path("settings.json");
  const std::string mOfflineSettings = mMedia.path("offline.json");
  const std::string mStorage = mMedia.path("storage");
  const std::string mDownloads = mMedia.path("downloads");
};

TEST_F(ProtectedDownloadPlayTest, PlenkorPlayDownloadsTheTrackWithOnePersistentLicence) {
  const GroupDownloadTrack track =
      makeGroupDownloadTrack(service(), *mLocator, mMedia, "demo-group-download", kProtectedDownloadId, 4);
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());

  const ProgramResult run = runProgram(bounded(downloadCommand()));
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("downloadCompleted zeln://") + kProtectedDownloadId), std::string::npos)
      << run.output;
  EXPECT_EQ(licenceRequests(), 1u);
  const std::vector<std::string> transfer{"bytes=0-" + std::to_string(track.media.streamBytes.size() - 1)};
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName), transfer);

  // Started again with the service reachable, the host finds the persistent
  // licence: nothing is refreshed, and the track plays from the store.
  const ProgramResult play =
      runProgram(bounded({PLENKOR_PLAY_PROGRAM, "--device", "null", "--settings", mSettings, "--storage", mStorage,
                          "--downloads", mDownloads, std::string("zeln://") + kProtectedDownloadId}));
  ASSERT_EQ(play.exitStatus, 0) << play.output;
  EXPECT_NE(play.output.find("finishedPlayback("), std::string::npos) << play.output;
  EXPECT_EQ(licenceRequests(), 1u);
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName), transfer);
}

TEST_F(ProtectedDownloadPlayTest, AKilledDownloadStartsOverCompletesAndPlaysOffline) {
  // About 10 KB a second: the transfer lasts long enough to be cut.
  const GroupDownloadTrack track = makeGroupDownloadTrack(service(), *mLocator, mMedia, "demo-group-killed",
                                                          kProtectedDownloadId, 4, "?rate=10000");
  ASSERT_TRUE(track.made);
  ASSERT_GT(track.media.streamBytes.size(), 30000u);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());

  {
    SCOPED_TRACE("the first run, killed once its transfer runs");
    const std::vector<std::string> command = downloadCommand();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
      }
      std::vector<char*> argv;
      for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // A separate process: the test can only look at what the service saw.
    bool transferring = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!transferring && std::chrono::steady_clock::now() < deadline) {
      transferring = !ServedFiles(service()).ranges(track.media.streamName).empty();
      if (!transferring) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(transferring) << "the transfer never started";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
  }
  {
    SCOPED_TRACE("the second run");
    const ProgramResult run = runProgram(bounded(downloadCommand()));
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("downloadCompleted zeln://") + kProtectedDownloadId), std::string::npos)
        << run.output;
  }

  // The killed transfer left nothing to continue from: the second run asked
  // for the whole media again.
  const std::string whole = "bytes=0-" + std::to_string(track.media.streamBytes.size() - 1);
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName), (std::vector<std::string>{whole, whole}));

  // Every fragment stored as the packaged media has it.
  std::shared_ptr<DASHManifest> manifest;
  DASHParser::parseOnDemandManifest(
      track.mpd, TrackURI(std::string("zeln://") + kProtectedDownloadId),
      [&manifest](std::shared_ptr<TrackManifest> parsed) { manifest = std::dynamic_pointer_cast<DASHManifest>(parsed); },
      [](const Error& error) { ADD_FAILURE() << "the MPD did not parse: " << error; }, std::nullopt);
  ASSERT_TRUE(manifest);
  const std::map<uint32_t, std::string> stored = storedFragments();
  const std::vector<FragmentLocator> fragments = manifest->getFragments(0);
  ASSERT_FALSE(fragments.empty());
  ASSERT_EQ(stored.size(), fragments.size());
  for (const FragmentLocator& fragment : fragments) {
    const auto found = stored.find(fragment.index);
    ASSERT_NE(found, stored.end()) << "fragment " << fragment.index << " is not stored";
    EXPECT_TRUE(found->second == track.media.streamBytes.substr(fragment.rangeStart,
                                                                fragment.rangeEnd - fragment.rangeStart + 1))
        << "fragment " << fragment.index << " differs from the packaged media";
  }

  expectOfflinePlayback(track);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
