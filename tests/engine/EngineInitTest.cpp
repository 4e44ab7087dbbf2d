// Making the player and bringing its services up.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"

#include "audio/AudioPipeline.h"
#include "audio/FrameQueue.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "drm/DRMSessionFactory.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/PlaybackEngine.h"
#include "http/HttpTestSupport.h"
#include "metrics/Metrics.h"
#include "network/Client.h"
#include "network/NetworkStatusProviderImpl.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "platform/audio/AudioResult.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"

#include <plenkor/HttpClient.h>
#include <plenkor/HttpClientFactory.h>
#include <plenkor/PlayerFactory.h>

#include <gtest/gtest.h>

#include "support/DispatcherFixture.h"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace plenkor {
namespace {

using test::EngineFixture;

// Must match the logged text exactly, version number included, so it changes with the version. The
// tests take its presence as the sign that init got to its end and its absence as the sign that
// init gave up.
constexpr char kVersionLine[] = "Sondrel Playback version 3.2.1.136 initialized";

class PlayerFactoryTest : public EngineFixture {};

TEST_F(PlayerFactoryTest, EmptyRequiredListenerIsRefusedBeforeAnythingIsMade) {
  auto playback = mPlaybackListener;
  auto logging = mLoggingListener;
  auto metrics = std::make_shared<test::SilentMetricsListener>();
  auto authentication = std::make_shared<test::SilentAuthenticationListener>();
  auto concurrency = std::make_shared<test::SilentConcurrencyListener>();
  // Each case leaves out one of the five listeners and passes the other four, so the exception can
  // only be due to the missing one.
  const std::function<std::shared_ptr<Player>()> cases[] = {
      [&] { return PlayerFactory::create(nullptr, logging, metrics, authentication, concurrency); },
      [&] {
        return PlayerFactory::create(playback, nullptr, metrics, authentication, concurrency);
      },
      [&] {
        return PlayerFactory::create(playback, logging, nullptr, authentication, concurrency);
      },
      [&] { return PlayerFactory::create(playback, logging, metrics, nullptr, concurrency); },
      [&] { return PlayerFactory::create(playback, logging, metrics, authentication, nullptr); },
  };
  for (const auto& create : cases) {
    EXPECT_THROW(create(), std::invalid_argument);
    // No pool was started: there is not even a Dispatcher.
    EXPECT_EQ(Dispatcher::getPool(Dispatcher::kMainThread), nullptr);
  }
}

TEST_F(PlayerFactoryTest, MakesTheFourPoolsAndTheDefaultNetworkProvider) {
  mPlayer = PlayerFactory::create(mPlaybackListener, mLoggingListener,
                                  std::make_shared<test::SilentMetricsListener>(),
                                  std::make_shared<test::SilentAuthenticationListener>(),
                                  std::make_shared<test::SilentConcurrencyListener>());
  // The tests reach the engine's services and pipeline, which are not reached through Player, by
  // casting to the concrete engine. The pointer is asserted because the lines below use it.
  auto* engine = dynamic_cast<PlaybackEngine*>(mPlayer.get());
  ASSERT_NE(engine, nullptr);
  // No network provider was passed to the factory, so the one found here is the factory's own
  // choice.
  EXPECT_NE(std::dynamic_pointer_cast<NetworkStatusProviderImpl>(
                engine->services().networkStatusProvider()),
            nullptr);
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    // The outer check is that the task ran, the inner one that it ran on the pool it was given to.
    EXPECT_TRUE(test::runOn(type, [type] { EXPECT_TRUE(Dispatcher::isCurrentPool(type)); }));
  }
  EXPECT_FALSE(engine->pipeline().isInitialized());
  // Before init the hint is 1. After init with settings that do not name one it is 2, so the two
  // states can be told apart.
  EXPECT_EQ(mPlayer->getQueueSizeHint(), 1);
}

