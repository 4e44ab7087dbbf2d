// The main-thread orchestrator of playback: owns the play queue, the current
// track and the frame queue, and is the callback through which the audio
// driver's render thread pulls audio.
//
// Threads: construction, init and destruction run on the engine's calling
// thread, before the driver calls back and after it has stopped. Commands
// and handlers run on the main pool. The two EngineCallback operations run
// on the render thread. The queries may be called from any thread: they read
// a snapshot that the main thread refreshes after every change, or atomics.
#pragma once

#include "audio/DeviceAttributes.h"
#include "audio/PipelineSettings.h"
#include "audio/PipelineSnapshot.h"
#include "audio/PlayPauseState.h"
#include "audio/PlaybackReasons.h"
#include "audio/StallWatch.h"
#include "audio/StreamingStatusReporter.h"
#include "audio/TrackHandOff.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "decode/AudioDriver.h"
#include "tracks/PlayQueue.h"
#include "tracks/Track.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>
#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/QualitySetting.h>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

class AnyArgs;
class Connection;
class Frame;
class FrameQueue;
class PrebufferController;
class TrackFactory;

// The reasons (kUserRequested, kUserPaused, ...) are named through the
// pipeline, as AudioPipeline::kUserPaused, by its callers and its events.
class AudioPipeline : public AudioDriver::EngineCallback, public PlaybackReasons {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;
  // (track sequence id, position in ms), re-emitted from the frame queue on
  // the render thread.
  using ProgressSignal = boost::signals2::signal<void(int32_t, int64_t)>;
  // True when the volume became 0, false when it left 0; main thread.
  using MutedSignal = PipelineSettings::MutedSignal;

  // Needs the main pool: the stall watch binds its poster to it.
  AudioPipeline(std::shared_ptr<AudioDriver> driver, const int32_t& equalizerBandLayout);
  // The same, building tracks through the given factory.
  AudioPipeline(std::shared_ptr<AudioDriver> driver, const int32_t& equalizerBandLayout,
                std::unique_ptr<TrackFactory> trackFactory);
  // Called after the driver has been stopped and released, and after the
  // pools are gone, so no task or render cycle still uses the pipeline.
  virtual ~AudioPipeline();

  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  // Once, right after construction and before the driver is given the
  // pipeline. Throws std::system_error (not enough memory) when the work
  // frame cannot be allocated; nothing else has happened then.
  void init();

  // AudioDriver::EngineCallback, on the render thread.
  uint32_t renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                          int32_t channelCount) override;
  void onDriverStateChanged(bool starved, bool flag) override;
  void onDeviceStuck() override;

  // --- Commands, main thread ---
  // The list replaces the queue and starts playing from its first track.
  void startPipeline(const std::vector<TrackURI>& uris, SteadyTime requestTime);
  void play(SteadyTime requestTime, InitiationReason reason);
  void stopPipeline(TerminationReason reason);
  // While stopped, the list replaces the queue and its first tracks are
  // prepared; while playing, the same as startPipeline.
  void prebuffer(const std::vector<TrackURI>& uris, SteadyTime requestTime);
  void enqueue(const TrackURI& anchor, const std::vector<TrackURI>& uris);
  // Stops, empties every queue and publishes "AudioPipeline.ResetFinished".
  void reset();
  void seek(const TrackURI& target, int64_t positionMs, SteadyTime requestTime);
  // False when the track is not queued.
  bool skipToTrack(const TrackURI& target);
  void setNetworkStallTimeout(int64_t milliseconds);
  // 0 disconnects the progress relay for good.
  void setProgressInterval(int64_t milliseconds);
  // Plays here and asks the locator service to end the named device's stream.
  void terminateRemoteStreamAndPlay(const std::string& deviceName);
  // Disarms the network-stall timer; any thread.
  void stopStallTimer();

  // --- Queries, any thread ---
  bool isPlaying() const { return mPlayback.isPlaying(); }
  // 0 when there is no current track.
  int32_t getCurrentTrackId() const { return mHandOff.getCurrentTrackId(); }
  // The current track's, else the first queued entry's, else 0.
  int32_t getCurrentSequenceId() const;
  // ms: the pending seek's target while a seek waits; else what the frame
  // queue plays when it plays the current track or seeks; else 0.
  int64_t getPlaybackPosition() const { return mHandOff.getPlaybackPosition(); }
  double getFrameQueueFillRatio() const;
  int64_t getProgressInterval() const;
  // TrackURI::empty() when there is no current track.
  TrackURI getCurrentTrackUri() const { return mSnapshot.getCurrentTrackUri(); }
  // The current track, filters and device as the main thread last left them.
  const PipelineSnapshot& snapshot() const { return mSnapshot; }
  // Volume, mute, filters, quality, modes and the range flag.
  PipelineSettings& settings() { return mSettings; }

  // Empty until init.
  FrameQueue* getFrameQueue() const { return mFrameQueue.get(); }
  PlayQueue& getPlayQueue() { return mPlayQueue; }

  ProgressSignal mProgressSignal;
  MutedSignal mMutedSignal;

 private:
  // Refreshes the snapshot when it goes out of scope.
  class SnapshotRefresh {
   public:
    explicit SnapshotRefresh(AudioPipeline& pipeline) : mPipeline(pipeline) {}
    ~SnapshotRefresh() { mPipeline.refreshSnapshot(); }
    SnapshotRefresh(const SnapshotRefresh&) = delete;
    SnapshotRefresh& operator=(const SnapshotRefresh&) = delete;

   private:
    AudioPipeline& mPipeline;
  };

  // Commands' shared step.
  void clearAudioQueues();

  // Broker handlers, on the main pool.
  void onEndOfSequence(const AnyArgs& values);
  void onTrackPlaybackFailed(const AnyArgs& values);
  void onAudioFormatChanged(const AnyArgs& values);
  void onAudioDeviceLost(const AnyArgs& values);
  void onTrackSeekFinished(const AnyArgs& values);

  // Slot of the frame queue's trackChanged signal, on the emitting thread:
  // publishes "FrameQueue.TrackChanged" and touches no pipeline state.
  void publishFrameQueueTrackChanged(SteadyTime time, int32_t oldTrackId, int32_t oldPosition,
                                     int64_t oldHighestPosition, int32_t oldDuration,
                                     int32_t newTrackId, int32_t newPosition,
                                     const AudioAttributes& attributes);

  // Main thread: copies the live state into the snapshot.
  void refreshSnapshot();

  std::shared_ptr<AudioDriver> mDriver;
  std::unique_ptr<FrameQueue> mFrameQueue;
  // The current track goes after the play queue and the settings that refer
  // to it, as it did when the pipeline held it.
  TrackHandOff mHandOff;
  // Where the network-stall monitor was, so it still goes before the current
  // track.
  StallWatch mStallWatch;
  DeviceAttributes mDeviceAttributes;
  PlayQueue mPlayQueue;
  PipelineSettings mSettings;
  PlayPauseState mPlayback;
  StreamingStatusReporter mStreaming;
  std::vector<std::shared_ptr<Connection>> mSubscriptions;
  // A batch asked for by the frame queue waits on the main pool.
  std::atomic<bool> mFillPosted{false};
  PipelineSnapshot mSnapshot;
};

}  // namespace plenkor
