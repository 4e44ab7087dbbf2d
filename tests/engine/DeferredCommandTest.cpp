// Commands given while the customer's home data is missing: they answer at
// once, are kept on the main thread and run (or fail) when the customer-home
// synchronisation ends.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"

#include "audio/AudioPipeline.h"
#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackURI.h"
#include "engine/DeferredCommands.h"
#include "engine/EnginePipeline.h"
#include "engine/PlaybackEngine.h"
#include "services/CustomerSubscription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// The "AudioPipeline.Play" events: the pipeline publishes one as it starts a
// list, with the request time and the list's first track.
class PlayEvents {
 public:
  PlayEvents() {
    mConnection = Broker::subscribe(
        EventNames::kAudioPipelinePlay,
        [this](const AnyArgs& values) {
          std::lock_guard<std::mutex> lock(mMutex);
          mEvents.push_back(AudioPipelinePlayEvent::read(values));
        },
        Dispatcher::kApplicationCallbackThread);
  }
  std::vector<std::tuple<SteadyTime, int32_t>> events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }
  std::vector<int32_t> ids() const {
    std::vector<int32_t> ids;
    for (const auto& event : events()) ids.push_back(std::get<1>(event));
    return ids;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::tuple<SteadyTime, int32_t>> mEvents;
  std::shared_ptr<Connection> mConnection;
};

class DeferredCommandTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-deferred");
    mTrackA = test::fileUri(mMedia->makeTone("a.flac", 44100, 0.3));
    mTrackB = test::fileUri(mMedia->makeTone("b.flac", 44100, 0.3));
    ASSERT_NE(mTrackA, test::fileUri(""));
    // The customer is not known yet: the host's configuration has no id.
    initPlayer([](PlayerConfig& config) {
      config.vexlConfig.customerId.clear();
      config.authStrategy = 0;
    });
    mPlays = std::make_unique<PlayEvents>();
  }

  void TearDown() override {
    mPlays.reset();
    EngineFixture::TearDown();
    mMedia.reset();
  }

  // The customer's home arrives in the settings (as the account service's
  // answer puts it there); the next home sync finds it and tells the engine.
  static void deliverCustomerHome() {
    ServiceEndpoints endpoints = Config::getEndpoints();
    endpoints.customerId = "customer-1";
    Config::setVexlConfig(endpoints);
    announceCustomerHome();
  }
  static void announceCustomerHome() {
    CustomerSubscription::syncCustomerHome();
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  }

  void settle() {
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  }

  static std::vector<int32_t> idsOf(const TrackListResult& result) {
    std::vector<int32_t> ids;
    for (const SequenceEntry& entry : result.entries) ids.push_back(entry.sequenceId);
    return ids;
  }

  std::unique_ptr<test::MediaFolder> mMedia;
  std::string mTrackA;
  std::string mTrackB;
  std::unique_ptr<PlayEvents> mPlays;
};

TEST_F(DeferredCommandTest, PlayAnswersAtOnceAndRunsWhenTheHomeArrives) {
  LogCapture log;
  const SteadyTime before = MonotonicClock::Clock::now();
  const TrackListResult result = mPlayer->play({mTrackA, mTrackB});
  const SteadyTime after = MonotonicClock::Clock::now();
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].uri, mTrackA);
  EXPECT_EQ(log.containing("Customer home sync pending. Deferring play action.").size(), 1u);
  settle();
  EXPECT_TRUE(mPlays->events().empty());
  // Without credentials nothing can ask for the home: the host is told why.
  const auto waiting = log.containing("no credentials are installed");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].level, PlayerLogLevel::Warning);
  EXPECT_NE(waiting[0].message.find("customer home"), std::string::npos);

  deliverCustomerHome();
  settle();
  const auto plays = mPlays->events();
  ASSERT_EQ(plays.size(), 1u);
  // The same track, with the time of the deferred call.
  EXPECT_EQ(std::get<1>(plays[0]), result.entries[0].sequenceId);
  EXPECT_GE(std::get<0>(plays[0]), before);
  EXPECT_LE(std::get<0>(plays[0]), after);
  EXPECT_EQ(log.containing("Customer Home updated. Executing deferred playback actions.").size(),
            1u);
  EXPECT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" +
                                             std::to_string(result.entries[0].sequenceId) + ")"));

  // A second home update finds nothing kept.
  announceCustomerHome();
  settle();
  EXPECT_EQ(mPlays->events().size(), 1u);
}

