// What a task that lets an exception escape does to its pool and the engine.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"

#include "audio/AudioDriverImpl.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "engine/PlayerCreation.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

struct ReportedEvent {
  std::string name;
  MetricsEvent::Attributes attributes;
};

class RecordingReporter : public Metrics::MetricReporter {
 public:
  // Only the exception reports: the engine sends others of its own (start-up,
  // account) whenever they happen to complete.
  void report(const MetricsEvent& event) override {
    if (event.getName() != "PlenkorUnhandledException") return;
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back({event.getName(), event.getAttributes()});
  }
  std::vector<ReportedEvent> events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<ReportedEvent> mEvents;
};

struct NotAStandardException {};

struct PoolCase {
  Dispatcher::PoolType pool;
  const char* poolName;
  bool standard;  // a std::runtime_error("task failed"), else a foreign type
};

class PoolExceptionTest : public test::EngineFixture {
 protected:
  void initPlayer() {
    // Installed first, so init keeps it instead of making its own.
    Metrics::setReporter(mReporter);
    mPlayer = createPlayer();
    ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
              EngineError::kNoError);
  }

  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
};

const PoolCase kPoolCases[] = {
    {Dispatcher::kMainThread, "kMainThread", true},
    {Dispatcher::kIOThread, "kIOThread", true},
    {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread", true},
    {Dispatcher::kDRMThread, "kDrmCallbackThread", false},
    {Dispatcher::kDownloadThread, "kDownloadThread", true},
};

void postThrow(const PoolCase& c) {
  const bool standard = c.standard;
  Dispatcher::post(c.pool, [standard] {
    if (standard) throw std::runtime_error("task failed");
    throw NotAStandardException();
  });
}

TEST_F(PoolExceptionTest, EachPoolLogsReportsAndRunsOnWithNothingToStopWhenIdle) {
  initPlayer();
  for (const PoolCase& c : kPoolCases) {
    SCOPED_TRACE(c.poolName);
    const size_t eventsBefore = mReporter->events().size();
    LogCapture log;
    postThrow(c);
    // The handler runs before the pool's next task, and what it posts to the
    // main pool is queued there before the drain below.
    bool ranNext = false;
    ASSERT_TRUE(test::runOn(c.pool, [&ranNext] { ranNext = true; }));
    EXPECT_TRUE(ranNext);
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));

    const std::string text = c.standard ? "task failed" : "Unknown error";
    const auto lines =
        log.containing(std::string("Exception on thread ") + c.poolName + ": " + text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, PlayerLogLevel::Error);

    const auto events = mReporter->events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().name, "PlenkorUnhandledException");
    EXPECT_EQ(events.back().attributes.at("flexStr1"), text);
    EXPECT_EQ(events.back().attributes.at("flexStr2"), c.poolName);

    // No track plays: there is nothing to fail, and no stop for nothing.
    EXPECT_TRUE(log.containing("Attempted to stop pipeline").empty());
    EXPECT_TRUE(mPlaybackListener->failures().empty());
  }
}

// While a track plays, a task of no known owner that lets an exception
// escape, on any pool, fails the track being played once, and the host hears
// it: the play neither pauses without a word nor goes on as if nothing was
// lost. (Work that a track's own build started fails that track itself.)
TEST_F(PoolExceptionTest, WhileATrackPlaysAThrowOnAnyPoolFailsItOnceAndTheHostHearsIt) {
  initPlayer();
  test::MediaFolder media("plenkor-pool-exception");
  // Long enough to be playing still when the throw comes, at real time.
  const std::string tone = media.makeTone("long.flac", 8000, 60);
  ASSERT_FALSE(tone.empty());
  for (const PoolCase& c : kPoolCases) {
    // The download sequence's work is no track's.
    if (c.pool == Dispatcher::kDownloadThread) continue;
    SCOPED_TRACE(c.poolName);
    const TrackListResult result = mPlayer->play({test::fileUri(tone)});
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    ASSERT_EQ(result.entries.size(), 1u);
    const int32_t id = result.entries[0].sequenceId;
    ASSERT_TRUE(
        mPlaybackListener->log.waitForWhileCalled("startedPlayback(" + std::to_string(id) + ")"));
    postThrow(c);
    ASSERT_TRUE(mPlaybackListener->log.waitForWhileCalled("trackPlaybackFailed(" +
                                                          std::to_string(id) + ","));
    for (const Dispatcher::PoolType pool :
         {c.pool, Dispatcher::kMainThread, Dispatcher::kApplicationCallbackThread}) {
      ASSERT_TRUE(test::drain(pool));
    }
    size_t failures = 0;
    for (const test::PlaybackFailure& failure : mPlaybackListener->failures()) {
      failures += failure.sequenceId == id ? 1 : 0;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(
        mPlaybackListener->log.starting("finishedPlayback(" + std::to_string(id) + ")").empty());
  }
}

// Where a test breaks the work of a Player command: the next call of the
// armed seam on the main pool made for some owner's work (the command's own
// step, not the render side's refills, which belong to no one) throws there,
// or hands a throwing task to another pool, as work handed on does.
class CommandBreakage {
 public:
  enum Seam { kDeviceStart, kDeviceStop, kFramesQueued, kNetworkType };

  void arm(Seam seam, Dispatcher::PoolType pool) {
    std::lock_guard<std::mutex> lock(mMutex);
    mArmed = Armed{seam, pool};
    mFired = false;
  }
  bool fired() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFired;
  }
  void at(Seam seam) const {
    if (!Dispatcher::isCurrentPool(Dispatcher::kMainThread) || !Dispatcher::currentOwner()) return;
    Dispatcher::PoolType pool;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mArmed || mArmed->seam != seam) return;
      pool = mArmed->pool;
      mArmed.reset();
      mFired = true;
    }
    if (pool == Dispatcher::kMainThread) throw std::runtime_error("the command's work broke");
    Dispatcher::post(pool, [] { throw std::runtime_error("the command's work broke"); });
  }

 private:
  struct Armed {
    Seam seam;
    Dispatcher::PoolType pool;
  };
  mutable std::mutex mMutex;
  mutable std::optional<Armed> mArmed;
  mutable bool mFired = false;
};

