// The demo host downloads a protected catalogue track and plays it offline
// as a person runs it: `plenkor-play --settings S --storage DIR --downloads D
// --download zeln://X`, the settings pointing the locator and licence
// service at the loopback fake; a run killed mid-transfer and run again;
// then `plenkor-play --downloads D zeln://X` with no service reachable.
#include "drm/ProtectedPlaybackHost.h"
#include "drm/WidevineStorage.h"
#include "engine/EngineTestSupport.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "platform/drm/ClearKeyFormats.h"
#include "platform/drm/ClearKeyModule.h"
#include "platform/drm/LicenceSeal.h"
#include "storage/DownloadStoreManager.h"
#include "storage/LocalStorage.h"
#include "support/FakeLocator.h"
#include "support/GroupDownloadTrack.h"
#include "support/HealthyRunOutput.h"
#include "support/MediaTool.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ServedFiles.h"
#include "support/SmallVolume.h"
#include "support/TestServiceFixture.h"
#include "support/TestVolume.h"

#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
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
        service(), std::string("demo-download-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(writeProtectedZelnCertificate(mCertificate));
    ASSERT_TRUE(writeFileBytes(
        mSettings, withoutFreeSpaceFloor(protectedZelnSettings(*mLocator, mCertificate))));
    ASSERT_TRUE(writeFileBytes(mOfflineSettings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                                                     unreachableServiceSettings(mCertificate)))));
  }

  // The customer's tiers as an earlier session of the host left them in its
  // storage: the content group's tier held.
  void holdTheGroupsTier() {
    // The customer and device that plenkor-play names.
    // The same settings file as the program's runs.
    PlayerConfig config = protectedPlayerConfig(
        mMedia.folder(), withoutFreeSpaceFloor(protectedZelnSettings(*mLocator, mCertificate)));
    config.vexlConfig.customerId = "plenkor-play-customer";
    config.vexlConfig.deviceTypeId = "plenkor-play";
    config.vexlConfig.deviceId = "plenkor-play-device";
    auto host = std::make_shared<PlaybackOutcomeHost>();
    std::shared_ptr<Player> player =
        PlayerFactory::create(host, host, std::make_shared<SilentMetricsListener>(),
                              std::make_shared<SilentAuthenticationListener>(),
                              std::make_shared<SilentConcurrencyListener>());
    const EngineError init = player->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;
    player->setCustomerBenefits(0, 0, 1);
    player->shutdown(false);
  }

  std::vector<std::string> downloadCommand() const {
    return {PLENKOR_PLAY_PROGRAM,
            "--device",
            "null",
            "--settings",
            mSettings,
            "--storage",
            mStorage,
            "--downloads",
            mDownloads,
            "--download",
            std::string("zeln://") + kProtectedDownloadId};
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
    expectOfflinePlayback(track, mOfflineSettings);
  }
  void expectOfflinePlayback(const GroupDownloadTrack& track, const std::string& settings) {
    ServedFiles(service()).add(track.media.streamName, track.media.streamPath, withSteps({"403"}));
    const size_t licencesBefore = licenceRequests();
    // In real time and as fast as it decodes; a healthy run either way:
    // nothing above info, no event that did not happen.
    for (const char* pace : {"wav:", "wav-fast:"}) {
      SCOPED_TRACE(pace);
      const std::string wav =
          mMedia.path(std::string("offline-") + (pace[3] == '-' ? "fast" : "real") + ".wav");
      const ProgramResult run = runProgramMergingErrors(
          bounded({PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device", pace + wav,
                   "--settings", settings, "--storage", mStorage, "--downloads", mDownloads,
                   std::string("zeln://") + kProtectedDownloadId}));
      ASSERT_EQ(run.exitStatus, 0) << run.output;
      EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
      const std::vector<std::string> problems = unhealthyLines(run.output, RunSource::kLocal);
      EXPECT_TRUE(problems.empty())
          << problems.size() << " problems, the first: " << problems.front() << "\n"
          << run.output;
      EXPECT_TRUE(soundsLikeClearRendition(wav, track.clearSamples, 1e-6f));
    }
    EXPECT_TRUE(ServedFiles(service()).ranges(track.media.streamName).empty());
    EXPECT_EQ(licenceRequests(), licencesBefore);
  }

  static std::shared_ptr<DASHManifest> parsedManifest(const GroupDownloadTrack& track) {
    std::shared_ptr<DASHManifest> manifest;
    DASHParser::parseOnDemandManifest(
        track.mpd, TrackURI(std::string("zeln://") + kProtectedDownloadId),
        [&manifest](std::shared_ptr<TrackManifest> parsed) {
          manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
        },
        [](const Error& error) { ADD_FAILURE() << "the MPD did not parse: " << error; },
        std::nullopt);
    return manifest;
  }

  // Starts `plenkor-play --download` of the id, its output thrown away.
  pid_t startDownload(const std::string& id) const {
    std::vector<std::string> command = downloadCommand();
    command.back() = "zeln://" + id;
    const pid_t child = fork();
    if (child != 0) return child;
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

  // What the download stores hold after the next open.
  struct OpenedStores {
    std::set<std::string> wholeIds;     // tracks with a completed entry
    std::vector<std::string> problems;  // half-stored or damaged tracks
    uint64_t orphanedBytes = 0;         // files that belong to no whole track
  };

  // Opens a copy of the download stores as the next start of the host does
  // (this process has opened none of its folders), then reads what stayed.
  OpenedStores openAndInspect(const std::string& copyName, const DASHManifest& manifest,
                              const std::string& media) const {
    namespace fs = std::filesystem;
    OpenedStores found;
    const fs::path copy = mMedia.path(copyName);
    fs::copy(mDownloads, copy, fs::copy_options::recursive);
    std::make_shared<DownloadStoreManager>(copy / "primary", copy / "quickplay",
                                           std::vector<fs::path>{}, 50)
        ->closeStores();
    for (const char* name : {"primary", "quickplay"}) {
      LocalStorage store(copy / name);
      if (store.open() != Error::kNoError) {
        found.problems.push_back(std::string("the store ") + name + " does not open");
        continue;
      }
      std::string page;
      store.getKeysPage(page, "", 0, -1);
      const std::vector<std::string> keys = LocalStorage::getKeys(page);
      const std::set<std::string> keySet(keys.begin(), keys.end());
      std::set<std::string> whole;  // "<id>.<quality>"
      for (const std::string& key : keys) {
        if (key.rfind("completed.", 0) == 0) whole.insert(key.substr(10));
      }
      const auto ownerIsWhole = [&](const std::string& key) {
        const size_t second = key.find('.', key.find('.') + 1);
        return second != std::string::npos && whole.count(key.substr(0, second)) != 0;
      };
      for (const std::string& key : keys) {
        if (key.rfind("completed.", 0) == 0 || key.rfind("substitute.", 0) == 0 ||
            key == LocalStorage::kVersionKey) {
          continue;
        }
        const std::string id = key.substr(0, key.find('.'));
        const bool kept =
            key == id + ".mpd"
                ? std::any_of(whole.begin(), whole.end(),
                              [&](const std::string& w) { return w.rfind(id + ".", 0) == 0; })
                : ownerIsWhole(key);
        if (!kept) found.problems.push_back("half-stored key " + key);
      }
      for (const std::string& track : whole) {
        found.wholeIds.insert(track.substr(0, track.find('.')));
        if (keySet.count(track + ".initSegment") == 0)
          found.problems.push_back(track + " lacks its init");
        for (const FragmentLocator& fragment : manifest.getFragments(0)) {
          const std::string key = track + "." + std::to_string(fragment.index);
          const std::string bytes = readFileBytes(store.segmentFilePath(key).string());
          if (keySet.count(key) == 0 ||
              bytes !=
                  media.substr(fragment.rangeStart, fragment.rangeEnd - fragment.rangeStart + 1)) {
            found.problems.push_back(key + " is missing or differs");
          }
        }
      }
      for (const auto& entry : fs::recursive_directory_iterator(copy / name)) {
        const std::string file = entry.path().filename().string();
        if (!entry.is_regular_file() || entry.path().parent_path() == copy / name) continue;
        if (keySet.count(file) == 0 || !ownerIsWhole(file)) {
          found.orphanedBytes += entry.file_size();
          found.problems.push_back("orphaned file " + file);
        }
      }
      store.close();
    }
    return found;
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
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-download", kProtectedDownloadId, 4);
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());

  const ProgramResult run = runProgramMergingErrors(bounded(downloadCommand()));
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find(std::string("downloadCompleted zeln://") + kProtectedDownloadId),
            std::string::npos)
      << run.output;
  EXPECT_EQ(licenceRequests(), 1u);
  const std::vector<std::string> transfer{"bytes=0-" +
                                          std::to_string(track.media.streamBytes.size() - 1)};
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName), transfer);

  // Started again with the service reachable, the host finds the persistent
  // licence: nothing is refreshed, and the track plays from the store.
  const ProgramResult play = runProgramMergingErrors(bounded(
      {PLENKOR_PLAY_PROGRAM, "--device", "null", "--settings", mSettings, "--storage", mStorage,
       "--downloads", mDownloads, std::string("zeln://") + kProtectedDownloadId}));
  ASSERT_EQ(play.exitStatus, 0) << play.output;
  EXPECT_NE(play.output.find("finishedPlayback("), std::string::npos) << play.output;
  EXPECT_EQ(licenceRequests(), 1u) << play.output;
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName), transfer);
}