// Counts how many clients are asked for. The clients do nothing: a request sent through one is
// never answered, so a test using this factory must not wait for a response.
class CountingHttpClientFactory : public HttpClientFactory {
 public:
  class Client : public HttpClient {
   public:
    void send(const HttpRequest&, const std::shared_ptr<HttpResponseHandlerWrapper>&) override {}
    void cancel(const std::string&) override {}
    void setTimeout(int) override {}
    void shutdown(int32_t) override {}
  };
  std::shared_ptr<HttpClient> create() override {
    ++created;
    return std::make_shared<Client>();
  }
  int created = 0;
};

TEST_F(PlayerFactoryTest, HostHttpClientIsInstalledByTheFactory) {
  // The client is global state. This check shows that none is left over from an earlier test,
  // without which the last expectation would prove nothing.
  EXPECT_FALSE(Http::Client::isInitialized());
  auto factory = std::make_shared<CountingHttpClientFactory>();
  mPlayer = PlayerFactory::create(
      mPlaybackListener, mLoggingListener, std::make_shared<test::SilentMetricsListener>(),
      std::make_shared<test::SilentAuthenticationListener>(),
      std::make_shared<test::SilentConcurrencyListener>(), mNetworkProvider, factory);
  EXPECT_EQ(factory->created, 1);
  EXPECT_TRUE(Http::Client::isInitialized());
}

class EngineInitTest : public EngineFixture {};

TEST_F(EngineInitTest, MinimalConfigurationInitialisesAndLogsTheVersionLast) {
  mPlayer = createPlayer();
  const PlayerConfig config = makeConfig(test::minimalSettings());
  // Other threads (the settings updater, the customer-data callback on the
  // main pool) may log meanwhile; init's own records are made on this one.
  LogCapture initLog(LogCapture::Origin::kThisThread);
  const EngineError result = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
  // Copied directly after init, before the test makes other calls on this thread whose records
  // could follow the version line.
  const std::vector<CapturedRecord> initRecords = initLog.records();
  EXPECT_EQ(result.code, EngineError::kNoError) << result.description;

  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  const auto version = mLoggingListener->containing(kVersionLine);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].pool, Dispatcher::kApplicationCallbackThread);
  // Of init's own records the version line is the last.
  ASSERT_FALSE(initRecords.empty());
  // Compared for equality, not just searched for, so the last record must be the version line and
  // nothing more.
  EXPECT_EQ(textOf(initRecords.back()), kVersionLine);
  EXPECT_EQ(mLoggingListener->containing("Loading customer info data").size(), 1u);
  // Covers every record the listener got, not only those looked up above: none may arrive on
  // another pool, and none may report a failed thread check.
  for (const auto& record : mLoggingListener->records()) {
    EXPECT_EQ(record.pool, Dispatcher::kApplicationCallbackThread) << record.message;
    EXPECT_EQ(record.message.find("Thread check failed"), std::string::npos) << record.message;
  }

  auto* engine = dynamic_cast<PlaybackEngine*>(mPlayer.get());
  EXPECT_TRUE(engine->pipeline().isInitialized());
  EXPECT_EQ(mPlayer->getQueueSizeHint(), 2);
  EXPECT_TRUE(mPlayer->isPaused());
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_TRUE(Metrics::isInitialized());
  EXPECT_TRUE(CustomerSubscription::isInitialized());
  EXPECT_TRUE(Authenticator::isInitialized());
  EXPECT_TRUE(mNetworkProvider->isMonitoring());
  // Without a DRM folder no DRM is set up.
  EXPECT_FALSE(DRMSessionFactory::isInitialized());
  EXPECT_TRUE(std::filesystem::is_directory(mDirectory / "storage" / "Metrics"));
  EXPECT_TRUE(std::filesystem::is_directory(mDirectory / "storage" / "Customer"));
  // Nothing of the customer's is stored yet: no database is made (nor
  // synced) for it at init.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  // The I/O pool was drained just before, so work that init posted there has already run and the
  // file is not merely late.
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "storage" / "Customer" / "CURRENT"));
}

TEST_F(EngineInitTest, MissingSettingsFileStillInitialises) {
  mPlayer = createPlayer();
  const PlayerConfig config = makeConfig("");
  EXPECT_EQ(mPlayer->init(config, ClientInfo{}, 1).code, EngineError::kNoError);
  // With empty settings the hint is the same 2 that the minimal settings give.
  EXPECT_EQ(mPlayer->getQueueSizeHint(), 2);
}

