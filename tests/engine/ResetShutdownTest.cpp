// Reset and shutdown through the public API: the reset hand-shake, the
// engine's threads and services going away, and the calls that refuse to
// shut down from the engine's own threads.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/MonotonicClock.h"
#include "engine/EnginePipeline.h"
#include "engine/PlaybackEngine.h"
#include "metrics/Metrics.h"
#include "network/Client.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "storage/DownloadStorage.h"
#include "storage/DownloadStorageConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// The tests follow a reset or shutdown through these log messages, which LogCapture collects and
// indexOf or containing looks up by text. The first marks a shutdown that waits for the pipeline,
// the second the end of the pipeline's reset, the third a reset request that found another one
// running. Rewording a message in the engine therefore means changing it here too.
constexpr char kWaitingLine[] = "Waiting for the pipeline finished reset before continue resetting";
constexpr char kResetFinishedLine[] =
    "In onAudioPipelineResetFinished function, status condition is notified.";
constexpr char kResetRunningLine[] =
    "The reset function has already been called and we're waiting for it finishes.";

// Position of the first record holding the text; records.size() when none.
size_t indexOf(const std::vector<CapturedRecord>& records, const std::string& text) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const CapturedRecord& r) {
    return r.message.find(text) != std::string::npos;
  });
  // A miss leaves find_if at end(), so the difference equals records.size(). Callers must rule
  // that value out before they compare two positions.
  return static_cast<size_t>(found - records.begin());
}

// Raises the log detail for the tests here and gives them a way to get a track playing first.
class ResetShutdownTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
  }

  // Plays a two-second tone and returns once it is heard.
  void startPlaying() {
    mMedia = std::make_unique<test::MediaFolder>("plenkor-shutdown");
    const std::string track = mMedia->makeTone("long.flac", 44100, 2.0);
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_FALSE(track.empty());
    const TrackListResult result = mPlayer->play({test::fileUri(track)});
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    // The engine assigns the sequence id, so the expected text is built from the result: id 1
    // gives "startedPlayback(1)".
    ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" +
                                               std::to_string(result.entries[0].sequenceId) + ")"));
  }

  LogLevelGuard mLogLevel;
  // Held by the fixture so that the folder outlives startPlaying(), while the engine still plays
  // the file in it.
  std::unique_ptr<test::MediaFolder> mMedia;
};

TEST_F(ResetShutdownTest, ResetWhileOneRunsPostsNoSecondReset) {
  initPlayer();
  // Declared before the connection because the callback captures it by reference: locals are
  // destroyed in reverse order, so the connection goes first.
  test::CallLog finished;
  std::shared_ptr<Connection> connection = Broker::subscribe(
      EventNames::kAudioPipelineResetFinished,
      [&finished](const AnyArgs&) { finished.add("reset finished"); },
      Dispatcher::kApplicationCallbackThread);
  LogCapture log;
  {
    // Both requests arrive while the main pool is still busy.
    test::Gate gate;
    // The held task occupies the main pool, and waitEntered() proves it is running before either
    // reset is requested. Without that, the first reset could finish before the second call, and
    // both would run.
    Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());
    mPlayer->reset();
    mPlayer->reset();
  }
  ASSERT_TRUE(finished.waitFor("reset finished"));
  // Main thread first, then the callback thread that delivers the event: work on the first can
  // post to the second. Only after both drains does a count of one show that no second event is on
  // its way.
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(finished.calls().size(), 1u);
  EXPECT_EQ(log.containing(kResetRunningLine).size(), 1u);
  EXPECT_EQ(log.containing(kResetFinishedLine).size(), 1u);

  // Once it has finished, the next reset runs again.
  mPlayer->reset();
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(finished.calls().size(), 2u);
  // The capture still holds the earlier records, so an unchanged count of one means this third
  // request was not turned away, while the finished events rose from one to two.
  EXPECT_EQ(log.containing(kResetRunningLine).size(), 1u);
  EXPECT_TRUE(mPlaybackListener->failures().empty());
}

TEST_F(ResetShutdownTest, ResetStopsPlayback) {
  initPlayer();
  startPlaying();
  mPlayer->reset();
  ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackPaused(1)"));
  EXPECT_TRUE(mPlayer->isPaused());
}

TEST_F(ResetShutdownTest, ShutdownWhilePlayingReturnsAfterThePipelineReset) {
  initPlayer();
  startPlaying();
  LogCapture log;
  mPlayer->shutdown(false);

  const auto records = log.records();
  const size_t waiting = indexOf(records, kWaitingLine);
  const size_t finished = indexOf(records, kResetFinishedLine);
  // Both lines must be present before their order means anything: a missing finish line would have
  // the index records.size() and pass the comparison below.
  ASSERT_LT(waiting, records.size());
  ASSERT_LT(finished, records.size());
  EXPECT_LT(waiting, finished);
  EXPECT_EQ(log.containing(kWaitingLine).size(), 1u);

  // Every thread and service the engine started is gone.
  EXPECT_EQ(Dispatcher::getPool(Dispatcher::kMainThread), nullptr);
  EXPECT_FALSE(Config::isInitialized());
  EXPECT_FALSE(Http::Client::isInitialized());
  EXPECT_FALSE(Metrics::isInitialized());
  EXPECT_FALSE(CustomerSubscription::isInitialized());
  EXPECT_FALSE(Authenticator::isInitialized());
  EXPECT_EQ(Broker::instance(), nullptr);
  EXPECT_FALSE(mNetworkProvider->isMonitoring());
  // The engine object outlives its shutdown, so its pipeline holder can still be asked and must be
  // empty.
  EXPECT_EQ(dynamic_cast<PlaybackEngine*>(mPlayer.get())->pipeline().current(), nullptr);

  // A second shutdown returns at once, having nothing to do.
  LogCapture second;
  // Asks for the purge this time, which a working shutdown would log; an empty capture shows that
  // the argument no longer matters.
  mPlayer->shutdown(true);
  EXPECT_TRUE(second.records().empty());
  // Commands report as before init, and init cannot bring the engine back.
  EXPECT_EQ(mPlayer->play({"file:///a.flac"}).error.code, EngineError::kEngineNotInitialized);
  EXPECT_EQ(mPlayer->setPaused(false).code, EngineError::kEngineNotInitialized);
  EXPECT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kInvalidConfiguration);
}

