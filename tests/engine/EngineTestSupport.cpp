/*
 * Turns what the engine reports to its host into records a test can read back, and runs an engine
 * from set-up to full shutdown around a test. Callbacks are stored under a mutex with the pool
 * they ran on, and wake a test thread that waits with a time limit. The base fixture makes a
 * temporary folder, virtual audio and listeners; the test then creates and initialises a player,
 * and teardown stops the engine and the process-wide services before it deletes the folder. The
 * loopback fixture wraps that sequence: its service runs before the engine is built, and its media
 * folder and certificate settings go only after the engine has stopped.
 */
#include "engine/EngineTestSupport.h"

#include "audio/AudioDriverImpl.h"
#include "config/Config.h"
#include "core/Broker.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlayerCreation.h"
#include "http/HttpTestSupport.h"
#include "metrics/Metrics.h"
#include "network/Client.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/TestService.h"
#include "support/TestServiceFixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace plenkor {
namespace test {

// The record is stored and waiters are woken before the optional throw, so a test can also find
// the message whose delivery failed.
void RecordingLoggingListener::logMessage(std::int64_t, PlayerLogLevel level,
                                          const std::string& message, const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back({message, Dispatcher::currentPoolType(), level});
    mArrived.notify_all();
  }
  if (throwOnEveryCall) throw std::runtime_error("logging listener failed");
}

// Returns a copy, so callers can walk the records without the lock while more arrive.
std::vector<LoggedRecord> RecordingLoggingListener::records() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords;
}

// To look only at what follows an action, take records().size() before it and pass that as `from`:
// with 5 records so far, the search starts at index 5.
bool RecordingLoggingListener::waitForRecord(const std::string& text, size_t from) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, kPoolTimeout, [&] {
    // Checked first, because begin() + from would lie beyond the end when fewer than `from`
    // records have arrived.
    if (from >= mRecords.size()) return false;
    return std::any_of(mRecords.begin() + from, mRecords.end(), [&](const LoggedRecord& record) {
      return record.message.find(text) != std::string::npos;
    });
  });
}

// Takes no lock itself: records() locks the mutex, which is not recursive, and the search runs on
// the copy.
std::vector<LoggedRecord> RecordingLoggingListener::containing(const std::string& text) const {
  std::vector<LoggedRecord> found;
  for (const LoggedRecord& record : records()) {
    if (record.message.find(text) != std::string::npos) found.push_back(record);
  }
  return found;
}

namespace {

// Reads the pool of the calling thread, so it has to run on the thread that delivers the callback,
// not later on the test's thread.
std::string onPool() { return " on " + Dispatcher::poolTypeName(Dispatcher::currentPoolType()); }

std::string flag(bool value) { return value ? "1" : "0"; }

// Only the code goes into a log line; the description is left out, so expected lines do not depend
// on its wording.
std::string describe(const EngineError& error) { return std::to_string(error.code); }

std::string describe(const FrequencySettings& settings) {
  return "{" + std::to_string(settings.gain) + "," + std::to_string(settings.minGain) + "," +
         std::to_string(settings.maxGain) + "}";
}

}  // namespace

void CallLog::add(const std::string& call) {
  // Notified under the lock: a waiter that sees the call may go on to
  // destroy the log as soon as the lock is free.
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back(call);
  mArrived.notify_all();
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCalls;
}

// rfind with position 0 can match only at the start of the line. The prefix "startedPlayback(7"
// also matches "startedPlayback(70)"; include the closing parenthesis to pin the argument.
std::vector<std::string> CallLog::starting(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls()) {
    if (call.rfind(prefix, 0) == 0) found.push_back(call);
  }
  return found;
}

bool CallLog::waitFor(const std::string& prefix) const { return waitForCount(prefix, 1); }