TEST_F(EngineInitTest, QueueSizeHintComesFromTheSettingsFile) {
  mPlayer = createPlayer();
  const PlayerConfig config = makeConfig(
      R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},
                     "network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},
                     "playbackEngine": {"queueSizeHint": 5}}})");
  ASSERT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kNoError);
  // 5 differs both from the 1 seen before init and from the default of 2, so it can only have come
  // from the file.
  EXPECT_EQ(mPlayer->getQueueSizeHint(), 5);
}

TEST_F(EngineInitTest, DrmFolderSetsUpTheDrmSessionFactory) {
  mPlayer = createPlayer();
  PlayerConfig config = makeConfig(test::minimalSettings());
  // The folder is the only change from the minimal configuration, with which the factory stays
  // uninitialised.
  config.drmFolder = (mDirectory / "drm").string();
  ASSERT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kNoError);
  EXPECT_TRUE(DRMSessionFactory::isInitialized());
}

TEST_F(EngineInitTest, MissingIdentityIsAnInvalidConfiguration) {
  // Each function blanks one field of an otherwise valid configuration, so every field is shown to
  // be required by itself.
  const std::function<void(VexlConfig&)> blanks[] = {
      [](VexlConfig& vexl) { vexl.appVersion.clear(); },
      [](VexlConfig& vexl) { vexl.deviceId.clear(); },
      [](VexlConfig& vexl) { vexl.deviceTypeId.clear(); },
  };
  for (const auto& blank : blanks) {
    // A new player for every case, because one whose init has failed refuses any later init,
    // whatever the configuration.
    mPlayer = createPlayer();
    PlayerConfig config = makeConfig(test::minimalSettings());
    blank(config.vexlConfig);
    LogCapture log;
    EXPECT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kInvalidConfiguration);
    // The refusal is told through the returned code. The log may mention it, but only below
    // Warning.
    for (const auto& record : log.records()) {
      EXPECT_LT(static_cast<int>(record.level), static_cast<int>(PlayerLogLevel::Warning))
          << record.message;
    }
    // The audio device was never touched and the engine is not usable.
    EXPECT_EQ(dynamic_cast<PlaybackEngine*>(mPlayer.get())->pipeline().current(), nullptr);
    EXPECT_TRUE(mPlayer->isPaused());
    // Read without draining a pool first: the failure is recorded on a thread that belongs to none
    // of the pools, so it was delivered directly. It carries sequence id 0 and
    // kEngineNotInitialized, although init itself returned kInvalidConfiguration.
    const auto failures = mPlaybackListener->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].sequenceId, 0);
    EXPECT_EQ(failures[0].code, EngineError::kEngineNotInitialized);
    EXPECT_EQ(failures[0].pool, Dispatcher::kUntrackedThread);
    // The old player is taken down before the next is made, and the listener is replaced so that
    // the count of failures starts again from zero. With the old listener the second case would
    // find two failures instead of one.
    shutdownEverything();
    mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
  }
}