TEST_F(ResetShutdownTest, ShutdownClosesTheDownloadStores) {
  initPlayer();
  std::string folder =
      (std::filesystem::temp_directory_path() / "plenkor-shutdown-downloads-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable, and afterwards
  // it holds the real folder name.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  DownloadStorageConfig storage;
  storage.primaryDownloadStoragePath = std::filesystem::path(folder) / "primary";
  DownloadStorage::initialize(storage);
  ASSERT_TRUE(DownloadStorage::isInitialized());

  mPlayer->shutdown(false);
  EXPECT_FALSE(DownloadStorage::isInitialized());
  // With an error code, remove_all does not throw, so a failed clean-up cannot fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(ResetShutdownTest, DroppingAPlayingEngineShutsItDown) {
  initPlayer();
  startPlaying();
  LogCapture log;
  // This is the smart pointer's reset, not Player::reset(): it gives up the fixture's reference,
  // and the engine's destruction has to do the shutdown.
  mPlayer.reset();
  EXPECT_EQ(log.containing(kWaitingLine).size(), 1u);
  EXPECT_EQ(Dispatcher::getPool(Dispatcher::kMainThread), nullptr);
  EXPECT_FALSE(Config::isInitialized());
}

TEST_F(ResetShutdownTest, ShutdownOfAnEngineNeverInitialisedStopsItsPools) {
  // Created without init, so there is no pipeline to wait for, yet the main pool must still be
  // gone afterwards.
  mPlayer = createPlayer();
  LogCapture log;
  mPlayer->shutdown(std::nullopt);
  EXPECT_TRUE(log.containing(kWaitingLine).empty());
  EXPECT_EQ(Dispatcher::getPool(Dispatcher::kMainThread), nullptr);
}

TEST_F(ResetShutdownTest, CustomerDataIsPurgedOnlyWhenAskedFor) {
  // An absent value counts as false: only an explicit true yields one line of each purge message.
  const struct {
    std::optional<bool> purge;
    size_t purgeLines;
  } cases[] = {{std::nullopt, 0}, {false, 0}, {true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purge ? (*c.purge ? "true" : "false") : "absent");
    // Each case needs a new engine, since one that was shut down refuses init.
    initPlayer();
    LogCapture log;
    mPlayer->shutdown(c.purge);
    EXPECT_EQ(
        log.containing("Purge customer data on shutdown is requested for this shutdown").size(),
        c.purgeLines);
    // The DRM data needs an initialised factory; without a DRM folder there
    // is none, and the purge says so.
    EXPECT_EQ(
        log.containing("Cannot clear DRM data with an uninitialized DRMSessionFactory!").size(),
        c.purgeLines);
    shutdownEverything();
    mPlayer.reset();
  }
}

TEST_F(ResetShutdownTest, ShutdownOnAnEngineThreadIsRefused) {
  initPlayer();
  Player* player = mPlayer.get();
  // From inside a listener callback (the callback thread) ...
  mPlaybackListener->setOnCall([player](const std::string& method) {
    if (method == "startedPlayback") player->shutdown(false);
  });
  LogCapture log;
  // Publishing the event directly gets the listener called without playing media; the 7 comes back
  // as the id in "startedPlayback(7)".
  FrameQueueTrackChangedEvent::publish(MonotonicClock::Clock::now(), 0, 0, 0, 7, 0, 0,
                                       AudioAttributes{});
  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(7)"));
  ASSERT_TRUE(
      log.waitFor("Shutdown refused: called on the engine's thread kApplicationCallbackThread",
                  test::kPoolTimeout));
  // ... and from a task on the main thread.
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [player] { player->shutdown(false); }));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));

  // One refusal from each thread, in either order.
  EXPECT_EQ(log.containing("Shutdown refused: called on the engine's thread").size(), 2u);
  // With two refusals in total, one match for each thread name leaves no room for a repeat or a
  // third thread.
  EXPECT_EQ(log.containing("Shutdown refused: called on the engine's thread "
                           "kApplicationCallbackThread")
                .size(),
            1u);
  EXPECT_EQ(log.containing("Shutdown refused: called on the engine's thread kMainThread").size(),
            1u);
  EXPECT_TRUE(dynamic_cast<PlaybackEngine*>(player)->pipeline().isInitialized());
  // The callback holds a raw player pointer, so it is removed before the engine goes away.
  mPlaybackListener->setOnCall(nullptr);
}

}  // namespace
}  // namespace plenkor
