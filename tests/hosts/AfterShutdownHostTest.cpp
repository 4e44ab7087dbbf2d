// A host built from the public headers alone, linked against the shared
// library: it makes a player, initialises it offline on the null device,
// makes a download coordinator, shuts the player down and then calls every
// Player and DownloadCoordinator operation. Each must answer what the headers
// promise for a player that is not initialised, throw nothing, and answer on
// the calling thread: the engine's threads are gone, so a call that waited
// for one of them would never be answered. The time of each call is only
// measured and printed; the deadline below turns a hang into a failure.
#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/PlaybackListenerBase.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Only a guard against a call that waits for something: the old fault waited
// 30 s. The figure the host expects (10 ms) is measured and printed instead,
// so a loaded machine cannot fail the row.
constexpr std::chrono::seconds kHangLimit(5);

// One failure as the playback listener got it. The thread is kept beside the code so that the test
// can tell a report made inside the call from one delivered by another thread.
struct Report {
  int32_t sequenceId;
  int32_t code;
  std::thread::id thread;
};

// Both failure callbacks end in record, so a row marked as reporting passes whichever of the two
// the player uses. What counts is that exactly one report comes for the call, with the right code
// and thread.
class Playback : public plenkor::PlaybackListenerBase {
 public:
  void trackPlaybackFailed(int32_t sequenceId, const plenkor::EngineError& error) override {
    record(sequenceId, error);
  }
  void trackInitFailed(int32_t sequenceId, const plenkor::EngineError& error) override {
    record(sequenceId, error);
  }
  // Returns a copy made under the lock, so the caller can count or walk the reports without
  // holding the mutex while a callback adds more.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReports;
  }

 private:
  void record(int32_t sequenceId, const plenkor::EngineError& error) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The id is taken inside the callback, so it names the thread that delivered the report, not
    // the one that reads it later.
    mReports.push_back({sequenceId, error.code, std::this_thread::get_id()});
  }
  std::mutex mMutex;
  std::vector<Report> mReports;
};

struct LogLine {
  plenkor::PlayerLogLevel level;
  std::string text;
  std::thread::id thread;
};

// Gathers the lines the player hands to its log listener. The coordinator rows use the number of
// lines as their report count: it must stay the same across a call.
class Logging : public plenkor::LoggingListener {
 public:
  void logMessage(std::int64_t, plenkor::PlayerLogLevel level, const std::string&,
                  const std::string& line) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back({level, line, std::this_thread::get_id()});
  }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

 private:
  std::mutex mMutex;
  std::vector<LogLine> mLines;
};

// The factory takes a metrics listener, but no expectation here looks at metrics, so the callbacks
// drop what they get.
class Metrics : public plenkor::MetricsListener {
 public:
  void streamingInitiated(int32_t, const plenkor::MTSAttributes&) override {}
  void trackStreamed(int32_t, const plenkor::MTSAttributes&) override {}
  void localPlaybackFinished(int32_t, const plenkor::MTSAttributes&) override {}
  void trackPlayedLocally(int32_t, const plenkor::MTSAttributes&) override {}
  void streamingInitFailed(int32_t, const plenkor::MTSAttributes&) override {}
  void playbackTerminated(int32_t, const plenkor::MTSAttributes&) override {}
  void streamingRequiredRebuffering(int32_t, float, const plenkor::MTSAttributes&) override {}
};

class Authentication : public plenkor::AuthenticationListener {
 public:
  std::string getAccessToken() override { return std::string(); }
  std::string getSigningKey() override { return std::string(); }
};

// Fills the factory's last argument. Nothing is streamed here, so neither callback has anything to
// record.
class Concurrency : public plenkor::ConcurrencyListener {
 public:
  void inactivityThresholdReceived(int64_t) override {}
  void maximumConcurrencyReached(int32_t,
                                 const std::vector<plenkor::StreamingStatusResponse>&) override {}
};