// An AAC download plays offline as quietly as a FLAC one: its stored
// manifest names the quality its fragments were stored under, which the
// offline play looks up without a warning.
TEST_F(ProtectedDownloadPlayTest, AnAacDownloadPlaysOfflineExactWithNothingAboveInfo) {
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-aac", kProtectedDownloadId, 2, "", "aac");
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());
  const ProgramResult run = runProgramMergingErrors(bounded(downloadCommand()));
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  expectOfflinePlayback(track);
}

// The offline settings file of examples/ closes every service: a catalogue
// track an earlier run downloaded plays from the store as quietly and as
// exact as with a service at hand, and one never downloaded cannot play: it
// fails once, at once, as unavailable, after the one request to the closed
// locator.
TEST_F(ProtectedDownloadPlayTest, TheExampleOfflineSettingsPlayAStoredTrackAndFailOneNotStored) {
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-example", kProtectedDownloadId, 2);
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());
  const ProgramResult download = runProgramMergingErrors(bounded(downloadCommand()));
  ASSERT_EQ(download.exitStatus, 0) << download.output;
  const std::string example =
      std::string(PLENKOR_TEST_SERVICE_DIR) + "/../../examples/offline-settings.json";
  expectOfflinePlayback(track, example);

  const ProgramResult missing = runProgramMergingErrors(
      bounded({PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device",
               "wav-fast:" + mMedia.path("missing.wav"), "--settings", example, "--storage",
               mStorage, "--downloads", mDownloads, "zeln://B0NEVERSTORED"}));
  EXPECT_EQ(missing.exitStatus, 2) << missing.output;
  size_t failures = 0;
  std::istringstream lines(missing.output);
  for (std::string line; std::getline(lines, line);) {
    failures +=
        line.rfind("trackInitFailed(", 0) == 0 || line.rfind("trackPlaybackFailed(", 0) == 0;
  }
  EXPECT_EQ(failures, 1u) << missing.output;
  EXPECT_NE(missing.output.find("trackInitFailed(2) track 1/1 B0NEVERSTORED: error 50 scope "),
            std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find("Error Code::kNetworkUnavailable"), std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find("Platform Network Error: ConnectFailed"), std::string::npos)
      << missing.output;
}

