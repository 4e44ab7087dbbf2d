// Playing local files through the public Player API on the virtual audio
// device, as a host does, and what its listeners hear.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include "core/Dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

class PlaybackEndToEndTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-e2e");
  }

  void TearDown() override {
    EngineFixture::TearDown();
    mMedia.reset();
  }

  std::string tone(const std::string& name, double seconds) {
    const std::string path = mMedia->makeTone(name, 44100, seconds);
    EXPECT_FALSE(path.empty());
    return test::fileUri(path);
  }

  // Waits for both handler pools to run what is queued.
  void settle() {
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  }

  // Position of the first call starting with the prefix; calls.size() if none.
  static size_t indexOf(const std::vector<std::string>& calls, const std::string& prefix) {
    const auto found = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.rfind(prefix, 0) == 0;
    });
    return static_cast<size_t>(found - calls.begin());
  }

  std::unique_ptr<test::MediaFolder> mMedia;
};

TEST_F(PlaybackEndToEndTest, TwoTracksAreStartedSkippedAndFinishedOnTheCallbackThread) {
  initPlayer();
  mPlayer->setProgressInterval(100);
  const TrackListResult result = mPlayer->play({tone("a.flac", 0.6), tone("b.flac", 0.4)});
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_EQ(result.entries.size(), 2u);
  const std::string a = std::to_string(result.entries[0].sequenceId);
  const std::string b = std::to_string(result.entries[1].sequenceId);

  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + a + ")"));
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + b + ")"));
  settle();

  const auto calls = mPlaybackListener->log.calls();
  const std::string on = " on kApplicationCallbackThread";
  const size_t started = indexOf(calls, "startedPlayback(" + a + ")" + on);
  const size_t attributes = indexOf(calls, "audioAttributesChanged(44100,16,");
  const size_t progress = indexOf(calls, "playbackProgressed(" + a + ",");
  const size_t skipped = indexOf(calls, "skippedToNextTrack(" + b + "," + a + ")" + on);
  const size_t finished = indexOf(calls, "finishedPlayback(" + b + ")" + on);
  ASSERT_LT(started, calls.size());
  ASSERT_LT(attributes, calls.size());
  ASSERT_LT(progress, calls.size());
  ASSERT_LT(skipped, calls.size());
  ASSERT_LT(finished, calls.size());
  EXPECT_LT(started, progress);
  EXPECT_LT(skipped, finished);
  // The change is told when the next track is heard: the first track's
  // progress reports all come before it.
  const size_t lastProgressOfA = [&] {
    size_t last = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind("playbackProgressed(" + a + ",", 0) == 0) last = i;
    }
    return last;
  }();
  EXPECT_LT(lastProgressOfA, skipped);
  EXPECT_NE(calls[progress].find(on), std::string::npos);
  EXPECT_NE(calls[attributes].find(on), std::string::npos);
  // Started once; no failure of any kind.
  EXPECT_EQ(mPlaybackListener->log.starting("startedPlayback").size(), 1u);
  EXPECT_EQ(mPlaybackListener->log.starting("finishedPlayback").size(), 1u);
  EXPECT_TRUE(mPlaybackListener->log.starting("trackInitFailed").empty());
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_TRUE(mPlayer->isPaused());
  // The end of the queue reported no track, so no attributes either.
  EXPECT_EQ(mPlayer->getAudioAttributes().sampleRate, 0);
}