// Counts every call; after shutdown none may come.
class Downloads : public plenkor::DownloadCoordinatorListener {
 public:
  void downloadCompleted(const std::string&, const plenkor::EngineError&,
                         const std::optional<std::string>&) override {
    count();
  }
  void downloadProgressUpdated(const std::string&, float) override { count(); }
  void downloadRemoved(const std::string&, const plenkor::EngineError&) override { count(); }
  void downloadPaused(const std::string&, const plenkor::EngineError&) override { count(); }
  void downloadResumed(const std::string&, const plenkor::EngineError&) override { count(); }
  void downloadsStalled(bool, const plenkor::EngineError&) override { count(); }
  void configUpdated(const plenkor::EngineError&) override { count(); }
  void mergeProgressUpdated(const std::string&, float) override { count(); }
  void mergeCompleted(const std::string&, const plenkor::EngineError&) override { count(); }
  void redownloadRequired(const std::string&, const plenkor::EngineError&) override { count(); }
  // Read under the mutex that count takes, since a callback may come on another thread. The test
  // compares this number with the one it read right after shutdown, so callbacks from before that
  // point do no harm.
  int calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }

 private:
  void count() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCalls;
  }
  std::mutex mMutex;
  int mCalls = 0;
};

// Turns an answer into the text a row expects. Without boolalpha a bool prints as 1 or 0, which is
// why isPaused is compared with "1" and isMuted with "0"; a floating zero prints as plain "0" too.
template <typename T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Chosen over the template for an optional int64_t, because a plain function wins when both fit
// equally well. The template could not take it anyway: std::optional has no stream operator. An
// optional holding 0 gives "0", which keeps it apart from "empty".
std::string text(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "empty";
}

// Joins the error code and the number of entries, so one comparison checks both. A refused play
// with no entries gives the code followed by "/0"; the same code with one entry would give "/1"
// and fail the row.
std::string text(const plenkor::TrackListResult& result) {
  return std::to_string(result.error.code) + "/" + std::to_string(result.entries.size());
}

// Tells just whether there is a value, for optionals whose contents have no stream operator or do
// not matter to the row.
template <typename T>
std::string presence(const std::optional<T>& value) {
  return value ? "set" : "empty";
}

// Lets an operation that returns nothing share the table with those that answer: the wrapper runs
// it and gives an empty string, which the row expects. Such a row then checks the exception, the
// time and the report count. Callers must name Target, as in noAnswer<P>, because it cannot be
// deduced from a lambda.
template <typename Target>
std::function<std::string(Target&)> noAnswer(std::function<void(Target&)> run) {
  // Captures run by value, since the returned function is called long after this parameter is
  // gone.
  return [run](Target& target) {
    run(target);
    return std::string();
  };
}

// One row of a table, for a Player or a DownloadCoordinator. expectCase runs it and compares the
// text from run with answer, character for character.
template <typename Target>
struct Case {
  const char* operation;
  std::function<std::string(Target&)> run;
  std::string answer;
  // Player operations marked "Reports": the not-initialised report on the
  // calling thread. The coordinator calls no listener after shutdown.
  bool reports;
};