// Scans each line once: `looked` survives the wake-ups, and the log only grows. With 3 lines and
// no match it waits for the size to leave 3, then resumes at index 3.
bool CallLog::waitForWhileCalled(const std::string& prefix) const {
  std::unique_lock<std::mutex> lock(mMutex);
  size_t looked = 0;
  for (;;) {
    for (; looked < mCalls.size(); ++looked) {
      if (mCalls[looked].rfind(prefix, 0) == 0) return true;
    }
    // Read under the lock the scan held, so no line can slip in between the scan and the wait.
    const size_t seen = mCalls.size();
    // Each new line starts a fresh kPoolTimeout; the result is false only when a whole timeout
    // passes without the log growing.
    if (!mArrived.wait_for(lock, kPoolTimeout, [&] { return mCalls.size() != seen; })) return false;
  }
}

// Recounts the whole log at each wake-up, including lines that arrived before the call. To wait
// for one more after 2 matching lines, pass 3.
bool CallLog::waitForCount(const std::string& prefix, size_t count) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, kPoolTimeout, [&] {
    size_t found = 0;
    for (const std::string& call : mCalls) {
      if (call.rfind(prefix, 0) == 0) ++found;
    }
    return found >= count;
  });
}

// The common path of the listener calls: log the line, run the hook, then throw if the method is
// named in throwFrom. A waiter on the log can therefore wake while the hook is still running, and
// a hook that throws itself keeps the throwFrom step from being reached.
void RecordingPlaybackListener::record(const std::string& method, const std::string& args) {
  log.add(method + "(" + args + ")" + onPool());
  std::function<void(const std::string&)> onCall;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The copy and the count belong to one critical section: setOnCall either sees this call
    // counted and waits for it, or has already put the new function in place. The hook then runs
    // without the lock, so it may call setOnCall or failures() itself.
    onCall = mOnCall;
    if (onCall) ++mCallsUnderWay;
  }
  if (onCall) {
    // Counted until it returns, also when it throws: setOnCall waits for it.
    struct Ended {
      RecordingPlaybackListener& listener;
      ~Ended() {
        --tCallsHere;
        // Notified under the lock, so mCallEnded is no longer touched once a waiting setOnCall can
        // return.
        std::lock_guard<std::mutex> lock(listener.mMutex);
        --listener.mCallsUnderWay;
        listener.mCallEnded.notify_all();
      }
    };
    ++tCallsHere;
    Ended ended{*this};
    onCall(method);
  }
  for (const std::string& name : throwFrom) {
    if (name != method) continue;
    // An int does not derive from std::exception, so it passes any handler for that type and
    // exercises the engine's other catch path.
    if (throwNonStandard) throw 7;
    throw std::runtime_error("listener failed");
  }
}

// Needs no lock, being one counter for each thread. A hook that leads to another recorded call on
// the same thread raises it to 2.
thread_local int RecordingPlaybackListener::tCallsHere = 0;

void RecordingPlaybackListener::setOnCall(std::function<void(const std::string& method)> fn) {
  std::unique_lock<std::mutex> lock(mMutex);
  // A call under way runs its own copy, so replacing mOnCall does not destroy the function beneath
  // it.
  mOnCall = std::move(fn);
  // A call of the old function still running on another thread may use what
  // it refers to (often the caller's locals): it ends before this returns.
  // One running on this thread, which is setting a new one, is left to end.
  mCallEnded.wait(lock, [this] { return mCallsUnderWay <= tCallsHere; });
}

void RecordingPlaybackListener::startedPlayback(int32_t id) {
  record("startedPlayback", std::to_string(id));
}
void RecordingPlaybackListener::playbackPaused(bool paused) {
  record("playbackPaused", flag(paused));
}
// The new track comes first in the line: going from track 1 to track 2 logs
// "skippedToNextTrack(2,1)".
void RecordingPlaybackListener::skippedToNextTrack(int32_t next, int32_t previous) {
  record("skippedToNextTrack", std::to_string(next) + "," + std::to_string(previous));
}
void RecordingPlaybackListener::finishedPlayback(int32_t id) {
  record("finishedPlayback", std::to_string(id));
}
void RecordingPlaybackListener::playbackStalled(bool stalled, int32_t id) {
  record("playbackStalled", flag(stalled) + "," + std::to_string(id));
}
void RecordingPlaybackListener::trackInitFailed(int32_t id, const EngineError& error) {
  record("trackInitFailed", std::to_string(id) + "," + describe(error));
}
void RecordingPlaybackListener::seekFinished(int64_t position) {
  record("seekFinished", std::to_string(position));
}
void RecordingPlaybackListener::seekFailed(const EngineError& error) {
  record("seekFailed", describe(error));
}
void RecordingPlaybackListener::liveStreamUpdated(int64_t liveStartTime) {
  record("liveStreamUpdated", std::to_string(liveStartTime));
}