TEST_F(EngineInitTest, FailingAudioDeviceEndsInitWithTheDriversError) {
  mPlayer = createPlayer();
  // Set up before init, so the virtual device fails while the engine is being brought up. The
  // ENODEV given here is what init must turn into kAudioDeviceUnavailable.
  VirtualAudioControl(mAudio).failCall("registerEndpointNotificationCallback",
                                       audio_result::fromErrno(ENODEV));
  LogCapture log;
  const EngineError result = mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0);
  EXPECT_EQ(result, EngineError::fromError(Error::kAudioDeviceUnavailable));
  EXPECT_EQ(log.containing("No audio output can be opened; the engine does not start").size(), 1u);
  // The missing device is told in words, not by its error code.
  EXPECT_TRUE(log.containing("kSystemCatastrophic").empty());
  EXPECT_TRUE(log.containing(kVersionLine).empty());

  auto* engine = dynamic_cast<PlaybackEngine*>(mPlayer.get());
  EXPECT_FALSE(engine->pipeline().isInitialized());
  EXPECT_TRUE(mPlayer->isPaused());
  ASSERT_EQ(mPlaybackListener->failures().size(), 1u);
  EXPECT_EQ(mPlaybackListener->failures()[0].code, EngineError::kEngineNotInitialized);

  // Init is not tried again on this player, and the host hears how to go on.
  EXPECT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kInvalidConfiguration);
  EXPECT_EQ(log.containing("Player init failed before; init refused: shut this player down and "
                           "make a new one")
                .size(),
            1u);
  EXPECT_TRUE(mPlayer->isPaused());

  // As the header says: this player shut down, a new one from the factory
  // starts on a device that opens, and plays.
  mPlayer->shutdown(false);
  mPlayer.reset();
  // The new player gets a virtual device without the scripted failure. The listener is new as
  // well, so the end of playback awaited below can only come from the second player.
  mAudio = VirtualAudioSystem::create(VirtualAudioSystem::Options{});
  mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
  mPlayer = createPlayer();
  ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  test::MediaFolder media("plenkor-reinit");
  // A tone of 0.3 seconds is played to its end, which shows that the new engine really renders and
  // does not merely report a successful init.
  const TrackListResult played =
      mPlayer->play({test::fileUri(media.makeTone("a.flac", 44100, 0.3))});
  ASSERT_EQ(played.error.code, EngineError::kNoError);
  // The wait is for the sequence id that play returned, so the end of some other track would not
  // satisfy it.
  ASSERT_TRUE(mPlaybackListener->log.waitFor(
      "finishedPlayback(" + std::to_string(played.entries.at(0).sequenceId) + ")"));
}

// A configuration refused by init is not taken on a second try either.
TEST_F(EngineInitTest, AnInitThatFailedOnItsConfigurationIsNotTriedAgain) {
  mPlayer = createPlayer();
  PlayerConfig config = makeConfig(test::minimalSettings());
  config.vexlConfig.deviceId.clear();
  ASSERT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kInvalidConfiguration);
  // Starts after the first init, so the one record counted below belongs to the second.
  LogCapture log;
  // This configuration is complete, so the refusal can only come from the failure remembered by
  // the player.
  EXPECT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kInvalidConfiguration);
  EXPECT_EQ(log.containing("Player init failed before").size(), 1u);
  EXPECT_FALSE(dynamic_cast<PlaybackEngine*>(mPlayer.get())->pipeline().isInitialized());
}

// The device chosen by name through the environment, as a host without a
// sound card sets it: no ALSA device has this name on any machine. Init says
// so with the driver's error, and a play asked for all the same is refused
// at once: nothing waits for audio that cannot come.
TEST_F(EngineInitTest, AnAlsaDeviceThatDoesNotOpenFailsInitWithTheDriversError) {
  mAudio.reset();  // the devices the environment chooses
  // Set before the player is made, so the name is in place whenever the engine looks it up.
  test::ScopedEnvironment device(AudioDeviceBackend::kEnvironmentVariable,
                                 "alsa:plenkor-no-such-device");
  mPlayer = createPlayer();
  LogCapture log;
  const EngineError result = mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0);
  EXPECT_EQ(result.code, EngineError::kAudioDeviceUnavailable) << result.description;
  EXPECT_EQ(log.containing("The ALSA device plenkor-no-such-device cannot be opened").size(), 1u);
  EXPECT_TRUE(log.containing(kVersionLine).empty());

  // The path does not exist either, but the error is that of an engine which is not initialised:
  // the play is refused before the missing file matters.
  const TrackListResult played = mPlayer->play({"file:///no/such/track.flac"});
  EXPECT_EQ(played.error.code, EngineError::kEngineNotInitialized);
  // Neither event may be heard, since a host told of a stall or a start would expect audio to
  // follow.
  EXPECT_TRUE(mPlaybackListener->log.starting("playbackStalled").empty());
  EXPECT_TRUE(mPlaybackListener->log.starting("startedPlayback").empty());
}