TEST_F(DeferredCommandTest, OfTwoKeptPlaysOnlyTheSecondRuns) {
  mPlayer->play({mTrackA});
  const TrackListResult second = mPlayer->play({mTrackB, mTrackA});
  ASSERT_EQ(second.error.code, EngineError::kNoError);
  deliverCustomerHome();
  settle();
  EXPECT_EQ(mPlays->ids(), std::vector<int32_t>{second.entries[0].sequenceId});
  EXPECT_TRUE(mPlaybackListener->log.starting("trackInitFailed").empty());
}

TEST_F(DeferredCommandTest, PrebufferAfterAPlayAndAnEnqueueReplacesBoth) {
  const TrackListResult play = mPlayer->play({mTrackA});
  mPlayer->enqueue(play.entries[0], {mTrackB});
  const TrackListResult prebuffer = mPlayer->prebuffer({mTrackB});
  deliverCustomerHome();
  settle();
  // Nothing starts; the prebuffer's track is first in the queue.
  EXPECT_TRUE(mPlays->events().empty());
  auto* engine = dynamic_cast<PlaybackEngine*>(mPlayer.get());
  EXPECT_EQ(engine->pipeline().current()->getCurrentSequenceId(), prebuffer.entries[0].sequenceId);
  EXPECT_TRUE(mPlayer->isPaused());
}

TEST_F(DeferredCommandTest, EnqueueKeptBehindAPlayRunsAfterIt) {
  LogCapture log;
  const TrackListResult play = mPlayer->play({mTrackA});
  const TrackListResult enqueued = mPlayer->enqueue(play.entries[0], {mTrackB});
  ASSERT_EQ(enqueued.error.code, EngineError::kNoError);
  EXPECT_EQ(log.containing("Customer home sync pending. Deferring enqueue action for anchor: " +
                           std::to_string(play.entries[0].sequenceId))
                .size(),
            1u);
  deliverCustomerHome();
  // Both tracks play, one after the other.
  const std::string second = std::to_string(enqueued.entries[0].sequenceId);
  EXPECT_TRUE(mPlaybackListener->log.waitFor("skippedToNextTrack(" + second + ","));
}

TEST_F(DeferredCommandTest, EnqueueWithoutAKeptPlayIsDroppedWithAWarning) {
  LogCapture log;
  const TrackListResult enqueued = mPlayer->enqueue(SequenceEntry(1, mTrackA), {mTrackB});
  EXPECT_EQ(enqueued.error.code, EngineError::kNoError);
  EXPECT_EQ(enqueued.entries.size(), 1u);
  settle();
  EXPECT_EQ(
      log.containing("Received deferred enqueue action with no pending playback action.").size(),
      1u);
  deliverCustomerHome();
  settle();
  EXPECT_TRUE(mPlays->events().empty());
}