// The failure is stored before the line is logged, so once a wait on `log` sees the line,
// failures() already holds the entry. The inner block must end before record(), which locks the
// same non-recursive mutex.
void RecordingPlaybackListener::trackPlaybackFailed(int32_t sequenceId, const EngineError& error) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.push_back({sequenceId, error.code, Dispatcher::currentPoolType()});
  }
  record("trackPlaybackFailed", std::to_string(sequenceId) + "," + describe(error));
}

// Stored before logging and outside record()'s lock, for the same reasons as trackPlaybackFailed.
// Progress and mute changes share mRelayed, which keeps their relative order.
void RecordingPlaybackListener::playbackProgressed(int32_t sequenceId, int64_t positionMs) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRelayed.push_back("progress " + std::to_string(sequenceId) + " " + std::to_string(positionMs) +
                       onPool());
  }
  record("playbackProgressed", std::to_string(sequenceId) + "," + std::to_string(positionMs));
}

void RecordingPlaybackListener::prebufferChanged(int32_t id, int64_t positionMs,
                                                 int64_t bufferedEndMs) {
  record("prebufferChanged", std::to_string(id) + "," + std::to_string(positionMs) + "," +
                                 std::to_string(bufferedEndMs));
}

void RecordingPlaybackListener::mutedChanged(bool muted) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRelayed.push_back(std::string("muted ") + flag(muted) + onPool());
  }
  record("mutedChanged", flag(muted));
}

// A stream prints 0.5 as "0.5", where std::to_string would give "0.500000"; expected lines use the
// short form.
void RecordingPlaybackListener::playbackVolumeChanged(double volume) {
  std::ostringstream text;
  text << volume;
  record("playbackVolumeChanged", text.str());
}
void RecordingPlaybackListener::equalizerSettingsChanged(const EqualizerSettings& settings,
                                                         bool applied) {
  std::string gains;
  for (const EqualizerBand& band : settings.bands) {
    // `gains` is empty only before the first band, so the separator goes between bands and not in
    // front. No bands at all gives "[]".
    gains += (gains.empty() ? "" : " ") + std::to_string(band.gain);
  }
  record("equalizerSettingsChanged", "[" + gains + "]," + flag(applied));
}
void RecordingPlaybackListener::bassSettingsChanged(const FrequencySettings& settings,
                                                    bool applied) {
  record("bassSettingsChanged", describe(settings) + "," + flag(applied));
}
void RecordingPlaybackListener::trebleSettingsChanged(const FrequencySettings& settings,
                                                      bool applied) {
  record("trebleSettingsChanged", describe(settings) + "," + flag(applied));
}
void RecordingPlaybackListener::audioAttributesChanged(const AudioAttributes& attributes) {
  record("audioAttributesChanged", std::to_string(attributes.sampleRate) + "," +
                                       std::to_string(attributes.bitDepth) + "," +
                                       std::to_string(attributes.deviceCapability.maxSampleRate));
}

std::vector<PlaybackFailure> RecordingPlaybackListener::failures() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFailures;
}

std::vector<std::string> RecordingPlaybackListener::relayed() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRelayed;
}