TEST_F(EngineInitTest, UnknownMarketplaceIsLoggedAndIgnored) {
  mPlayer = createPlayer();
  PlayerConfig config = makeConfig(test::minimalSettings());
  // Unlike a blank device id or app version, a marketplace that is not known does not stop init.
  // It leaves one record, at Info level.
  config.vexlConfig.marketplaceId = "NOT-A-MARKETPLACE";
  LogCapture log;
  EXPECT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kNoError);
  const auto ignored = log.containing("Ignoring unknown marketplace error");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, PlayerLogLevel::Info);
}

TEST_F(EngineInitTest, SecondInitIsRefusedAndKeepsTheFirst) {
  mPlayer = createPlayer();
  const PlayerConfig config = makeConfig(test::minimalSettings());
  ASSERT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kNoError);
  LogCapture log;
  EXPECT_EQ(mPlayer->init(config, ClientInfo{}, 0).code, EngineError::kInvalidConfiguration);
  EXPECT_EQ(log.containing("Player already initialized; init refused").size(), 1u);
  // The refusal must leave the running engine alone: its pipeline is still up after the second
  // call.
  EXPECT_TRUE(dynamic_cast<PlaybackEngine*>(mPlayer.get())->pipeline().isInitialized());
  // The logging listener is still connected once.
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  // Had the second init connected the listener again, each record would arrive twice and this
  // count would be 2.
  EXPECT_EQ(mLoggingListener->containing("init refused").size(), 1u);
}

TEST_F(EngineInitTest, ConcurrentInitsRunOneAfterTheOther) {
  mPlayer = createPlayer();
  const PlayerConfig config = makeConfig(test::minimalSettings());
  // Each thread writes only its own variable, and both are read after the joins, so the results
  // need no lock.
  int32_t first = 0;
  int32_t second = 0;
  std::thread a([&] { first = mPlayer->init(config, ClientInfo{}, 0).code; });
  std::thread b([&] { second = mPlayer->init(config, ClientInfo{}, 0).code; });
  a.join();
  b.join();
  // Either thread may win, so the two codes are compared as a pair without order. This relies on
  // kInvalidConfiguration being numerically smaller than kNoError; if the values changed places,
  // min and max would have to as well.
  EXPECT_EQ(std::min(first, second), EngineError::kInvalidConfiguration);
  EXPECT_EQ(std::max(first, second), EngineError::kNoError);
  EXPECT_TRUE(dynamic_cast<PlaybackEngine*>(mPlayer.get())->pipeline().isInitialized());
}

TEST_F(EngineInitTest, ThrowingLoggingListenerIsDroppedWithoutLooping) {
  // Set before the player exists, so even the first record it is handed makes the listener throw.
  mLoggingListener->throwOnEveryCall = true;
  mPlayer = createPlayer();
  LogCapture log;
  ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  // The version line was recorded exactly once: the throwing neither lost it nor had it delivered
  // again.
  EXPECT_EQ(mLoggingListener->containing(kVersionLine).size(), 1u);
  // A logged exception would itself be a record for the listener, which would throw again, and so
  // on without end. That no such record exists shows the loop is not entered.
  EXPECT_TRUE(log.containing("Exception on thread").empty());
}

TEST_F(EngineInitTest, PipelineSignalsReachTheHostOnTheCallbackThread) {
  mPlayer = createPlayer();
  ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
            EngineError::kNoError);
  auto* engine = dynamic_cast<PlaybackEngine*>(mPlayer.get());
  ASSERT_TRUE(engine->pipeline().isInitialized());
  // What the frame queue reports on the render thread and the pipeline's own
  // muted signal both reach the listener unchanged.
  AudioPipeline* pipeline = engine->pipeline().current();
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [pipeline] {
    // Two different values, so that arguments swapped on the way would show in the relayed text.
    pipeline->getFrameQueue()->progress(5, 61000);
    pipeline->mMutedSignal(true);
  }));
  // Drained only after the task on the main pool has finished. In the other order the drain could
  // end before the signals were passed on.
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  // The whole list is compared, so it also checks that progress comes before muted, that nothing
  // else was relayed, and that both arrived on the callback pool.
  EXPECT_EQ(mPlaybackListener->relayed(),
            (std::vector<std::string>{"progress 5 61000 on kApplicationCallbackThread",
                                      "muted 1 on kApplicationCallbackThread"}));
}

}  // namespace
}  // namespace plenkor