// The rows run from top to bottom on one player, and the order carries meaning. Getters such as
// isStreamOnWifiOnly, isOfflineMode, getQualitySetting and getProgressInterval stand after their
// setters and still expect "0", which shows that the setters changed nothing. The version and the
// queue size hint were read from the player before shutdown and must come back the same.
std::vector<Case<plenkor::Player>> playerCases(const std::string& version, int32_t queueSizeHint) {
  using P = plenkor::Player;
  // The rows that use entry, tracks or notInitialized capture them by copy, because the table is
  // returned and run after these locals have ended.
  const plenkor::SequenceEntry entry(5, "file:///music/a.flac");
  const std::vector<std::string> tracks = {"file:///music/a.flac"};
  const std::string notInitialized = std::to_string(plenkor::EngineError::kEngineNotInitialized);
  // clang-format off
  return {
      {"play", [=](P& p) { return text(p.play(tracks)); }, notInitialized + "/0", true},
      {"enqueue", [=](P& p) { return text(p.enqueue(entry, tracks)); }, notInitialized + "/0", true},
      {"prebuffer", [=](P& p) { return text(p.prebuffer(tracks)); }, notInitialized + "/0", true},
      {"skipToTrack", noAnswer<P>([=](P& p) { p.skipToTrack(entry); }), "", true},
      {"seek", noAnswer<P>([=](P& p) { p.seek(entry, 1000); }), "", true},
      {"setPaused", [](P& p) { return text(p.setPaused(true).code); }, notInitialized, false},
      {"getVolume", [](P& p) { return text(p.getVolume()); }, "0", true},
      {"setVolume", noAnswer<P>([](P& p) { p.setVolume(0.5); }), "", true},
      // The setting init read, kept.
      {"getQueueSizeHint", [](P& p) { return text(p.getQueueSizeHint()); }, text(queueSizeHint), false},
      {"getPlaybackPosition", [](P& p) { return text(p.getPlaybackPosition()); }, "0", true},
      {"isPaused", [](P& p) { return text(p.isPaused()); }, "1", true},
      {"getRangeFlag", [](P& p) { return text(p.getRangeFlag()); }, "0", true},
      {"setRangeFlag", noAnswer<P>([](P& p) { p.setRangeFlag(true); }), "", true},
      {"getCurrentTrackBitrate", [](P& p) { return text(p.getCurrentTrackBitrate()); }, "0", true},
      {"getVersion", [](P& p) { return p.getVersion(); }, version, false},
      {"getDuration", [](P& p) { return text(p.getDuration()); }, "0", true},
      {"reset", noAnswer<P>([](P& p) { p.reset(); }), "", true},
      {"getCurrentLivePosition", [](P& p) { return text(p.getCurrentLivePosition()); }, "empty", true},
      {"getCurrentLiveStreamInfo", [](P& p) { return text(p.getCurrentLiveStreamInfo()); }, "empty", true},
      {"setLogLevel", noAnswer<P>([](P& p) { p.setLogLevel(plenkor::PlayerLogLevel::Warning); }), "", false},
      {"getLogLevel", [](P& p) { return text(static_cast<int>(p.getLogLevel())); },
       text(static_cast<int>(plenkor::PlayerLogLevel::Warning)), false},
      {"setQualitySetting", noAnswer<P>([](P& p) { p.setQualitySetting(plenkor::QualitySetting::kFixedBitrate); }), "", true},
      {"getQualitySetting", [](P& p) { return text(static_cast<int>(p.getQualitySetting())); }, "0", true},
      {"refreshCredentials", noAnswer<P>([](P& p) { p.refreshCredentials(); }), "", false},
      {"clearCredentials", noAnswer<P>([](P& p) { p.clearCredentials(); }), "", false},
      {"setProgressInterval", noAnswer<P>([](P& p) { p.setProgressInterval(500); }), "", true},
      {"terminateRemoteStreamAndPlay", noAnswer<P>([](P& p) { p.terminateRemoteStreamAndPlay("kitchen"); }), "", false},
      {"getProgressInterval", [](P& p) { return text(p.getProgressInterval()); }, "0", true},
      {"setNetworkStallTimeout", noAnswer<P>([](P& p) { p.setNetworkStallTimeout(30000); }), "", true},
      {"isMuted", [](P& p) { return text(p.isMuted()); }, "0", true},
      {"setMuted", noAnswer<P>([](P& p) { p.setMuted(true); }), "", true},
      {"setStreamOnWifiOnly", noAnswer<P>([](P& p) { p.setStreamOnWifiOnly(true); }), "", true},
      {"isStreamOnWifiOnly", [](P& p) { return text(p.isStreamOnWifiOnly()); }, "0", false},
      {"setOfflineMode", noAnswer<P>([](P& p) { p.setOfflineMode(true); }), "", true},
      {"isOfflineMode", [](P& p) { return text(p.isOfflineMode()); }, "0", false},
      {"getEqualizerSettings", [](P& p) { return presence(p.getEqualizerSettings()); }, "empty", false},
      {"setEqualizerSettings", noAnswer<P>([](P& p) { p.setEqualizerSettings({plenkor::EqualizerBandGain{300, 1}}); }), "", true},
      {"setLoudnessNormalization", noAnswer<P>([](P& p) { p.setLoudnessNormalization(true); }), "", true},
      {"isLoudnessNormalizationEnabled", [](P& p) { return text(p.isLoudnessNormalizationEnabled()); }, "0", true},
      {"getBassGain", [](P& p) { return presence(p.getBassGain()); }, "empty", false},
      {"setBassGain", noAnswer<P>([](P& p) { p.setBassGain(2500); }), "", true},
      {"getTrebleGain", [](P& p) { return presence(p.getTrebleGain()); }, "empty", false},
      {"setTrebleGain", noAnswer<P>([](P& p) { p.setTrebleGain(-2500); }), "", true},
      {"getDeviceCapability", [](P& p) { return text(p.getDeviceCapability() == plenkor::DeviceCapability{}); }, "1", false},
      {"getAudioAttributes", [](P& p) { return text(p.getAudioAttributes() == plenkor::AudioAttributes{}); }, "1", false},
      {"setCustomerBenefits", noAnswer<P>([](P& p) { p.setCustomerBenefits(1, 2, 3); }), "", false},
      {"createDownloadCoordinator", [](P& p) {
         // An empty pointer is the expected answer, as a coordinator can't be had from a player
         // that is shut down. The listener made here belongs to this call alone, so it does not
         // disturb the count kept by the test's own listener.
         return std::string(p.createDownloadCoordinator({}, std::make_shared<Downloads>()) ? "made" : "empty"); },
       "empty", false},
  };
  // clang-format on
}