// The logged name is made from the method's own name by #Method, so the two cannot drift apart:
// trackStreamed for id 3 logs "trackStreamed(3)" and the pool. The attributes are not recorded.
#define PLENKOR_RECORD_METRICS(Method)                                         \
  void RecordingMetricsListener::Method(int32_t id, const MTSAttributes&) {    \
    log.add(std::string(#Method) + "(" + std::to_string(id) + ")" + onPool()); \
  }
PLENKOR_RECORD_METRICS(streamingInitiated)
PLENKOR_RECORD_METRICS(trackStreamed)
PLENKOR_RECORD_METRICS(localPlaybackFinished)
PLENKOR_RECORD_METRICS(trackPlayedLocally)
PLENKOR_RECORD_METRICS(streamingInitFailed)
PLENKOR_RECORD_METRICS(playbackTerminated)
#undef PLENKOR_RECORD_METRICS

void RecordingMetricsListener::streamingRequiredRebuffering(int32_t id, float seconds,
                                                            const MTSAttributes&) {
  // Formatted through a stream to keep the seconds short: 1.5 stays "1.5".
  std::ostringstream text;
  text << "streamingRequiredRebuffering(" << id << "," << seconds << ")" << onPool();
  log.add(text.str());
}

void RecordingConcurrencyListener::inactivityThresholdReceived(int64_t threshold) {
  log.add("inactivityThresholdReceived(" + std::to_string(threshold) + ")" + onPool());
}

// The responses are logged by number only: id 4 with two responses gives
// "maximumConcurrencyReached(4,2)".
void RecordingConcurrencyListener::maximumConcurrencyReached(
    int32_t id, const std::vector<StreamingStatusResponse>& responses) {
  log.add("maximumConcurrencyReached(" + std::to_string(id) + "," +
          std::to_string(responses.size()) + ")" + onPool());
}

// The token itself stays out of the line, which therefore reads the same whatever credentials a
// test sets.
std::string RecordingAuthenticationListener::getAccessToken() {
  log.add("getAccessToken()" + onPool());
  return accessToken;
}

std::string RecordingAuthenticationListener::getSigningKey() {
  log.add("getSigningKey()" + onPool());
  return signingKey;
}

// Holding the notifier is what isMonitoring() tests for. It is kept alive until stopMonitoring()
// but not called, so no change of reachability is ever reported through it.
void StaticNetworkStatusProvider::startMonitoring(
    const std::shared_ptr<NetworkReachabilityNotifier>& notifier) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifier = notifier;
}

void StaticNetworkStatusProvider::stopMonitoring() {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifier.reset();
}

bool StaticNetworkStatusProvider::isMonitoring() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNotifier != nullptr;
}

// The first entry goes with throwNonStandard = false and contains the text record() throws, so the
// two must change together. The second line is also the tail of the first, so a substring search
// for it matches both.
std::vector<ListenerThrow> listenerThrows(const std::string& call) {
  const std::string description = "Caught exception from client callback: " + call;
  return {{false, "Caught exception: listener failed, message: " + description},
          {true, description}};
}

// The promise is shared with the thread, and `work` is copied into it, so neither depends on this
// function's parameters.
void underWatchdog(const std::string& what, std::chrono::seconds limit,
                   const std::function<void()>& work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread host([work, done] {
    // `work` must not throw: an exception leaving a thread's function ends the process through
    // std::terminate.
    work();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not return within %lld s\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, which might block on what the hung thread holds;
    // hence the explicit flush before it.
    std::_Exit(EXIT_FAILURE);
  }
  // Setting the promise is the thread's last step, so this join is short. It is still needed,
  // since destroying a joinable std::thread terminates the process.
  host.join();
}

std::string minimalSettings() { return minimalSettings(""); }

// `members` goes in directly before "belvo", which is why it has to end with a comma: "a": 1,
// gives {"zarnel": {"a": 1,"belvo": ...
std::string minimalSettings(const std::string& members) {
  // The account service too: credentials make the engine ask it.
  return R"({"zarnel": {)" + members + R"("belvo": {"endpoint": "http://127.0.0.1:1/"},
                        "endpoints": {"kolvast_global": "http://127.0.0.1:1/",
                                      "MKT-AU": {"kolvast": "http://127.0.0.1:1/"}},
                        "network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}}}})";
}

void EngineFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-engine-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so mDirectory can be taken only afterwards.
  // On failure SetUp returns here with the listeners still null, and TearDown runs all the same.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  mDirectory = pattern;
  mAudio = VirtualAudioSystem::create(VirtualAudioSystem::Options{});
  mPlaybackListener = std::make_shared<RecordingPlaybackListener>();
  mLoggingListener = std::make_shared<RecordingLoggingListener>();
  mMetricsListener = std::make_shared<RecordingMetricsListener>();
  mConcurrencyListener = std::make_shared<RecordingConcurrencyListener>();
  mAuthenticationListener = std::make_shared<RecordingAuthenticationListener>();
  mNetworkProvider = std::make_shared<StaticNetworkStatusProvider>();
}