TEST_F(DeferredCommandTest, FailedSyncReportsTheFirstTrackOnceOnTheCallbackThread) {
  // With credentials each kept command asks the account service, which is
  // not reachable: the request fails.
  mPlayer->refreshCredentials();
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  const struct {
    std::vector<std::string> tracks;
    bool play;
  } cases[] = {
      {{mTrackA, mTrackB, mTrackA}, true},
      // A kept prebuffer of no tracks names no track.
      {{}, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const size_t before = mPlaybackListener->log.starting("trackInitFailed").size();
    const TrackListResult result = c.play ? mPlayer->play(c.tracks) : mPlayer->prebuffer(c.tracks);
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    const int32_t first = c.tracks.empty() ? 0 : result.entries[0].sequenceId;
    ASSERT_TRUE(mPlaybackListener->log.waitForCount("trackInitFailed", before + 1));
    settle();
    const auto failed = mPlaybackListener->log.starting("trackInitFailed");
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back(), "trackInitFailed(" + std::to_string(first) + "," +
                                 std::to_string(EngineError::kEngineNotInitialized) +
                                 ") on kApplicationCallbackThread");
    EXPECT_TRUE(log.containing("no credentials are installed").empty());
    const auto lines = log.containing("Customer home sync failed with error: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(". Unable to execute play/prebuffer request"),
              std::string::npos);
  }
  // Nothing is kept any more.
  deliverCustomerHome();
  settle();
  EXPECT_TRUE(mPlays->events().empty());
}

TEST_F(DeferredCommandTest, EmptyPlayIsNotKeptAndInvalidTracksAreRefusedAtOnce) {
  LogCapture log;
  const TrackListResult empty = mPlayer->play({});
  EXPECT_EQ(empty.error.code, EngineError::kNoError);
  EXPECT_TRUE(empty.entries.empty());

  const TrackListResult invalid = mPlayer->play({mTrackA, mTrackB, "ftp://host/c.flac", "nope"});
  EXPECT_EQ(invalid.error.code, EngineError::kUnsupportedUri);
  EXPECT_TRUE(invalid.entries.empty());
  const auto refused = log.containing(" is not a valid track uri");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].message.find("Track URI: ftp://host/c.flac is not a valid track uri"),
            std::string::npos);
  EXPECT_TRUE(log.containing("Deferring").empty());
  EXPECT_EQ(mPlayer->enqueue(SequenceEntry(1, mTrackA), {"nope"}).error.code,
            EngineError::kUnsupportedUri);
  deliverCustomerHome();
  settle();
  EXPECT_TRUE(mPlays->events().empty());
}

// A host that gives no customer field and no credentials: nothing could ever
// bring the customer's home, so a command that would wait for it is refused
// with the cause instead of being kept for ever.
class HomelessCommandTest : public DeferredCommandTest {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-homeless");
    mTrackA = test::fileUri(mMedia->makeTone("a.flac", 44100, 0.3));
    initPlayer([](PlayerConfig& config) {
      config.vexlConfig.customerId.clear();
      config.vexlConfig.marketplaceId.clear();
      config.vexlConfig.musicTerritory.clear();
      config.authStrategy = 0;
    });
    mPlays = std::make_unique<PlayEvents>();
    // The stored customer data is read (there is none) before the commands.
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    settle();
  }
};

TEST_F(HomelessCommandTest, CommandsAreRefusedWithTheCauseUnlessCredentialsCanAskForTheHome) {
  enum Command { kPlay, kPrebuffer, kEnqueue };
  const struct {
    const char* name;
    bool credentials;
    Command command;
    EngineError::Code expected;
  } cases[] = {
      {"play without credentials", false, kPlay, EngineError::kNotAuthenticated},
      {"prebuffer without credentials", false, kPrebuffer, EngineError::kNotAuthenticated},
      {"enqueue without credentials", false, kEnqueue, EngineError::kNotAuthenticated},
      // Credentials let the account service be asked: the play is kept.
      {"play with credentials", true, kPlay, EngineError::kNoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.credentials) {
      mPlayer->refreshCredentials();
      ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    }
    LogCapture log;
    const TrackListResult result = c.command == kPlay ? mPlayer->play({mTrackA})
                                   : c.command == kPrebuffer
                                       ? mPlayer->prebuffer({mTrackA})
                                       : mPlayer->enqueue(SequenceEntry(1, mTrackA), {mTrackA});
    settle();
    EXPECT_EQ(result.error.code, c.expected);
    const auto refused = log.containing("Command refused: the customer home");
    if (c.expected == EngineError::kNoError) {
      EXPECT_EQ(result.entries.size(), 1u);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_TRUE(result.entries.empty());
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].level, PlayerLogLevel::Error);
      EXPECT_NE(refused[0].message.find("no credentials are installed"), std::string::npos);
      EXPECT_TRUE(log.containing("Deferring").empty());
    }
  }
  EXPECT_TRUE(mPlays->events().empty());
}

