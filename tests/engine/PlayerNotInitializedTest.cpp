// What every Player operation answers without an initialised engine: before
// init and after shutdown, each gives its fixed answer, and the operations
// that need the pipeline tell the playback listener on the calling thread.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include "core/Dispatcher.h"
#include "platform/audio/AudioResult.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// An absent value renders as "empty", so it cannot be taken for a present zero, which renders as
// "0".
std::string text(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "empty";
}

// Joins the error code and the number of entries: code 1 with no entries gives "1/0", which the
// play, enqueue and prebuffer rows expect.
std::string text(const TrackListResult& result) {
  return std::to_string(result.error.code) + "/" + std::to_string(result.entries.size());
}

// One row of the table run by expectEveryCase. Answers are held as strings so that operations with
// different result types fit in one list.
struct Case {
  // Used only as the trace label that names the row when a check fails.
  const char* operation;
  // Runs the operation and renders its answer ("" for none).
  std::function<std::string(Player&)> run;
  // Compared character by character, so it must follow the format of the row's renderer: a bool is
  // "1" or "0", never "true".
  std::string answer;
  bool reports;
};

// An operation without a result renders as "".
std::function<std::string(Player&)> noAnswer(std::function<void(Player&)> run) {
  // Captures run by value because the returned wrapper is called long after noAnswer's parameter
  // is gone.
  return [run](Player& p) {
    run(p);
    return std::string();
  };
}