// The attributes say what each file states: its bit rate (MP3, Opus and
// Vorbis state none per stream, only per file) and, as a file has no other
// variants, its own sample rate as the best it offers.
TEST_F(PlaybackEndToEndTest, AttributesReportTheRatesEveryFormatStates) {
  initPlayer();
  const struct {
    const char* name;
    std::vector<std::string> codec;
    int32_t sampleRate;
  } cases[] = {
      {"rate.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100},
      {"rate.opus", {"-c:a", "libopus", "-b:a", "96k"}, 48000},
      {"rate.ogg", {"-c:a", "libvorbis", "-b:a", "112k"}, 44100},
      {"rate.flac", {"-c:a", "flac"}, 44100},
      {"rate.m4a", {"-c:a", "aac", "-b:a", "128k"}, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {
        "-f", "lavfi", "-i",
        "sine=frequency=440:sample_rate=" + std::to_string(c.sampleRate) + ":duration=3"};
    arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
    const std::string path = mMedia->make(c.name, arguments);
    ASSERT_FALSE(path.empty());
    const size_t before = mPlaybackListener->log.starting("audioAttributesChanged").size();
    const TrackListResult result = mPlayer->play({test::fileUri(path)});
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    ASSERT_TRUE(mPlaybackListener->log.waitForCount("audioAttributesChanged", before + 1));
    const AudioAttributes attributes = mPlayer->getAudioAttributes();
    EXPECT_EQ(attributes.sampleRate, c.sampleRate);
    EXPECT_GT(attributes.bitrate, 0);
    EXPECT_EQ(attributes.bestAvailableSampleRate, c.sampleRate);
  }
}

// A new list while a track plays: the host hears the new track start, and
// the old one is never reported as starting again.
TEST_F(PlaybackEndToEndTest, ANewListWhilePlayingStartsTheNewTrack) {
  initPlayer();
  const TrackListResult first = mPlayer->play({tone("long.flac", 6.0)});
  const std::string a = std::to_string(first.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackProgressed(" + a + ","));
  const TrackListResult second = mPlayer->play({tone("short.flac", 0.5)});
  const std::string b = std::to_string(second.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + b + ")"));
  settle();
  EXPECT_EQ(mPlaybackListener->log.starting("startedPlayback(" + a + ")").size(), 1u);
  EXPECT_EQ(mPlaybackListener->log.starting("startedPlayback(" + b + ")").size(), 1u);
  const auto calls = mPlaybackListener->log.calls();
  EXPECT_LT(indexOf(calls, "startedPlayback(" + a + ")"),
            indexOf(calls, "startedPlayback(" + b + ")"));
}

// Good, bad, good: the first track plays to its end and the host hears that
// end; the bad one is reported, never started and never finished; playback
// stops there, as after any failed track, and the host hears why. Every way
// a track fails, on a device in real time and on one that plays as fast as
// frames come (where the first track has been heard whole before the failure
// is known), several times over: the end of the first track was lost when it
// raced the failure.
TEST_F(PlaybackEndToEndTest, AFailingTrackInTheQueueIsReportedAfterTheOneBeforeItEnds) {
  const std::string text = mMedia->path("text.flac");
  ASSERT_TRUE(test::writeFileBytes(text, "This is a text file, not audio.\n"));
  const std::string noise = mMedia->path("noise.m4a");
  std::string bytes(64 * 1024, '\0');
  uint32_t seed = 12345;
  for (char& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  ASSERT_TRUE(test::writeFileBytes(noise, bytes));
  const std::string first = tone("a.flac", 0.5);
  const std::string last = tone("c.flac", 0.3);
  // The same failures streamed: a server that does not have the file, and
  // one that answers an HTML page in its place.
  const std::string page = mMedia->path("page.html");
  ASSERT_TRUE(test::writeFileBytes(page, "<html><body><p>Not found</p></body></html>\n"));
  test::TestService service;
  const test::ServedFiles files(service);
  files.add("gone.m4a", noise, test::withSteps({"404"}));
  test::ServedFileOptions html;
  html.contentType = "text/html";
  files.add("page.m4a", page, html);
  const struct {
    const char* name;
    std::string uri;
  } failures[] = {
      {"missing file", test::fileUri(mMedia->path("missing.flac"))},
      {"text file", test::fileUri(text)},
      {"random bytes", test::fileUri(noise)},
      {"404", service.httpUrl("/gone.m4a")},
      {"HTML page", service.httpUrl("/page.m4a")},
  };
  for (const auto& failure : failures) {
    for (const bool freeRunning : {false, true}) {
      for (int run = 0; run < (freeRunning ? 4 : 1); ++run) {
        SCOPED_TRACE(std::string(failure.name) +
                     (freeRunning ? ", fast device, run " : ", real time, run ") +
                     std::to_string(run));
        VirtualAudioSystem::Options options;
        options.freeRunning = freeRunning;
        mAudio = VirtualAudioSystem::create(options);
        mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
        initPlayer();
        mPlayer->setProgressInterval(100);
        const TrackListResult result = mPlayer->play({first, failure.uri, last});
        ASSERT_EQ(result.entries.size(), 3u);
        const std::string a = std::to_string(result.entries[0].sequenceId);
        const std::string bad = std::to_string(result.entries[1].sequenceId);
        ASSERT_TRUE(mPlaybackListener->log.waitFor("trackInitFailed(" + bad + ","));
        ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackPaused(1)"));
        // The end of the first track is told, as its end or as the move on.
        const auto told = [&] {
          return mPlaybackListener->log.starting("finishedPlayback(" + a + ")").size() +
                 mPlaybackListener->log.starting("skippedToNextTrack(" + bad + "," + a + ")")
                     .size();
        };
        if (told() == 0) {
          ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + a + ")"))
              << "the end of the track before the failed one was never told; heard: "
              << ::testing::PrintToString(mPlaybackListener->log.calls());
        }
        settle();
        EXPECT_EQ(told(), 1u);
        EXPECT_EQ(mPlaybackListener->log.starting("startedPlayback(" + a + ")").size(), 1u);
        EXPECT_TRUE(mPlaybackListener->log.starting("startedPlayback(" + bad + ")").empty());
        EXPECT_TRUE(mPlaybackListener->log.starting("finishedPlayback(" + bad + ")").empty());
        EXPECT_EQ(mPlaybackListener->log.starting("trackInitFailed(").size(), 1u);
        EXPECT_TRUE(mPlayer->isPaused());
        // The first track was heard to its end: its progress reached its last 100 ms.
        int64_t heard = 0;
        for (const std::string& line :
             mPlaybackListener->log.starting("playbackProgressed(" + a + ",")) {
          heard = std::max<int64_t>(heard, std::stoll(line.substr(line.find(',') + 1)));
        }
        EXPECT_GE(heard, 400);
        shutdownEverything();
        EngineFixture::TearDown();
        EngineFixture::SetUp();
      }
    }
  }
}

TEST_F(PlaybackEndToEndTest, PauseAndResumeAreHeard) {
  initPlayer();
  mPlayer->setProgressInterval(50);
  const TrackListResult result = mPlayer->play({tone("long.flac", 3.0)});
  const std::string id = std::to_string(result.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + id + ")"));
  ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackProgressed(" + id + ","));
  EXPECT_FALSE(mPlayer->isPaused());
  EXPECT_GT(mPlayer->getPlaybackPosition(), 0);
  EXPECT_GT(mPlayer->getDuration(), 2900);
  // Starting playback is itself heard as a resume.
  const std::string resumed = "playbackPaused(0) on kApplicationCallbackThread";
  const size_t resumes = mPlaybackListener->log.starting(resumed).size();

  EXPECT_EQ(mPlayer->setPaused(true).code, EngineError::kNoError);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackPaused(1) on kApplicationCallbackThread"));
  EXPECT_TRUE(mPlayer->isPaused());

  EXPECT_EQ(mPlayer->setPaused(false).code, EngineError::kNoError);
  ASSERT_TRUE(mPlaybackListener->log.waitForCount(resumed, resumes + 1));
  EXPECT_FALSE(mPlayer->isPaused());
  EXPECT_TRUE(mPlaybackListener->failures().empty());
}

TEST_F(PlaybackEndToEndTest, ThrowingListenerIsLoggedOnceAndPlaybackGoesOn) {
  initPlayer();
  mPlaybackListener->throwFrom = {"startedPlayback"};
  LogCapture log;
  const TrackListResult result = mPlayer->play({tone("a.flac", 0.3), tone("b.flac", 0.3)});
  const std::string b = std::to_string(result.entries[1].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + b + ")"));
  const auto lines = log.containing("PlaybackListener::startedPlayback");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("] Caught exception: listener failed, message: Caught exception "
                                  "from client callback: PlaybackListener::startedPlayback"),
            std::string::npos);
  EXPECT_TRUE(log.containing("Exception on thread").empty());
}