// A play that came in while the stored customer data was still being read
// is kept. Whether the data turns out to hold no home before the command is
// kept or after, the command fails to the host once, with the cause; kept
// after the read (the host's call raced it), it used to wait for ever.
TEST_F(HomelessCommandTest, ACommandKeptAroundTheStoredDataReadFailsWhenItHoldsNoHome) {
  for (const bool keptFirst : {true, false}) {
    SCOPED_TRACE(keptFirst ? "kept, then the data read" : "the data read, then kept");
    DeferredCommands kept(mPlaybackListener);
    DeferredCommands::PendingAction action;
    std::vector<TrackURI> uris;
    TrackURI::fromStrings({mTrackA}, uris);
    action.tracks = uris;
    const size_t before = mPlaybackListener->log.starting("trackInitFailed").size();
    Dispatcher::post(Dispatcher::kMainThread, [&kept, action, keptFirst] {
      if (keptFirst) kept.keep(action);
      kept.customerInfoLoaded();
      if (!keptFirst) kept.keep(action);
      // An enqueue behind it finds nothing kept: it fails no second time.
      kept.keepEnqueue({SequenceEntry(1, "file:///a.flac"), {}});
    });
    ASSERT_TRUE(mPlaybackListener->log.waitForCount("trackInitFailed", before + 1));
    settle();
    const auto failed = mPlaybackListener->log.starting("trackInitFailed");
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back(), "trackInitFailed(" + std::to_string(uris[0].getSequenceId()) + "," +
                                 std::to_string(EngineError::kNotAuthenticated) +
                                 ") on kApplicationCallbackThread");
  }
}

// Through the player: a play at any moment after init either is refused at
// once or fails its first track once; it never answers kNoError and is lost.
class HomelessPlayTimingTest : public DeferredCommandTest {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-homeless-timing");
    mTrackA = test::fileUri(mMedia->makeTone("a.flac", 44100, 0.3));
  }
};

TEST_F(HomelessPlayTimingTest, APlaySoonAfterInitIsRefusedOrFailsOnce) {
  for (const int delayMs : {0, 1, 5, 20}) {
    SCOPED_TRACE("play " + std::to_string(delayMs) + " ms after init");
    initPlayer([](PlayerConfig& config) {
      config.vexlConfig.customerId.clear();
      config.vexlConfig.marketplaceId.clear();
      config.vexlConfig.musicTerritory.clear();
      config.authStrategy = 0;
    });
    // The delay only moves the play against the read of the stored data;
    // no verdict waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const TrackListResult result = mPlayer->play({mTrackA});
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    settle();
    if (result.error.code == EngineError::kNoError) {
      ASSERT_EQ(result.entries.size(), 1u);
      ASSERT_TRUE(mPlaybackListener->log.waitForCount("trackInitFailed", 1));
      settle();
      const auto failed = mPlaybackListener->log.starting("trackInitFailed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].rfind("trackInitFailed(" + std::to_string(result.entries[0].sequenceId) +
                                    "," + std::to_string(EngineError::kNotAuthenticated) + ")",
                                0),
                0u)
          << failed[0];
    } else {
      EXPECT_EQ(result.error.code, EngineError::kNotAuthenticated);
      EXPECT_TRUE(mPlaybackListener->log.starting("trackInitFailed").empty());
    }
    shutdownEverything();
    EngineFixture::TearDown();
    EngineFixture::SetUp();
  }
}

}  // namespace
}  // namespace plenkor