// The rows take config and folder by copy, so the table does not depend on the arguments living
// on. No row reports. setDownloadOnWifiOnly(false) stands before isDownloadOnWifiOnly, which still
// expects "1": the value true, set before shutdown, must survive the later attempt to change it.
std::vector<Case<plenkor::DownloadCoordinator>> coordinatorCases(
    const plenkor::DownloadCoordinatorConfig& config, const std::string& folder) {
  using C = plenkor::DownloadCoordinator;
  const std::vector<std::string> ids = {"zeln://Seed1"};
  // clang-format off
  return {
      {"downloadTracks", noAnswer<C>([](C& c) { c.downloadTracks({{"zeln://New1"}}); }), "", false},
      {"setBackgroundMode", noAnswer<C>([](C& c) { c.setBackgroundMode(true); }), "", false},
      {"cancelDownloads", noAnswer<C>([=](C& c) { c.cancelDownloads(ids); }), "", false},
      {"removeDownload", noAnswer<C>([](C& c) { c.removeDownload("zeln://Seed1", plenkor::DownloadReason::UserInitiated); }), "", false},
      {"pauseDownload", noAnswer<C>([=](C& c) { c.pauseDownload(ids); }), "", false},
      {"resumeDownload", noAnswer<C>([](C& c) { c.resumeDownload("zeln://Seed1"); }), "", false},
      {"getTracks", [](C& c) { return text(c.getTracks(false, 0).size()); }, "0", false},
      {"getTracks quickplay", [](C& c) { return text(c.getTracks(true, 0).size()); }, "0", false},
      {"isAvailableOffline", [](C& c) { return presence(c.isAvailableOffline("zeln://Seed1")); }, "empty", false},
      {"queryOfflineLicenses", [](C& c) { return text(c.queryOfflineLicenses()); }, "0", false},
      {"setDownloadOnWifiOnly", noAnswer<C>([](C& c) { c.setDownloadOnWifiOnly(false); }), "", false},
      // The last setting the coordinator took before shutdown.
      {"isDownloadOnWifiOnly", [](C& c) { return text(c.isDownloadOnWifiOnly()); }, "1", false},
      {"getStorageInfo", [](C& c) { return text(c.getStorageInfo().size()); }, "0", false},
      {"getDownloadFolderInfo", [](C& c) { return text(c.getDownloadFolderInfo().size()); }, "0", false},
      {"updateConfig", noAnswer<C>([=](C& c) { c.updateConfig(config); }), "", false},
      {"mergeDownloadLocation", noAnswer<C>([=](C& c) { c.mergeDownloadLocation(folder); }), "", false},
      // Does nothing, before shutdown as after.
      {"clearCache", noAnswer<C>([](C& c) { c.clearCache(); }), "", false},
      {"getQuickplaySize", [](C& c) { return text(c.getQuickplaySize()); }, "0", false},
      {"getSize", [](C& c) { return text(c.getSize()); }, "0", false},
      {"onDeviceAuthorized", noAnswer<C>([](C& c) { c.onDeviceAuthorized(); }), "", false},
      {"perfTest", noAnswer<C>([=](C& c) { c.perfTest(folder, "after shutdown"); }), "", false},
      {"removeAllDownloads", noAnswer<C>([](C& c) { c.removeAllDownloads(std::nullopt); }), "", false},
  };
  // clang-format on
}

// How long one row took, by the steady clock, so that a change of the system time during a run
// cannot distort it.
struct Timing {
  std::string operation;
  std::chrono::steady_clock::duration took;
};