// A download refused because its volume has no room for it: less than twice
// the track free beside stores an earlier run made, or no room to make the
// stores at all. The host hears the one failure as storage, and the log
// holds one error record, naming the volume.
TEST_F(ProtectedDownloadPlayTest, ADownloadOnAFullVolumeIsRefusedWithOneRecord) {
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-full", kProtectedDownloadId, 2);
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());
  // No remote configuration is due: its query would go to a closed port.
  ASSERT_TRUE(writeFileBytes(mSettings, withoutFreeSpaceFloor(withoutConfigurationQuery(
                                            protectedZelnSettings(*mLocator, mCertificate)))));
  for (const bool storesMade : {true, false}) {
    SCOPED_TRACE(storesMade ? "stores made by an earlier run" : "no room to make the stores");
    SmallVolume volume(8 << 20);
    if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
    std::vector<std::string> command = downloadCommand();
    const std::string downloads = (volume / "downloads").string();
    *std::find(command.begin(), command.end(), mDownloads) = downloads;
    command.insert(command.begin() + 1, {"--log-level", "info"});
    if (storesMade) {
      // Stores made by an earlier run, and then the volume filled up but for
      // one and a half times the track.
      for (const char* name : {"primary", "quickplay"})
        std::filesystem::create_directories(volume / "downloads" / name);
      std::make_shared<DownloadStoreManager>(volume / "downloads" / "primary",
                                             volume / "downloads" / "quickplay",
                                             std::vector<std::filesystem::path>{}, 50)
          ->closeStores();
      ASSERT_TRUE(volume.fill());
      std::filesystem::resize_file(
          volume / "filler",
          std::filesystem::file_size(volume / "filler") - track.media.streamBytes.size() * 3 / 2);
    } else {
      // The folders are there (the host makes them), the stores are not,
      // and the volume takes no byte more.
      for (const char* name : {"owned", "primary", "quickplay"})
        std::filesystem::create_directories(volume / "downloads" / name);
      ASSERT_TRUE(volume.fill());
    }

    const ProgramResult run = runProgramMergingErrors(bounded(command));
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_NE(run.output.find(std::string("downloadCompleted zeln://") + kProtectedDownloadId +
                              ": error 75"),
              std::string::npos)
        << run.output;
    std::vector<std::string> errors;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("log: ", 0) == 0 && line.find("[error]") != std::string::npos)
        errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find(downloads), std::string::npos) << errors[0];
    // Nothing of the track was kept.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(downloads)) {
      EXPECT_NE(entry.path().filename().string().rfind(kProtectedDownloadId, 0), 0u)
          << entry.path();
    }
  }
}

