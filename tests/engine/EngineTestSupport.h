// Recording host listeners and a fixture that makes a player through the
// factory on the virtual audio device and takes every process-wide service
// it started down again, in the order the engine's own shutdown uses; and
// the same fixture beside the loopback test service, for the end-to-end tests.
#pragma once

#include "core/Dispatcher.h"
#include "metrics/MetricReporter.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkReachabilityNotifier.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerConfig.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct LoggedRecord {
  std::string message;
  Dispatcher::PoolType pool;
  PlayerLogLevel level;
};

class RecordingLoggingListener : public LoggingListener {
 public:
  void logMessage(std::int64_t timeMs, PlayerLogLevel level, const std::string& message,
                  const std::string& line) override;
  std::vector<LoggedRecord> records() const;
  std::vector<LoggedRecord> containing(const std::string& text) const;
  // Waits until a record containing `text` has arrived, at or after the
  // `from`th: records reach the host on a pool of their own, after what the
  // engine did meanwhile. False after kPoolTimeout.
  bool waitForRecord(const std::string& text, size_t from = 0) const;

  // Every call throws after recording.
  bool throwOnEveryCall = false;

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<LoggedRecord> mRecords;
};

struct PlaybackFailure {
  int32_t sequenceId;
  int32_t code;
  Dispatcher::PoolType pool;
};

// Every listener call as one line, "name(args) on <pool>", in arrival order.
class CallLog {
 public:
  void add(const std::string& call);
  std::vector<std::string> calls() const;
  // The lines that begin with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const;
  // Waits until a line beginning with `prefix` has arrived; false after
  // kPoolTimeout (it never came).
  bool waitFor(const std::string& prefix) const;
  // As waitFor, until `count` such lines have arrived.
  bool waitForCount(const std::string& prefix, size_t count) const;
  // As waitFor, for a wait whose length grows with the work (a long queue):
  // kPoolTimeout counts from the latest line, so it fails only when the
  // calls stop coming, never because the machine is slow.
  bool waitForWhileCalled(const std::string& prefix) const;

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<std::string> mCalls;
};

// Records every call in `log` ("startedPlayback(7) on kApplicationCallbackThread").
class RecordingPlaybackListener : public PlaybackListener {
 public:
  void startedPlayback(int32_t sequenceId) override;
  void playbackPaused(bool paused) override;
  void skippedToNextTrack(int32_t newSequenceId, int32_t previousSequenceId) override;
  void finishedPlayback(int32_t sequenceId) override;
  void playbackStalled(bool stalled, int32_t sequenceId) override;
  void trackInitFailed(int32_t sequenceId, const EngineError& error) override;
  void seekFinished(int64_t position) override;
  void seekFailed(const EngineError& error) override;
  void liveStreamUpdated(int64_t liveStartTime) override;
  void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) override;
  void playbackProgressed(int32_t sequenceId, int64_t positionMs) override;
  void prebufferChanged(int32_t sequenceId, int64_t positionMs, int64_t bufferedEndMs) override;
  void mutedChanged(bool muted) override;
  void playbackVolumeChanged(double volume) override;
  void equalizerSettingsChanged(const EqualizerSettings& settings, bool applied) override;
  void bassSettingsChanged(const FrequencySettings& settings, bool applied) override;
  void trebleSettingsChanged(const FrequencySettings& settings, bool applied) override;
  void audioAttributesChanged(const AudioAttributes& attributes) override;

  std::vector<PlaybackFailure> failures() const;
  // "progress <id> <ms> on <pool>" and "muted <0|1> on <pool>", in order.
  std::vector<std::string> relayed() const;

  CallLog log;
  // Methods named here throw after recording: a std::runtime_error("listener
  // failed"), or an int when `throwNonStandard` is set.
  std::vector<std::string> throwFrom;
  bool throwNonStandard = false;
  // Runs inside every call, after recording (for calls back into the player).
  // Safe to set while calls arrive on the callback thread: once it returns,
  // no call of the function it replaced is still running on another thread.
  void setOnCall(std::function<void(const std::string& method)> fn);

 private:
  void record(const std::string& method, const std::string& args);

  // Calls of the function under way on this thread.
  static thread_local int tCallsHere;

  mutable std::mutex mMutex;
  std::condition_variable mCallEnded;
  int mCallsUnderWay = 0;
  std::function<void(const std::string& method)> mOnCall;
  std::vector<PlaybackFailure> mFailures;
  std::vector<std::string> mRelayed;
};