// Relies on default stream formatting: a bool prints as 1 or 0, and a floating-point zero as plain
// "0". The getQualitySetting row casts its enum to int before it comes here.
template <typename T>
std::string number(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Rows run in this order on one Player, and several setters stand before their getters on purpose
// of the check: after setProgressInterval(500), getProgressInterval must still answer 0, so a
// setter that took effect without an engine would show. The [=] lambdas copy entry and tracks,
// which are gone once this function returns.
std::vector<Case> cases() {
  // Built with 5, while expectEveryCase demands a report with sequenceId 0: a report carrying 5
  // would fail the skipToTrack and seek rows.
  const SequenceEntry entry(5, "file:///music/a.flac");
  const std::vector<std::string> tracks = {"file:///music/a.flac"};
  // clang-format off
  return {
      {"play", [=](Player& p) { return text(p.play(tracks)); }, "1/0", true},
      {"enqueue", [=](Player& p) { return text(p.enqueue(entry, tracks)); }, "1/0", true},
      {"prebuffer", [](Player& p) { return text(p.prebuffer({})); }, "1/0", true},
      {"skipToTrack", noAnswer([=](Player& p) { p.skipToTrack(entry); }), "", true},
      {"seek", noAnswer([=](Player& p) { p.seek(entry, 1000); }), "", true},
      {"setPaused", [](Player& p) { return number(p.setPaused(true).code); }, "1", false},
      {"getVolume", [](Player& p) { return number(p.getVolume()); }, "0", true},
      {"setVolume", noAnswer([](Player& p) { p.setVolume(0.5); }), "", true},
      {"getPlaybackPosition", [](Player& p) { return number(p.getPlaybackPosition()); }, "0", true},
      {"isPaused", [](Player& p) { return number(p.isPaused()); }, "1", true},
      {"getRangeFlag", [](Player& p) { return number(p.getRangeFlag()); }, "0", true},
      {"setRangeFlag", noAnswer([](Player& p) { p.setRangeFlag(true); }), "", true},
      {"getCurrentTrackBitrate", [](Player& p) { return number(p.getCurrentTrackBitrate()); }, "0",
       true},
      {"getVersion", [](Player& p) { return p.getVersion(); }, "3.2.1.136", false},
      {"getDuration", [](Player& p) { return number(p.getDuration()); }, "0", true},
      {"reset", noAnswer([](Player& p) { p.reset(); }), "", true},
      {"getCurrentLivePosition", [](Player& p) { return text(p.getCurrentLivePosition()); },
       "empty", true},
      {"getCurrentLiveStreamInfo", [](Player& p) { return text(p.getCurrentLiveStreamInfo()); },
       "empty", true},
      {"setQualitySetting",
       noAnswer([](Player& p) { p.setQualitySetting(QualitySetting::kFixedBitrate); }), "", true},
      {"getQualitySetting",
       [](Player& p) { return number(static_cast<int>(p.getQualitySetting())); }, "0", true},
      {"setProgressInterval", noAnswer([](Player& p) { p.setProgressInterval(500); }), "", true},
      {"terminateRemoteStreamAndPlay",
       noAnswer([](Player& p) { p.terminateRemoteStreamAndPlay("kitchen"); }), "", false},
      {"getProgressInterval", [](Player& p) { return number(p.getProgressInterval()); }, "0", true},
      {"setNetworkStallTimeout", noAnswer([](Player& p) { p.setNetworkStallTimeout(30000); }), "",
       true},
      {"isMuted", [](Player& p) { return number(p.isMuted()); }, "0", true},
      {"setMuted", noAnswer([](Player& p) { p.setMuted(true); }), "", true},
      {"setStreamOnWifiOnly", noAnswer([](Player& p) { p.setStreamOnWifiOnly(true); }), "", true},
      {"isStreamOnWifiOnly", [](Player& p) { return number(p.isStreamOnWifiOnly()); }, "0", false},
      {"setOfflineMode", noAnswer([](Player& p) { p.setOfflineMode(true); }), "", true},
      {"isOfflineMode", [](Player& p) { return number(p.isOfflineMode()); }, "0", false},
      {"getEqualizerSettings",
       [](Player& p) { return std::string(p.getEqualizerSettings() ? "set" : "empty"); }, "empty",
       false},
      {"setEqualizerSettings",
       noAnswer([](Player& p) { p.setEqualizerSettings({EqualizerBandGain{300, 1}}); }), "", true},
      {"setLoudnessNormalization", noAnswer([](Player& p) { p.setLoudnessNormalization(true); }),
       "", true},
      {"isLoudnessNormalizationEnabled",
       [](Player& p) { return number(p.isLoudnessNormalizationEnabled()); }, "0", true},
      {"getBassGain", [](Player& p) { return std::string(p.getBassGain() ? "set" : "empty"); },
       "empty", false},
      {"setBassGain", noAnswer([](Player& p) { p.setBassGain(2500); }), "", true},
      {"getTrebleGain", [](Player& p) { return std::string(p.getTrebleGain() ? "set" : "empty"); },
       "empty", false},
      {"setTrebleGain", noAnswer([](Player& p) { p.setTrebleGain(-2500); }), "", true},
      {"getDeviceCapability",
       [](Player& p) { return number(p.getDeviceCapability() == DeviceCapability{}); }, "1", false},
      {"getAudioAttributes",
       [](Player& p) { return number(p.getAudioAttributes() == AudioAttributes{}); }, "1", false},
  };
  // clang-format on
}

// Each test that calls expectEveryCase first brings mPlayer into one state without a usable
// engine, so the same table holds for all of those states.
class PlayerNotInitializedTest : public EngineFixture {
 protected:
  // Runs every case and checks its answer and its report.
  void expectEveryCase() {
    // The rows share mPlayer and its listener, so whatever one row leaves behind is seen by the
    // next.
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.operation);
      // Failures pile up in the listener from row to row, so each row counts from the size just
      // before its own call.
      const size_t before = mPlaybackListener->failures().size();
      EXPECT_EQ(c.run(*mPlayer), c.answer);
      // Read at once, with no pool drained first: a report merely posted elsewhere might not have
      // arrived, and the count would fall short.
      const auto failures = mPlaybackListener->failures();
      // Stops this function on a wrong count, because back() on an empty list is undefined. The
      // remaining rows are then skipped, but the calling test goes on.
      ASSERT_EQ(failures.size(), before + (c.reports ? 1 : 0));
      // For a silent row, back() would be a failure left by an earlier row, or nothing.
      if (!c.reports) continue;
      // Made before the call returned, on the caller's own thread.
      EXPECT_EQ(failures.back().sequenceId, 0);
      // The same code that play returns: its row expects "1/0", and the last test checks that
      // result against this constant.
      EXPECT_EQ(failures.back().code, EngineError::kEngineNotInitialized);
      // The test's thread belongs to no pool. A report made from a pool task would carry that pool
      // instead.
      EXPECT_EQ(failures.back().pool, Dispatcher::kUntrackedThread);
    }
  }
};