TEST_F(ProtectedDownloadPlayTest, AKilledDownloadStartsOverCompletesAndPlaysOffline) {
  // About 10 KB a second: the transfer lasts long enough to be cut.
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-killed", kProtectedDownloadId, 4, "?rate=10000");
  ASSERT_TRUE(track.made);
  ASSERT_GT(track.media.streamBytes.size(), 30000u);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());

  {
    SCOPED_TRACE("the first run, killed once its transfer runs");
    const pid_t child = startDownload(kProtectedDownloadId);
    ASSERT_GE(child, 0);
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
    const ProgramResult run = runProgramMergingErrors(bounded(downloadCommand()));
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("downloadCompleted zeln://") + kProtectedDownloadId),
              std::string::npos)
        << run.output;
  }

  // The killed transfer left nothing to continue from: the second run asked
  // for the whole media again.
  const std::string whole = "bytes=0-" + std::to_string(track.media.streamBytes.size() - 1);
  EXPECT_EQ(ServedFiles(service()).ranges(track.media.streamName),
            (std::vector<std::string>{whole, whole}));

  // Every fragment stored as the packaged media has it.
  const std::shared_ptr<DASHManifest> manifest = parsedManifest(track);
  ASSERT_TRUE(manifest);
  const std::map<uint32_t, std::string> stored = storedFragments();
  const FragmentList fragments = manifest->getFragments(0);
  ASSERT_FALSE(fragments.empty());
  ASSERT_EQ(stored.size(), fragments.size());
  for (const FragmentLocator& fragment : fragments) {
    const auto found = stored.find(fragment.index);
    ASSERT_NE(found, stored.end()) << "fragment " << fragment.index << " is not stored";
    EXPECT_TRUE(found->second ==
                track.media.streamBytes.substr(fragment.rangeStart,
                                               fragment.rangeEnd - fragment.rangeStart + 1))
        << "fragment " << fragment.index << " differs from the packaged media";
  }

  expectOfflinePlayback(track);
}