// Sets the listener's hook for a scope and clears it on every way out (a
// failed ASSERT's early return too), so that no call runs a hook whose
// references to the scope's locals are gone.
class ScopedOnCall {
 public:
  ScopedOnCall(RecordingPlaybackListener& listener,
               std::function<void(const std::string& method)> fn)
      : mListener(listener) {
    mListener.setOnCall(std::move(fn));
  }
  ~ScopedOnCall() { mListener.setOnCall({}); }
  ScopedOnCall(const ScopedOnCall&) = delete;
  ScopedOnCall& operator=(const ScopedOnCall&) = delete;

 private:
  RecordingPlaybackListener& mListener;
};

class RecordingMetricsListener : public MetricsListener {
 public:
  void streamingInitiated(int32_t id, const MTSAttributes&) override;
  void trackStreamed(int32_t id, const MTSAttributes&) override;
  void localPlaybackFinished(int32_t id, const MTSAttributes&) override;
  void trackPlayedLocally(int32_t id, const MTSAttributes&) override;
  void streamingInitFailed(int32_t id, const MTSAttributes&) override;
  void playbackTerminated(int32_t id, const MTSAttributes&) override;
  void streamingRequiredRebuffering(int32_t id, float seconds, const MTSAttributes&) override;
  CallLog log;
};

class RecordingConcurrencyListener : public ConcurrencyListener {
 public:
  void inactivityThresholdReceived(int64_t threshold) override;
  void maximumConcurrencyReached(int32_t id,
                                 const std::vector<StreamingStatusResponse>& responses) override;
  CallLog log;
};

// Counts its calls; the credentials are "token" and "key" unless a test
// sets others before the engine asks.
class RecordingAuthenticationListener : public AuthenticationListener {
 public:
  std::string getAccessToken() override;
  std::string getSigningKey() override;
  CallLog log;
  std::string accessToken = "token";
  std::string signingKey = "key";
};

class SilentMetricsListener : public MetricsListener {
 public:
  void streamingInitiated(int32_t, const MTSAttributes&) override {}
  void trackStreamed(int32_t, const MTSAttributes&) override {}
  void localPlaybackFinished(int32_t, const MTSAttributes&) override {}
  void trackPlayedLocally(int32_t, const MTSAttributes&) override {}
  void streamingInitFailed(int32_t, const MTSAttributes&) override {}
  void playbackTerminated(int32_t, const MTSAttributes&) override {}
  void streamingRequiredRebuffering(int32_t, float, const MTSAttributes&) override {}
};

class SilentAuthenticationListener : public AuthenticationListener {
 public:
  std::string getAccessToken() override { return {}; }
  std::string getSigningKey() override { return {}; }
};

class SilentConcurrencyListener : public ConcurrencyListener {
 public:
  void inactivityThresholdReceived(int64_t) override {}
  void maximumConcurrencyReached(int32_t, const std::vector<StreamingStatusResponse>&) override {}
};

