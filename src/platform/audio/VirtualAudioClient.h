// A stream to a simulated device. The device plays `rate` frames per second
// of its clock from the moment the stream starts; the padding is what was
// released and not yet played. Each device period it signals the stream's
// event (a free-running device: at once after each release). Released
// frames go to the system (the WAV file) with the session's volume applied;
// while the system writes a file in the stream's format, the buffer handed
// out is the file's own room, so that the frames are not copied again.
#pragma once

#include "platform/audio/AudioClientBase.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace plenkor {

class VirtualAudioSystem;

class VirtualAudioClient : public AudioClientBase {
 public:
  static std::shared_ptr<VirtualAudioClient> create(std::shared_ptr<VirtualAudioSystem> system,
                                                    const DeviceMixFormat& mixFormat);
  ~VirtualAudioClient() override;

  AudioResult initialize(AudioShareMode mode, uint32_t streamFlags, int64_t bufferDuration,
                         int64_t periodicity, const DeviceMixFormat& format) override;
  AudioResult getCurrentPadding(uint32_t& frames) override;
  AudioResult getBuffer(uint32_t frames, uint8_t** data) override;
  AudioResult releaseBuffer(uint32_t frames, uint32_t flags) override;

  bool isStarted();
  // Free-running: ends an idle wait at once.
  void onDataQueued() override;

 private:
  class Source;

  VirtualAudioClient(std::shared_ptr<VirtualAudioSystem> system, const DeviceMixFormat& mixFormat);
  // Invalidation first, then the failures the system was told to inject.
  AudioResult check(const char* operation) const override;
  void onStartLocked() PLENKOR_REQUIRES(mMutex) override;
  void onStopLocked() PLENKOR_REQUIRES(mMutex) override;
  void onResetLocked() PLENKOR_REQUIRES(mMutex) override;
  void onStarted() override;
  int64_t deviceNowLocked() const PLENKOR_REQUIRES(mMutex);
  void updatePlayedLocked() PLENKOR_REQUIRES(mMutex);
  // After a failed release: a block still out in the system's room moves
  // to mBuffer.
  void keepOutstandingInOwnBuffer();
  // Asked by the source during a render thread's wait.
  int64_t timeoutNanos();
  bool takeBufferEvent();

  const std::shared_ptr<VirtualAudioSystem> mSystem;
  std::shared_ptr<Source> mSource;
  uint64_t mQueuedFrames PLENKOR_GUARDED_BY(mMutex) = 0;
  int64_t mAnchorNanos PLENKOR_GUARDED_BY(mMutex) = 0;         // device time of the last start
  uint64_t mPlayedSinceAnchor PLENKOR_GUARDED_BY(mMutex) = 0;  // frames played since then
  int64_t mNextTickNanos PLENKOR_GUARDED_BY(mMutex) = 0;  // device time of the next buffer event
  int64_t mVirtualNanos PLENKOR_GUARDED_BY(mMutex) = 0;   // device time of a free-running device
  // Free-running: frames released since the last event, and the real time
  // the idle wait began.
  uint64_t mReleasedSinceWake PLENKOR_GUARDED_BY(mMutex) = 0;
  int64_t mIdleSinceNanos PLENKOR_GUARDED_BY(mMutex) = -1;
  // Free-running: the renderer has frames the device has not yet asked for,
  // and whether the render thread may be waiting idle (so a wake is needed).
  std::atomic<bool> mDataQueued{false};
  std::atomic<bool> mIdleWaiting{false};
};

}  // namespace plenkor