TEST_F(PlaybackEndToEndTest, SettingsAreAppliedAndToldWithTheirClamps) {
  initPlayer();
  const std::string main = " on kMainThread";
  const struct {
    std::function<void(Player&)> set;
    std::string call;
  } cases[] = {
      {[](Player& p) { p.setBassGain(2500); }, "bassSettingsChanged({2000,-2000,2000},"},
      {[](Player& p) { p.setBassGain(-32768); }, "bassSettingsChanged({-2000,-2000,2000},"},
      {[](Player& p) { p.setTrebleGain(1234); }, "trebleSettingsChanged({1234,-2000,2000},"},
      {[](Player& p) { p.setTrebleGain(32767); }, "trebleSettingsChanged({2000,-2000,2000},"},
      {[](Player& p) {
         p.setEqualizerSettings({{2000, 0}, {-100, 1}});
       },
       "equalizerSettingsChanged([1500 -100 0 0 0],"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    c.set(*mPlayer);
    ASSERT_TRUE(mPlaybackListener->log.waitFor(c.call));
    const auto calls = mPlaybackListener->log.starting(c.call);
    EXPECT_NE(calls.back().find(main), std::string::npos) << calls.back();
  }
  EXPECT_EQ(mPlayer->getBassGain()->gain, -2000);
  EXPECT_EQ(mPlayer->getBassGain()->maxGain, 2000);
  EXPECT_EQ(mPlayer->getTrebleGain()->gain, 2000);
  EXPECT_EQ(mPlayer->getEqualizerSettings()->bands.at(0).gain, 1500);

  // A host that queries on hearing of the change sees the new state.
  Player* player = mPlayer.get();
  std::vector<std::pair<bool, double>> heard;  // only touched on the callback thread
  mPlaybackListener->setOnCall([player, &heard](const std::string& method) {
    if (method == "mutedChanged") heard.emplace_back(player->isMuted(), player->getVolume());
  });
  mPlayer->setVolume(0.0);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("mutedChanged(1) on kApplicationCallbackThread"));
  // The call is logged before the hook runs: let the hook query first.
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  mPlayer->setVolume(0.6);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("mutedChanged(0) on kApplicationCallbackThread"));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  mPlaybackListener->setOnCall(nullptr);
  EXPECT_EQ(heard, (std::vector<std::pair<bool, double>>{{true, 0.0}, {false, 0.6}}));

  mPlayer->setQualitySetting(QualitySetting::kBufferOccupancy);
  mPlayer->setLoudnessNormalization(true);
  mPlayer->setProgressInterval(250);
  mPlayer->setStreamOnWifiOnly(true);
  mPlayer->setOfflineMode(true);
  mPlayer->setRangeFlag(true);
  EXPECT_TRUE(mPlayer->getRangeFlag());
  settle();
  // The play queue's switches come back through its events.
  settle();
  EXPECT_EQ(mPlayer->getQualitySetting(), QualitySetting::kBufferOccupancy);
  EXPECT_TRUE(mPlayer->isLoudnessNormalizationEnabled());
  EXPECT_EQ(mPlayer->getProgressInterval(), 250);
  EXPECT_TRUE(mPlayer->isStreamOnWifiOnly());
  EXPECT_TRUE(mPlayer->isOfflineMode());
  EXPECT_TRUE(mPlaybackListener->failures().empty());
}