// The engine's own driver on the test's device, with the breakage at the
// calls a command's step makes of it.
class BreakableDriver : public AudioDriverImpl {
 public:
  BreakableDriver(std::shared_ptr<VirtualAudioSystem> audio,
                  std::shared_ptr<const CommandBreakage> breakage)
      : AudioDriverImpl([audio] { return audio; }), mBreakage(std::move(breakage)) {}
  Error start() override {
    mBreakage->at(CommandBreakage::kDeviceStart);
    return AudioDriverImpl::start();
  }
  Error stop() override {
    mBreakage->at(CommandBreakage::kDeviceStop);
    return AudioDriverImpl::stop();
  }
  void onFramesQueued() override {
    mBreakage->at(CommandBreakage::kFramesQueued);
    AudioDriverImpl::onFramesQueued();
  }

 private:
  const std::shared_ptr<const CommandBreakage> mBreakage;
};

// A wireless network, asked whether a track may stream before it is made.
class BreakableNetwork : public test::StaticNetworkStatusProvider {
 public:
  explicit BreakableNetwork(std::shared_ptr<const CommandBreakage> breakage)
      : mBreakage(std::move(breakage)) {}
  std::string getNetworkType() override {
    mBreakage->at(CommandBreakage::kNetworkType);
    return "WIFI";
  }

 private:
  const std::shared_ptr<const CommandBreakage> mBreakage;
};