// Gives the test a folder of its own, with settings and storage inside, and removes it afterwards.
// expectCase adds a timing for each row it runs, and printTimings sums them up at the end.
class AfterShutdownHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep runs that go on at the same time out of each
    // other's folders.
    mFolder = fs::temp_directory_path() /
              ("plenkor-after-shutdown-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be used again, so a folder left by an earlier run may still be there. It is
    // cleared before the new one is made.
    fs::remove_all(mFolder);
    fs::create_directories(mFolder / "storage");
    fs::create_directories(mFolder / "primary");
    // The offline settings the examples give: every service a closed local
    // port, no remote configuration due.
    std::ifstream source(PLENKOR_OFFLINE_SETTINGS, std::ios::binary);
    // A fatal failure here leaves SetUp at once, and the test body is then skipped, so no player
    // starts without its settings. TearDown still runs and removes the folder.
    ASSERT_TRUE(source.good()) << PLENKOR_OFFLINE_SETTINGS;
    // The output stream is a temporary: it closes at the end of this statement, so the copy is
    // written out before init opens it.
    std::ofstream(mFolder / "settings.json", std::ios::binary)
        << std::string(std::istreambuf_iterator<char>(source), {});
    // Nothing is played: the null device needs no sound server.
    ::setenv("PLENKOR_AUDIO_DEVICE", "null", 1);
  }
  // Runs after the test body has let go of the player and the coordinator, so their files are no
  // longer in use by them. The error_code form does not throw, and a folder that cannot be removed
  // does not fail the test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  // Builds a fresh config from mFolder, so SetUp must have run first. Both paths lie below the
  // test folder and vanish with it.
  plenkor::PlayerConfig playerConfig() const {
    plenkor::PlayerConfig config;
    config.configFilePath = (mFolder / "settings.json").string();
    config.storageFolder = (mFolder / "storage").string();
    config.vexlConfig.deviceTypeId = "after-shutdown-host";
    config.vexlConfig.deviceId = "after-shutdown-host-1";
    config.vexlConfig.appVersion = "1.0.0";
    config.vexlConfig.customerId = "after-shutdown-customer";
    config.vexlConfig.marketplaceId = "MKT-US";
    config.vexlConfig.musicTerritory = "US";
    config.streamingConcurrencyCheck = true;
    return config;
  }

  // Called twice with the same result: once to make the coordinator and once for the updateConfig
  // row, which thus asks for the settings already in place. SetUp creates the "primary" folder but
  // not "owned".
  plenkor::DownloadCoordinatorConfig coordinatorConfig() const {
    plenkor::DownloadCoordinatorConfig config;
    config.downloadStoragePath = (mFolder / "owned").string();
    config.primaryDownloadStoragePath = (mFolder / "primary").string();
    config.concurrentDownloadLimit = 2;
    config.alternateConcurrentDownloadLimit = 1;
    config.maximumStorageSizeMB = 100;
    return config;
  }

  // Runs one case on this thread: its answer, that it throws nothing, that
  // it ends before the hang limit, and what it reported on this thread.
  template <typename Target>
  void expectCase(const Case<Target>& c, Target& target, const std::function<size_t()>& reported) {
    // The expectations below are the same for each row, so this adds the operation's name to a
    // failure message.
    SCOPED_TRACE(c.operation);
    // The caller decides what is counted: failure reports for the player, log lines for the
    // coordinator. Taking the count before the call lets earlier rows leave reports behind without
    // upsetting this one.
    const size_t before = reported();
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    // If the call throws, answer stays empty. A row without an answer would still pass the text
    // comparison, so the exception has to be caught as a failure of its own here.
    EXPECT_NO_THROW(answer = c.run(target));
    const auto took = std::chrono::steady_clock::now() - start;
    mTimings.push_back({c.operation, took});
    EXPECT_EQ(answer, c.answer);
    EXPECT_LT(took, kHangLimit);
    // The report, when there is one, was made before the call returned.
    EXPECT_EQ(reported(), before + (c.reports ? 1 : 0));
  }

  // Prints the slowest call and also records it as a property in the test report. With no timings,
  // max_element gives end and the method returns before using it. The cast to microseconds cuts
  // off the fraction, so 1.9 us is shown as 1.
  void printTimings(const char* what) const {
    auto slowest =
        std::max_element(mTimings.begin(), mTimings.end(),
                         [](const Timing& a, const Timing& b) { return a.took < b.took; });
    if (slowest == mTimings.end()) return;
    using std::chrono::microseconds;
    std::printf(
        "%s: %zu calls, slowest %s in %lld us\n", what, mTimings.size(), slowest->operation.c_str(),
        static_cast<long long>(std::chrono::duration_cast<microseconds>(slowest->took).count()));
    ::testing::Test::RecordProperty(
        "slowest_us",
        static_cast<int>(std::chrono::duration_cast<microseconds>(slowest->took).count()));
  }

  fs::path mFolder;
  // Filled by both tables in the order they run, so the summary covers the player's and the
  // coordinator's calls together.
  std::vector<Timing> mTimings;
};