TEST_F(PlayerNotInitializedTest, BeforeInitEveryOperationGivesItsDefault) {
  mPlayer = createPlayer();
  expectEveryCase();
  // The hint answers 1 rather than 0 without an engine. It has no row in the table, so it is
  // checked only in this state.
  EXPECT_EQ(mPlayer->getQueueSizeHint(), 1);
}

TEST_F(PlayerNotInitializedTest, AfterShutdownEveryOperationAnswersAsBeforeInit) {
  mPlayer = createPlayer();
  // A failed init would turn this test into a repeat of the failed-init case, so it must succeed
  // before shutdown is tried.
  ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  mPlayer->shutdown(false);
  // Created after shutdown so that messages logged by init or shutdown do not count in the check
  // below.
  LogCapture log;
  expectEveryCase();
  // Nothing reached a pool: the commands stopped at the initialised test.
  EXPECT_TRUE(log.containing("uninitialized Dispatcher").empty());
}

TEST_F(PlayerNotInitializedTest, AfterAFailedInitEveryOperationAnswersAsBeforeInit) {
  // Set up before init runs, so that init meets the ENODEV result when it makes this call.
  VirtualAudioControl(mAudio).failCall("registerEndpointNotificationCallback",
                                       audio_result::fromErrno(ENODEV));
  mPlayer = createPlayer();
  // Which error init returns does not matter here, only that it did not succeed.
  ASSERT_NE(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  // A pipeline was made, yet no command may act on it: pausing included.
  expectEveryCase();
}

TEST_F(PlayerNotInitializedTest, LogLevelWorksWithoutInit) {
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement, before the
  // loop changes the level.
  LogLevelGuard restore;
  mPlayer = createPlayer();
  // Two different levels, so a getter that returned one fixed value would fail for the other.
  for (PlayerLogLevel level : {PlayerLogLevel::Warning, PlayerLogLevel::Trace}) {
    mPlayer->setLogLevel(level);
    EXPECT_EQ(mPlayer->getLogLevel(), level);
  }
  // Reading and setting the level must not tell the playback listener, unlike the table rows
  // marked as reporting.
  EXPECT_TRUE(mPlaybackListener->failures().empty());
}

TEST_F(PlayerNotInitializedTest, ThrowingListenerInTheReportIsLoggedAndTheCallStillAnswers) {
  mPlayer = createPlayer();
  // Stays set for the whole loop; throwNonStandard then picks the kind of exception for each
  // round.
  mPlaybackListener->throwFrom = {"trackPlaybackFailed"};
  for (const test::ListenerThrow& t :
       test::listenerThrows("PlaybackListener::trackPlaybackFailed")) {
    SCOPED_TRACE(t.line);
    mPlaybackListener->throwNonStandard = t.nonStandard;
    // A new capture for each round, so the single line expected below comes from this round's play
    // alone.
    LogCapture log;
    EXPECT_EQ(mPlayer->play({"file:///a.flac"}).error.code, EngineError::kEngineNotInitialized);
    const auto lines = log.containing("PlaybackListener::trackPlaybackFailed");
    ASSERT_EQ(lines.size(), 1u);
    // The leading "] " requires the expected text to start right after a bracketed part of the
    // message, not just to appear somewhere in it.
    EXPECT_NE(lines[0].message.find("] " + t.line), std::string::npos) << lines[0].message;
  }
}

}  // namespace
}  // namespace plenkor