// A connected network whose monitoring only records that it was started.
class StaticNetworkStatusProvider : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return "Ethernet"; }
  bool isConnected() override { return true; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>& notifier) override;
  void stopMonitoring() override;
  bool isMonitoring() const;

 private:
  mutable std::mutex mMutex;
  std::shared_ptr<NetworkReachabilityNotifier> mNotifier;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // As the factory makes it, with the recording listeners and the static
  // provider, playing to mAudio; to the environment's devices when mAudio is
  // empty.
  std::shared_ptr<Player> createPlayer();
  // A configuration whose settings file holds `settingsJson` (none written
  // when empty) and whose storage folder is a fresh sub-folder.
  PlayerConfig makeConfig(const std::string& settingsJson = "{}");
  // Creates the player and initialises it with makeConfig(minimalSettings())
  // after `adjust`, expecting success; returns once the engine's event
  // subscriptions are in place.
  void initPlayer(const std::function<void(PlayerConfig&)>& adjust = {});
  // Stops pools, Dispatcher and every service init starts, then drops the player.
  void shutdownEverything();

  std::filesystem::path mDirectory;
  std::shared_ptr<VirtualAudioSystem> mAudio;
  std::shared_ptr<RecordingPlaybackListener> mPlaybackListener;
  std::shared_ptr<RecordingLoggingListener> mLoggingListener;
  std::shared_ptr<RecordingMetricsListener> mMetricsListener;
  std::shared_ptr<RecordingConcurrencyListener> mConcurrencyListener;
  std::shared_ptr<RecordingAuthenticationListener> mAuthenticationListener;
  std::shared_ptr<StaticNetworkStatusProvider> mNetworkProvider;
  std::shared_ptr<Player> mPlayer;
};

class TestService;
class MediaFolder;
class ScopedEnvironment;

// An engine fixture beside the loopback test service, with what the
// end-to-end tests set around it: a media folder, trust in the service's test
// CA, the real-time WAV device, a metrics reporter. Each is taken down again
// after the engine.
class LoopbackEngineFixture : public EngineFixture {
 protected:
  // The service of the whole suite (started before its first test, stopped
  // after its last), or a fresh one for each test.
  enum class ServiceLife { kSuite, kTest };
  struct Options {
    ServiceLife life = ServiceLife::kSuite;
    // A media folder of this name prefix in mMedia; none when empty.
    std::string mediaFolder;
    // CURL_CA_BUNDLE and SSL_CERT_FILE name the service's CA for the test.
    bool trustService = false;
    // The real-time WAV device, writing "out.wav" of the media folder (mWav).
    bool wavDevice = false;
  };

  explicit LoopbackEngineFixture(Options options);
  ~LoopbackEngineFixture() override;

  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The service's CA is trusted from here to the end of the test.
  void trustService();
  // Installs the WAV device writing `wavPath` (kept in mWav) for the players
  // made after it: in real time, or as fast as frames come.
  void useWavDevice(const std::string& wavPath, bool freeRunning = false);
  // Ends the engine and the WAV device: the file is complete afterwards.
  void closeWavDevice();
  // Installs the metrics reporter; the front is shut down after the engine.
  void reportMetricsTo(const std::shared_ptr<Metrics::MetricReporter>& reporter);

  TestService* mService = nullptr;
  std::unique_ptr<MediaFolder> mMedia;
  std::string mWav;

 private:
  Options mOptions;
  std::unique_ptr<TestService> mOwnService;
  std::unique_ptr<ScopedEnvironment> mCaBundle;
  std::unique_ptr<ScopedEnvironment> mCertFile;
  bool mReporting = false;
  // Whether this suite has tried to start its service.
  inline static bool sSuiteServiceTried = false;
};

// The two ways a guarded listener call can throw, each with the error line
// the guard logs for it: a std::exception ("listener failed", as the
// recording listener throws it) or any other value. `call` is
// "PlaybackListener::seekFinished" and the like.
struct ListenerThrow {
  bool nonStandard;
  std::string line;
};
std::vector<ListenerThrow> listenerThrows(const std::string& call);

// Runs `work` on a host thread of its own. When it has not returned within
// `limit` the test has hung: the hung thread cannot be taken back, so the
// failure is printed and the process ends at once.
void underWatchdog(const std::string& what, std::chrono::seconds limit,
                   const std::function<void()>& work);

// The settings every test file starts from: the remote-configuration query
// and the account service (for the first supported marketplace) go to a
// closed loopback port without retries, so they fail at once without leaving
// the host and no sync is still waiting when the test ends.
std::string minimalSettings();
// The same with `members` (each followed by a comma) added to the "zarnel"
// object.
std::string minimalSettings(const std::string& members);

}  // namespace test
}  // namespace plenkor