// Builds up real state first, notes what must survive, shuts down, and then runs the two tables on
// this thread. What was noted before shutdown becomes the expected answer afterwards.
TEST_F(AfterShutdownHostTest, EveryOperationAnswersOnTheCallingThreadWithoutThrowing) {
  auto playback = std::make_shared<Playback>();
  auto logging = std::make_shared<Logging>();
  std::shared_ptr<plenkor::Player> player = plenkor::PlayerFactory::create(
      playback, logging, std::make_shared<Metrics>(), std::make_shared<Authentication>(),
      std::make_shared<Concurrency>());
  const std::string version = player->getVersion();
  EXPECT_FALSE(version.empty());
  const plenkor::ClientInfo client{"after-shutdown-host 1.0.0", "Linux", "after shutdown host",
                                   "desktop"};
  // Must succeed for the test to mean anything: without it the rows would describe a player that
  // was never initialised rather than one that was shut down.
  ASSERT_EQ(player->init(playerConfig(), client, 0).code, plenkor::EngineError::kNoError);
  auto downloads = std::make_shared<Downloads>();
  // Has to happen while the player is initialised. The same call after shutdown is one of the rows
  // and must give an empty pointer.
  std::shared_ptr<plenkor::DownloadCoordinator> coordinator =
      player->createDownloadCoordinator(coordinatorConfig(), downloads);
  ASSERT_NE(coordinator, nullptr);
  // Set to true so that the later row, which tries false, can show whether a setter still has an
  // effect after shutdown.
  coordinator->setDownloadOnWifiOnly(true);
  const int32_t queueSizeHint = player->getQueueSizeHint();
  player->setLogLevel(plenkor::PlayerLogLevel::Warning);
  player->shutdown(false);
  // Both baselines are taken once shutdown has returned. Lines and download callbacks up to here
  // may be any number; what is judged later is the growth from here on.
  const size_t linesAtShutdown = logging->lines().size();
  const int downloadCallsAtShutdown = downloads->calls();

  const std::thread::id self = std::this_thread::get_id();
  for (const auto& c : playerCases(version, queueSizeHint)) {
    expectCase<plenkor::Player>(c, *player, [&] { return playback->reports().size(); });
  }
  // Walks the whole list from the player's creation, so a failure reported during init or shutdown
  // would have to pass these checks too. The sequence id must be 0 even for the skipToTrack, seek
  // and enqueue rows, whose entry was built with 5.
  for (const Report& report : playback->reports()) {
    EXPECT_EQ(report.sequenceId, 0);
    EXPECT_EQ(report.code, plenkor::EngineError::kEngineNotInitialized);
    EXPECT_EQ(report.thread, self);
  }

  // The commands log that they did not run; none reaches a listener.
  const auto linesSinceShutdown = [&] { return logging->lines().size() - linesAtShutdown; };
  const plenkor::DownloadCoordinatorConfig config = coordinatorConfig();
  for (const auto& c : coordinatorCases(config, (mFolder / "primary").string())) {
    expectCase<plenkor::DownloadCoordinator>(c, *coordinator, linesSinceShutdown);
  }
  // No listener call after shutdown, and nothing was posted that could make
  // one later.
  EXPECT_EQ(downloads->calls(), downloadCallsAtShutdown);
  printTimings("after shutdown");

  // Letting go of both after shutdown ends nothing twice.
  coordinator.reset();
  // The player goes after the coordinator it made. The listeners are still held by the test at
  // this point, so a late callback would find them alive.
  player.reset();
}

}  // namespace