TEST_F(ProtectedDownloadPlayTest,
       DownloadsKilledAtRandomMomentsLoseNothingAndLeaveNothingHalfStored) {
  // About 150 KB a second: each transfer lasts a moment that a kill can cut.
  constexpr int kRate = 150000;
  const GroupDownloadTrack track =
      makeGroupDownloadTrack(service(), *mLocator, mMedia, "demo-group-kills", kProtectedDownloadId,
                             2, "?rate=" + std::to_string(kRate));
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());
  const std::shared_ptr<DASHManifest> manifest = parsedManifest(track);
  ASSERT_TRUE(manifest);
  const auto transferMs = static_cast<int>(track.media.streamBytes.size() * 1000 / kRate);

  std::mt19937 random(67);
  std::set<std::string> stored;  // whole after an earlier round
  // What a copy of the stores holds after the program of `id` has ended.
  const auto inspectAfter = [&](const std::string& id) {
    const OpenedStores after = openAndInspect("after-" + id, *manifest, track.media.streamBytes);
    EXPECT_THAT(after.problems, ::testing::IsEmpty());
    EXPECT_EQ(after.orphanedBytes, 0u);
    for (const std::string& earlier : stored) {
      EXPECT_EQ(after.wholeIds.count(earlier), 1u) << earlier << " was lost";
    }
    stored.insert(after.wholeIds.begin(), after.wholeIds.end());
    // Each start of the host leaves one write-ahead log, not one more.
    size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mDownloads + "/primary")) {
      logs += entry.path().extension() == ".log";
    }
    EXPECT_LE(logs, 2u);
  };

  int killed = 0;
  // Kills that come before the paced transfer can have ended, however fast
  // the machine: the program is surely still running then.
  int surelyRunning = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string id = "B0KILL" + std::to_string(round);
    SCOPED_TRACE(id);
    mLocator->setManifest(id, track.mpd);
    const size_t requestsBefore = ServedFiles(service()).ranges(track.media.streamName).size();
    const pid_t child = startDownload(id);
    ASSERT_GT(child, 0);
    // From the start of the program (the stores opening and cleaning up) to
    // past the end of the transfer.
    const int waitMs = std::uniform_int_distribution<int>(0, 3)(random) == 0
                           ? std::uniform_int_distribution<int>(0, 150)(random)
                           : -1;
    if (waitMs >= 0) {
      surelyRunning += waitMs < transferMs / 2 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (ServedFiles(service()).ranges(track.media.streamName).size() == requestsBefore &&
             std::chrono::steady_clock::now() < deadline &&
             ::waitpid(child, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const int delayMs = std::uniform_int_distribution<int>(0, transferMs + 100)(random);
      surelyRunning += delayMs < transferMs / 2 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    killed += WIFSIGNALED(status) ? 1 : 0;
    inspectAfter(id);
  }
  // How many kills found the program still running depends on the machine's
  // speed; those that came inside the paced transfer always do.
  EXPECT_GE(killed, surelyRunning);
  EXPECT_GT(surelyRunning, 0);

  // Two downloads then run to their end, so that whole downloads are stored
  // however the random moments fell: the kills before them stop no later
  // download, and nothing stored before is lost.
  for (int round = 0; round < 2; ++round) {
    const std::string id = "B0WHOLE" + std::to_string(round);
    SCOPED_TRACE(id);
    mLocator->setManifest(id, track.mpd);
    const pid_t child = startDownload(id);
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(ended, child) << "the download did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    inspectAfter(id);
    EXPECT_EQ(stored.count(id), 1u) << id << " was not stored whole";
  }
  EXPECT_GE(stored.size(), 2u);
}

// The damaged-licence plays are a suite of their own, so that they run
// beside the download suite's long plays rather than after them.
class StoredLicenceDamagePlayTest : public ProtectedDownloadPlayTest {};

// A stored licence the module cannot open, in every form it comes in: a run
// with the service reachable requests it again and plays the download exact
// in that same run; a run with nothing reachable fails the track once, as a
// licence failure, with a log line that names the stored licence.
TEST_F(StoredLicenceDamagePlayTest,
       AnUnusableStoredLicenceIsFetchedInTheSamePlayOrFailsAsALicence) {
  const GroupDownloadTrack track = makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "demo-group-licence", kProtectedDownloadId, 2);
  ASSERT_TRUE(track.made);
  holdTheGroupsTier();
  ASSERT_FALSE(HasFatalFailure());
  const ProgramResult download = runProgramMergingErrors(bounded(downloadCommand()));
  ASSERT_EQ(download.exitStatus, 0) << download.output;
  ASSERT_EQ(licenceRequests(), 1u);

  namespace fs = std::filesystem;
  const fs::path drmFolder = fs::path(mStorage) / "DRM";
  std::string licenceName;
  for (const auto& entry : fs::directory_iterator(drmFolder)) {
    if (entry.path().extension() == ".lic") {
      ASSERT_TRUE(licenceName.empty()) << "more than one stored licence";
      licenceName = entry.path().filename().string();
    }
  }
  ASSERT_FALSE(licenceName.empty()) << "the download stored no licence";
  std::string record;
  std::string certificate;
  WidevineStorage moduleFiles(drmFolder);
  ASSERT_TRUE(moduleFiles.read(licenceName, &record));
  ASSERT_TRUE(moduleFiles.read(cdm::ClearKeyModule::kCertificateName, &certificate));
  const std::optional<std::string> licence =
      cdm::LicenceSeal(
          cdm::LicenceSeal::readMachineIdentity(cdm::ClearKeyModule::Options().machineIdentityPath),
          certificate)
          .unseal(licenceName, record);
  ASSERT_TRUE(licence);
  // The same licence with every key changed: it opens and loads, but no key
  // of it unwraps the track's content key.
  std::optional<cdm::ClearKeyLicence> wrongKeys = cdm::ClearKeyFormats::parseLicence(*licence);
  ASSERT_TRUE(wrongKeys);
  for (auto& entry : wrongKeys->keys) {
    for (char& byte : entry.second) byte = char(byte ^ 0x5a);
  }
  const cdm::LicenceSeal seal(
      cdm::LicenceSeal::readMachineIdentity(cdm::ClearKeyModule::Options().machineIdentityPath),
      certificate);
  // Each play starts from the stores as the download left them.
  const fs::path keptStorage = mMedia.path("kept-storage");
  const fs::path keptDownloads = mMedia.path("kept-downloads");
  fs::copy(mStorage, keptStorage, fs::copy_options::recursive);
  fs::copy(mDownloads, keptDownloads, fs::copy_options::recursive);

  std::string flipped = record;
  flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
  const struct {
    const char* form;
    std::string stored;
    // A record that cannot be read at all (a folder in its place): the
    // track fails once, online too, since nothing can be stored there.
    bool unreadable;
  } forms[] = {
      {"a flipped bit", flipped, false},
      {"cut short", record.substr(0, record.size() - 3), false},
      {"emptied", "", false},
      {"sealed on another device",
       cdm::LicenceSeal("fedcba9876543210fedcba9876543210", certificate)
           .seal(licenceName, *licence)
           .value_or(""),
       false},
      {"stored in the old unsealed form", *licence, false},
      // Sealed as this device seals, but holding no licence, or one whose
      // entitlement key the service has since changed.
      {"sealed garbage", seal.seal(licenceName, "no licence in here").value_or(""), false},
      {"sealed with wrong keys",
       seal.seal(licenceName, cdm::ClearKeyFormats::makeLicence(*wrongKeys)).value_or(""), false},
      {"a folder in its place", "", true},
  };
  for (const bool online : {true, false}) {
    if (!online) {
      // Nothing streams the track instead of the store.
      ServedFiles(service()).add(track.media.streamName, track.media.streamPath,
                                 withSteps({"403"}));
    }
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(form.form) + (online ? ", online" : ", offline"));
      fs::remove_all(mStorage);
      fs::remove_all(mDownloads);
      fs::copy(keptStorage, mStorage, fs::copy_options::recursive);
      fs::copy(keptDownloads, mDownloads, fs::copy_options::recursive);
      if (form.unreadable) {
        fs::remove(drmFolder / licenceName);
        ASSERT_TRUE(fs::create_directory(drmFolder / licenceName));
      } else {
        ASSERT_FALSE(form.stored.empty() && std::string(form.form) != "emptied");
        ASSERT_FALSE(form.stored == record);
        ASSERT_TRUE(moduleFiles.write(licenceName, form.stored));
      }
      const size_t licencesBefore = licenceRequests();
      const std::string wav = mMedia.path("licence.wav");
      fs::remove(wav);
      const ProgramResult run = runProgramMergingErrors(
          bounded({PLENKOR_PLAY_PROGRAM, "--log-level", "info", "--device", "wav-fast:" + wav,
                   "--settings", online ? mSettings : mOfflineSettings, "--storage", mStorage,
                   "--downloads", mDownloads, std::string("zeln://") + kProtectedDownloadId}));
      // The hang guard did not end it.
      ASSERT_NE(run.exitStatus, 124) << run.output;
      if (form.unreadable) {
        EXPECT_NE(run.exitStatus, 0) << run.output;
        EXPECT_EQ(run.output.find("finishedPlayback("), std::string::npos) << run.output;
        size_t failures = 0;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
          failures +=
              line.rfind("trackInitFailed(", 0) == 0 || line.rfind("trackPlaybackFailed(", 0) == 0;
        }
        EXPECT_EQ(failures, 1u) << run.output;
        EXPECT_EQ(run.output.find("Exception on thread"), std::string::npos) << run.output;
        EXPECT_EQ(licenceRequests(), licencesBefore);
        fs::remove(drmFolder / licenceName);
        continue;
      }
      if (online) {
        ASSERT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
        EXPECT_EQ(licenceRequests(), licencesBefore + 1) << run.output;
        EXPECT_TRUE(soundsLikeClearRendition(wav, track.clearSamples, 1e-6f)) << run.output;
        // The licence fetched again is stored in place of the unusable one.
        std::string stored;
        bool storedAgain = false;
        for (const auto& entry : fs::directory_iterator(drmFolder)) {
          const std::string name = entry.path().filename().string();
          if (entry.path().extension() == ".lic" && moduleFiles.read(name, &stored))
            storedAgain = storedAgain || stored != form.stored;
        }
        EXPECT_TRUE(storedAgain);
      } else {
        EXPECT_NE(run.exitStatus, 0) << run.output;
        EXPECT_EQ(run.output.find("finishedPlayback("), std::string::npos) << run.output;
        // One failure, a licence failure, and the log says which licence.
        std::vector<std::string> failures;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
          if (line.find("Failed(") != std::string::npos) failures.push_back(line);
        }
        ASSERT_EQ(failures.size(), 1u) << run.output;
        EXPECT_NE(failures[0].find("error " +
                                   std::to_string(EngineError::kDRMLicenseAcquisitionFailed) + " "),
                  std::string::npos)
            << failures[0];
        const std::string licenceId = licenceName.substr(0, licenceName.size() - 4);
        EXPECT_NE(
            run.output.find("The stored licence " + licenceId + " of group " + kGroupDownloadTier +
                            " could not be opened, and requesting it again failed"),
            std::string::npos)
            << run.output;
        EXPECT_EQ(licenceRequests(), licencesBefore);
        // Nothing answers there: the licence is asked for once, not again
        // after a back-off.
        EXPECT_EQ(run.output.find("Retrying cdm license request"), std::string::npos) << run.output;
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