// A Player command's work throws, on the main pool in its own step (before
// any track of it exists, for play) or on another pool it handed work to: the
// host hears the command fail once, through its own answer: trackPlaybackFailed
// with kInternalError for the track the command names, or the current one.
// The next command is served as ever.
TEST_F(PoolExceptionTest, AThrowInTheWorkOfAPlayerCommandAnswersThatCommandOnce) {
  auto breakage = std::make_shared<CommandBreakage>();
  mNetworkProvider = std::make_shared<BreakableNetwork>(breakage);
  mPlayer = createPlayerWithDriver(mPlaybackListener, mLoggingListener, mMetricsListener,
                                   mAuthenticationListener, mConcurrencyListener, mNetworkProvider,
                                   nullptr, std::make_shared<BreakableDriver>(mAudio, breakage));
  ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  // Each track is asked about the network before it is made.
  mPlayer->setStreamOnWifiOnly(true);
  test::MediaFolder media("plenkor-command-exception");
  // Long enough to be current still when the row breaks its command.
  const std::string first = test::fileUri(media.makeTone("first.flac", 8000, 60));
  const std::string second = test::fileUri(media.makeTone("second.flac", 8000, 60));
  const int32_t internal = EngineError::fromError(Error(Error::kInternalError)).code;

  const auto settle = [] {
    for (const Dispatcher::PoolType pool :
         {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kMainThread,
          Dispatcher::kDRMThread, Dispatcher::kApplicationCallbackThread,
          Dispatcher::kMainThread}) {
      if (!test::drain(pool)) return false;
    }
    return true;
  };
  using Entries = std::vector<SequenceEntry>;
  const auto playing = [&](const std::vector<std::string>& tracks) -> Entries {
    const Entries ids = mPlayer->play(tracks).entries;
    if (ids.empty() || !mPlaybackListener->log.waitForWhileCalled(
                           "startedPlayback(" + std::to_string(ids.front().sequenceId) + ")")) {
      return {};
    }
    return ids;
  };
  const auto paused = [&](const std::vector<std::string>& tracks) -> Entries {
    const Entries ids = playing(tracks);
    if (ids.empty()) return ids;
    const size_t pauses = mPlaybackListener->log.starting("playbackPaused(1)").size();
    mPlayer->setPaused(true);
    if (!mPlaybackListener->log.waitForCount("playbackPaused(1)", pauses + 1) || !settle()) {
      return {};
    }
    return ids;
  };

  // What a row does: it brings the player to the state its command needs,
  // arms the seam and calls; the answer it expects is for the id it returns.
  // A row returns nullopt when its state could not be reached.
  using Row = std::function<std::optional<int32_t>(Dispatcher::PoolType)>;
  const auto firstOf = [](const TrackListResult& result) -> std::optional<int32_t> {
    if (result.entries.empty()) return std::nullopt;
    return result.entries[0].sequenceId;
  };
  struct CommandCase {
    const char* command;
    Row row;
    // The command may have emptied the pipeline by the time the failure is
    // told on another pool: the track it named, or none (0), fails.
    bool orNoneOnOtherPools = false;
  };
  const std::vector<CommandCase> commands = {
      {"play",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         breakage->arm(CommandBreakage::kDeviceStart, pool);
         return firstOf(mPlayer->play({first}));
       }},
      {"prebuffer",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         breakage->arm(CommandBreakage::kNetworkType, pool);
         return firstOf(mPlayer->prebuffer({first}));
       }},
      {"enqueue",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         const Entries ids = paused({first});
         if (ids.empty()) return std::nullopt;
         breakage->arm(CommandBreakage::kNetworkType, pool);
         return firstOf(mPlayer->enqueue(ids.front(), {second}));
       }},
      {"skipToTrack",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         const Entries ids = paused({first, second});
         if (ids.size() != 2) return std::nullopt;
         breakage->arm(CommandBreakage::kFramesQueued, pool);
         mPlayer->skipToTrack(ids[1]);
         return ids[1].sequenceId;
       }},
      {"setPaused(true)",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         const Entries ids = playing({first});
         if (ids.empty()) return std::nullopt;
         breakage->arm(CommandBreakage::kDeviceStop, pool);
         mPlayer->setPaused(true);
         return ids.front().sequenceId;
       }},
      {"setPaused(false)",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         const Entries ids = paused({first});
         if (ids.empty()) return std::nullopt;
         breakage->arm(CommandBreakage::kDeviceStart, pool);
         mPlayer->setPaused(false);
         return ids.front().sequenceId;
       }},
      {"reset",
       [&](Dispatcher::PoolType pool) -> std::optional<int32_t> {
         const Entries ids = playing({first});
         if (ids.empty()) return std::nullopt;
         breakage->arm(CommandBreakage::kDeviceStop, pool);
         mPlayer->reset();
         return ids.front().sequenceId;
       },
       true},
  };
  for (const Dispatcher::PoolType pool :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    for (const CommandCase& c : commands) {
      SCOPED_TRACE(std::string(c.command) + ", breaking on " + Dispatcher::poolTypeName(pool));
      // Each row starts from a paused player whose earlier work has ended.
      mPlayer->setPaused(true);
      ASSERT_TRUE(settle());
      const size_t failuresBefore = mPlaybackListener->failures().size();
      const size_t toldBefore = mPlaybackListener->log.starting("trackPlaybackFailed(").size();
      const std::optional<int32_t> expected = c.row(pool);
      ASSERT_TRUE(expected.has_value());
      const int32_t id = *expected;
      ASSERT_TRUE(mPlaybackListener->log.waitForCount("trackPlaybackFailed(", toldBefore + 1));
      EXPECT_TRUE(breakage->fired());
      ASSERT_TRUE(settle());
      std::vector<test::PlaybackFailure> told = mPlaybackListener->failures();
      told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(failuresBefore));
      ASSERT_EQ(told.size(), 1u);
      if (c.orNoneOnOtherPools && pool != Dispatcher::kMainThread) {
        EXPECT_TRUE(told[0].sequenceId == id || told[0].sequenceId == 0) << told[0].sequenceId;
      } else {
        EXPECT_EQ(told[0].sequenceId, id);
      }
      EXPECT_EQ(told[0].code, internal);
    }
  }
  // The next commands are served as ever: a play, and a reset that stops
  // it (a reset whose work threw is over).
  ASSERT_FALSE(playing({second}).empty());
  const size_t pauses = mPlaybackListener->log.starting("playbackPaused(1)").size();
  mPlayer->reset();
  EXPECT_TRUE(mPlaybackListener->log.waitForCount("playbackPaused(1)", pauses + 1));
}

TEST_F(PoolExceptionTest, BeforeInitThereIsNoPipelineToStop) {
  Metrics::setReporter(mReporter);
  mPlayer = createPlayer();
  LogCapture log;
  Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("early"); });
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("Exception on thread kIOThread: early").size(), 1u);
  EXPECT_EQ(mReporter->events().size(), 1u);
  EXPECT_TRUE(log.containing("Attempted to stop pipeline").empty());
}

TEST_F(PoolExceptionTest, DroppingTheEngineStopsItsPools) {
  mPlayer = createPlayer();
  // Dropped without shutdown: the destructor shuts the engine down, so no
  // pool (and no handler of the engine) is left behind.
  mPlayer.reset();
  LogCapture log;
  Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("late"); });
  EXPECT_EQ(log.containing("Attempting to post a task to uninitialized Dispatcher").size(), 1u);
  EXPECT_TRUE(log.containing("Exception on thread").empty());
}

}  // namespace
}  // namespace plenkor
