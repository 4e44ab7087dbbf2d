// The main-thread orchestrator of playback: owns the play queue, the current
// track and the frame queue, and is the callback through which the audio
// driver's render thread pulls audio.
//
// Threads: construction, init and destruction run on the engine's calling
// thread, before the driver calls back and after it has stopped; every other
// operation runs on the main pool unless it says otherwise.
#pragma once

#include "audio/AudioDriver.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "network/NetworkStallMonitor.h"
#include "tracks/PlayQueue.h"
#include "tracks/Track.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVFrame;

namespace plenkor {

class AnyArgs;
class Connection;
class Error;
class FrameQueue;
class PrebufferController;

class AudioPipeline : public AudioDriver::EngineCallback {
 public:
  // Why playback starts.
  enum InitiationReason : int32_t {
    // Asked for by the host.
    kUserRequested = 0,
    // Given back after an audio-session interruption.
    kSessionRestored = 1,
    // After the stream was ended on another device.
    kRemoteStreamTerminated = 2,
  };

  // Why playback stops.
  enum TerminationReason : int32_t {
    // The end of the track sequence, or a reset.
    kEndOfSequence = 0,
    // Paused by the host.
    kUserPaused = 1,
    // The current track failed.
    kTrackFailed = 2,
    // The audio session was interrupted.
    kSessionInterrupted = 3,
    // The locator service reported the limit of concurrent streams.
    kConcurrencyLimitReached = 4,
  };

  using SteadyTime = MonotonicClock::Clock::time_point;
  // (track sequence id, position in ms), re-emitted from the frame queue on
  // the render thread.
  using ProgressSignal = boost::signals2::signal<void(int32_t, int64_t)>;
  // True when the volume became 0, false when it left 0.
  using MutedSignal = boost::signals2::signal<void(bool)>;

  // Needs the main pool: the stall poster is bound to it here.
  AudioPipeline(std::shared_ptr<AudioDriver> driver, const int32_t& equalizerBandLayout);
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

  // Main thread.
  void stopPipeline(TerminationReason reason);
  // Also read from the host's threads.
  bool isPlaying() const { return mPlaying.load(); }

  // Empty until init.
  FrameQueue* getFrameQueue() const { return mFrameQueue.get(); }
  PlayQueue& getPlayQueue() { return mPlayQueue; }

  ProgressSignal mProgressSignal;
  MutedSignal mMutedSignal;

 private:
  struct PendingSeek {
    TrackURI target;
    int64_t positionMs;
  };

  using StallPoster = boost::function<void(SteadyTime, bool, int64_t, int32_t, bool)>;

  // Broker handlers, on the main pool.
  void onEndOfSequence(const AnyArgs& values);
  void onTrackPlaybackFailed(const AnyArgs& values);
  void onAudioFormatChanged(const AnyArgs& values);
  void onTrackSeekFinished(const AnyArgs& values);
  void onTrackAudioAttributesChanged(const AnyArgs& values);

  // Slot of the frame queue's trackChanged signal, on the emitting thread:
  // publishes "FrameQueue.TrackChanged" and touches no pipeline state.
  void publishFrameQueueTrackChanged(SteadyTime time, int32_t oldTrackId, int32_t oldPosition,
                                     int64_t oldHighestPosition, int32_t oldDuration,
                                     int32_t newTrackId, int32_t newPosition,
                                     const AudioAttributes& attributes);

  void addFramesToQueue(bool afterTrackChange);
  void onTrackInitSucceeded(Track::Ptr track, std::shared_ptr<PrebufferController> controller);
  void onTrackInitFailed(const TrackKey& key, const Error& error);
  void onPlaybackFailed(const TrackKey& key, const Error& error);
  void onStallEvent(SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                    bool network);

  std::shared_ptr<AudioDriver> mDriver;
  std::unique_ptr<FrameQueue> mFrameQueue;
  Track::Ptr mCurrentTrack;
  std::atomic<int32_t> mCurrentSequenceId{0};
  TrackURI mLastTrackUri;
  NetworkStallMonitor mNetworkStallMonitor;
  std::optional<DeviceCapability> mDeviceCapability;
  PlayQueue mPlayQueue;
  bool mStalled = true;
  std::atomic<bool> mPlaying{false};
  double mVolume = 1.0;
  bool mRangeFlag = false;
  SteadyTime mPauseTime = SteadyTime::min();
  double mSavedVolume = 0.0;
  bool mStreamingActive = false;
  std::vector<std::shared_ptr<Connection>> mSubscriptions;
  StallPoster mStallPoster;
  uint32_t mEnqueueBatchSize = 44;
  AVFrame* mWorkFrame = nullptr;
  std::optional<PendingSeek> mPendingSeek;
};

}  // namespace plenkor