// The engine stops before its folder is removed, as its settings and storage lie there. With the
// error_code overload, a failed removal does not throw out of the teardown.
void EngineFixture::TearDown() {
  shutdownEverything();
  std::error_code ignored;
  std::filesystem::remove_all(mDirectory, ignored);
}

// Does not set mPlayer: a test that calls this directly keeps the player itself, and
// shutdownEverything() calls shutdown(false) only on mPlayer.
std::shared_ptr<Player> EngineFixture::createPlayer() {
  // The driver's function holds its own reference to the device, so replacing mAudio later affects
  // only players made after that.
  auto driver = mAudio ? std::make_shared<AudioDriverImpl>([audio = mAudio] { return audio; })
                       : std::make_shared<AudioDriverImpl>();
  return createPlayerWithDriver(mPlaybackListener, mLoggingListener, mMetricsListener,
                                mAuthenticationListener, mConcurrencyListener, mNetworkProvider,
                                nullptr, driver);
}

// The paths are the same for each call within a test: a second call overwrites the settings file
// and finds the storage folder as the engine left it, which suits restarting a player on its old
// data.
PlayerConfig EngineFixture::makeConfig(const std::string& settingsJson) {
  PlayerConfig config;
  config.configFilePath = (mDirectory / "settings.json").string();
  // The stream closes at the end of this block, so the settings are on disk before init reads
  // them. With empty settings, a file from an earlier call stays in place.
  if (!settingsJson.empty()) {
    std::ofstream out(config.configFilePath, std::ios::binary | std::ios::trunc);
    out << settingsJson;
  }
  config.storageFolder = (mDirectory / "storage").string();
  std::filesystem::create_directories(config.storageFolder);
  config.backupExcludedPath = (mDirectory / "backup").string();
  config.vexlConfig.customerId = "customer-1";
  config.vexlConfig.deviceTypeId = "device-type-1";
  config.vexlConfig.deviceId = "device-1";
  config.vexlConfig.appVersion = "1.0.0";
  // minimalSettings() keys an account service address by marketplace, so that key and this choice
  // have to agree.
  config.vexlConfig.marketplaceId = Config::getSupportedMarketplaceIds().front();
  config.vexlConfig.musicTerritory = "US";
  return config;
}

// An ASSERT here returns only from this function; a test that cannot go on without a player should
// check HasFatalFailure() after the call.
void EngineFixture::initPlayer(const std::function<void(PlayerConfig&)>& adjust) {
  // Stored before init, so that teardown shuts the player down even when init fails.
  mPlayer = createPlayer();
  PlayerConfig config = makeConfig(minimalSettings());
  // Runs last, so it can override any field, including the path of the settings file already
  // written.
  if (adjust) adjust(config);
  const EngineError result = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
  ASSERT_EQ(result.code, EngineError::kNoError) << result.description;
  // Let what init left to the callback pool run before the test goes on.
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
}

// May run twice in one test, as when closeWavDevice() is followed by TearDown.
void EngineFixture::shutdownEverything() {
  // The engine's own shutdown first; what follows stops whatever a test
  // started without a player, and does nothing for what is gone already.
  if (mPlayer) mPlayer->shutdown(false);
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    // Caught for each pool separately, so one that was never created does not keep the rest from
    // being destroyed.
    try {
      Dispatcher::destroyPool(type);
    } catch (const Dispatcher::InvalidThreadException&) {
      // Never created by this test.
    }
  }
  Dispatcher::shutdown();
  // Dropped only once the pools and the Dispatcher are stopped, not while their threads may still
  // be running its work.
  mPlayer.reset();
  Config::shutdown();
  // Absent when a SetUp failed before it was made.
  if (mNetworkProvider) mNetworkProvider->stopMonitoring();
  NetworkStatus::shutdown();
  Http::Client::shutdown();
  Metrics::shutdown();
  if (CustomerSubscription::isInitialized()) CustomerSubscription::shutdown();
  Authenticator::shutdown();
  DRMSessionFactory::shutdown();
  Broker::shutdown();
}