TEST_F(PlaybackEndToEndTest, CredentialsAreAskedForByTheAuthenticationMode) {
  const struct {
    int32_t mode;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {"getAccessToken() on kUntrackedThread"}},
      {1, {"getSigningKey() on kUntrackedThread", "getAccessToken() on kUntrackedThread"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    initPlayer([&c](PlayerConfig& config) { config.authStrategy = c.mode; });
    LogCapture log;
    mPlayer->refreshCredentials();
    EXPECT_EQ(mAuthenticationListener->log.calls(), c.calls);
    EXPECT_EQ(log.containing("Refreshing request signing credentials").size(), 1u);
    shutdownEverything();
    mPlayer.reset();
    mAuthenticationListener = std::make_shared<test::RecordingAuthenticationListener>();
  }
}

// The host's listener code runs outside the engine's own locks: a listener
// that blocks holds up only the pool it runs on, and a host that lets go of
// its last Player from inside a listener does not hang the engine.
class ListenerLifetimeTest : public PlaybackEndToEndTest {
 protected:
  void TearDown() override {
    // A listener still blocked would keep its pool from ending; setOnCall
    // waits for a call under way, so the gate opens first.
    release();
    mPlaybackListener->setOnCall({});
    PlaybackEndToEndTest::TearDown();
  }

  // Waits until the condition holds, polling; false after the deadline.
  static bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void release() {
    if (!mReleased) {
      mReleased = true;
      mGate.set_value();
    }
  }

  std::promise<void> mGate;
  bool mReleased = false;
};

// While the host's startedPlayback blocks on the callback thread, a pause
// asked for on the host's thread still stops playback on the main thread.
TEST_F(ListenerLifetimeTest, ABlockedListenerHoldsUpOnlyItsOwnPool) {
  initPlayer();
  std::shared_future<void> gate = mGate.get_future().share();
  std::promise<void> entered;
  auto enteredOnce = std::make_shared<std::once_flag>();
  mPlaybackListener->setOnCall([&, gate, enteredOnce](const std::string& method) {
    if (method != "startedPlayback") return;
    std::call_once(*enteredOnce, [&] { entered.set_value(); });
    gate.wait();
  });
  mPlayer->play({tone("long.flac", 5.0)});
  ASSERT_EQ(entered.get_future().wait_for(test::kPoolTimeout), std::future_status::ready);

  EXPECT_FALSE(mPlayer->isPaused());
  EXPECT_EQ(mPlayer->setPaused(true).code, EngineError::kNoError);
  EXPECT_TRUE(within(test::kPoolTimeout, [&] { return mPlayer->isPaused(); }))
      << "the pause waited for the blocked listener";
  release();
  EXPECT_TRUE(mPlaybackListener->log.waitFor("playbackPaused(1)"));
}

// The host drops its only reference from startedPlayback: the engine is shut
// down on a thread of its own, with an error line, and lets go of the
// listeners; nothing waits for ever.
TEST_F(ListenerLifetimeTest, DroppingTheLastPlayerInsideAListenerShutsItDown) {
  initPlayer();
  LogCapture log;
  // The listener holds the only reference from here on.
  std::mutex heldMutex;
  std::shared_ptr<Player> held = std::move(mPlayer);
  Player* const player = held.get();
  std::promise<void> dropped;
  auto droppedOnce = std::make_shared<std::once_flag>();
  mPlaybackListener->setOnCall([&, droppedOnce](const std::string& method) {
    if (method != "startedPlayback") return;
    std::call_once(*droppedOnce, [&] {
      std::shared_ptr<Player> last;
      {
        std::lock_guard<std::mutex> lock(heldMutex);
        last = std::move(held);
      }
      last.reset();
      dropped.set_value();
    });
  });
  player->play({tone("a.flac", 2.0)});
  ASSERT_EQ(dropped.get_future().wait_for(test::kPoolTimeout), std::future_status::ready);
  // The engine held the listeners until it was gone.
  EXPECT_TRUE(within(test::kPoolTimeout, [&] { return mConcurrencyListener.use_count() == 1; }))
      << "the engine was never deleted";
  EXPECT_EQ(
      log.containing("Player released on the engine's thread kApplicationCallbackThread").size(),
      1u);
}

}  // namespace
}  // namespace plenkor