LoopbackEngineFixture::LoopbackEngineFixture(Options options) : mOptions(std::move(options)) {}

// Defined here, where TestService, MediaFolder and ScopedEnvironment are complete: the header only
// declares them, and unique_ptr needs the full type to delete.
LoopbackEngineFixture::~LoopbackEngineFixture() = default;

// The flag is shared by all suites built on this fixture, so it is cleared for the next one to
// start its own service. A derived fixture that declares its own TearDownTestSuite hides this one
// and has to call it.
void LoopbackEngineFixture::TearDownTestSuite() {
  SuiteTestService::stop();
  sSuiteServiceTried = false;
}

void LoopbackEngineFixture::SetUp() {
  if (mOptions.life == ServiceLife::kTest) {
    try {
      mOwnService = std::make_unique<TestService>();
    } catch (const std::exception& e) {
      FAIL() << "the loopback test service is not running: " << e.what();
    }
    mService = mOwnService.get();
  } else {
    // Started once for the suite, by its first test.
    if (!sSuiteServiceTried) {
      // Set before the attempt, so a failed start is not repeated: later tests of the suite go
      // straight to the assertion and report the same start error.
      sSuiteServiceTried = true;
      SuiteTestService::start();
    }
    mService = SuiteTestService::get();
    ASSERT_TRUE(mService) << "the loopback test service is not running: "
                          << SuiteTestService::startError();
  }
  EngineFixture::SetUp();
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // here before going on.
  if (HasFatalFailure()) return;
  if (!mOptions.mediaFolder.empty()) mMedia = std::make_unique<MediaFolder>(mOptions.mediaFolder);
  // Replaces the device the base SetUp made, hence the order. wavDevice requires a mediaFolder
  // name, because mMedia is null without one.
  if (mOptions.wavDevice) useWavDevice(mMedia->path("out.wav"));
  if (mOptions.trustService) trustService();
}

// The certificate variables and the media folder outlast the engine, which may use them until it
// stops. A service made for this test lasts longer still, until the fixture object is destroyed.
void LoopbackEngineFixture::TearDown() {
  EngineFixture::TearDown();
  if (mReporting) Metrics::shutdown();
  mCertFile.reset();
  mCaBundle.reset();
  mMedia.reset();
}

// Needs mService, so it can be called only once SetUp has chosen the service. The overrides last
// as long as the two members that hold them.
void LoopbackEngineFixture::trustService() {
  mCaBundle = std::make_unique<ScopedEnvironment>("CURL_CA_BUNDLE", mService->caFile().c_str());
  mCertFile = std::make_unique<ScopedEnvironment>("SSL_CERT_FILE", mService->caFile().c_str());
}

// Call it before createPlayer() or initPlayer(): a driver already made keeps the device it
// captured.
void LoopbackEngineFixture::useWavDevice(const std::string& wavPath, bool freeRunning) {
  mWav = wavPath;
  VirtualAudioSystem::Options options;
  options.wavPath = mWav;
  options.freeRunning = freeRunning;
  mAudio = VirtualAudioSystem::create(std::move(options));
}

// The player goes first, since its driver also holds the device; resetting mAudio then drops the
// fixture's own reference. A player created after this uses the environment's devices unless a new
// device is installed.
void LoopbackEngineFixture::closeWavDevice() {
  shutdownEverything();
  mAudio.reset();
}

void LoopbackEngineFixture::reportMetricsTo(
    const std::shared_ptr<Metrics::MetricReporter>& reporter) {
  Metrics::setReporter(reporter);
  mReporting = true;
}

}  // namespace test
}  // namespace plenkor
