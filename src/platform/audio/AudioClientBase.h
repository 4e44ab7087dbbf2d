// What every stream of the device layer shares: the mix format, the
// session, the event and the bookkeeping of the buffer handed out to the
// render thread. A backend adds how the device plays (start, stop, reset,
// padding) and where released frames go.
#pragma once

#include "core/Mutex.h"
#include "core/ThreadSafety.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioRenderClient.h"
#include "platform/audio/DeviceMixFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class AudioEvent;
class AudioEventSource;
class AudioSession;

class AudioClientBase : public AudioClient,
                        public AudioRenderClient,
                        public std::enable_shared_from_this<AudioClientBase> {
 public:
  ~AudioClientBase() override;

  AudioResult getMixFormat(DeviceMixFormat& format) override;
  // Shared mode in the mix format only.
  AudioResult isFormatSupported(AudioShareMode mode, const DeviceMixFormat& format) override;
  AudioResult getBufferSize(uint32_t& frames) override;
  AudioResult setEventHandle(std::shared_ptr<AudioEvent> event) override;
  AudioResult getRenderClient(std::shared_ptr<AudioRenderClient>& renderClient) override;
  AudioResult getSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>& volume) override;
  AudioResult getSessionControl(std::shared_ptr<AudioSessionControl>& control) override;
  AudioResult start() override;
  AudioResult stop() override;
  AudioResult reset() override;

  // From now on every call answers AUDCLNT_E_DEVICE_INVALIDATED.
  void invalidate() { mInvalidated.store(true, std::memory_order_release); }
  const std::shared_ptr<AudioSession>& session() const { return mSession; }

 protected:
  AudioClientBase(const DeviceMixFormat& mixFormat, std::shared_ptr<AudioSession> session);

  // Asked before every operation: the invalidation result, or kOk. A backend
  // may add failures of its own.
  virtual AudioResult check(const char* operation) const;
  // The source that makes the stream's event ready; set once by the backend.
  void setEventSource(std::shared_ptr<AudioEventSource> source);

  // The checks that initialize makes before the backend sets the device up.
  AudioResult checkInitializeLocked(AudioShareMode mode, int64_t bufferDuration,
                                    int64_t periodicity, const DeviceMixFormat& format) const
      PLENKOR_REQUIRES(mMutex);
  // Sizes the buffer once the backend knows its frame count.
  void finishInitializeLocked(uint32_t bufferFrames) PLENKOR_REQUIRES(mMutex);
  // What the device does as the stream starts, stops and drops what it
  // holds, once the stream's own rules are met.
  virtual void onStartLocked() PLENKOR_REQUIRES(mMutex) = 0;
  virtual void onStopLocked() PLENKOR_REQUIRES(mMutex) = 0;
  virtual void onResetLocked() PLENKOR_REQUIRES(mMutex) = 0;
  // After a start, outside the lock: wake a render thread waiting for it.
  virtual void onStarted() = 0;
  // Hands out the buffer for `frames` of `writable` frames.
  AudioResult handOutLocked(uint32_t frames, uint64_t writable, uint8_t** data)
      PLENKOR_REQUIRES(mMutex);
  // After a handOutLocked that handed out frames: the render thread writes
  // them into `buffer` (room for as many) instead of mBuffer.
  void handOutInsteadLocked(uint8_t* buffer, uint8_t** data) PLENKOR_REQUIRES(mMutex);
  // The buffer handed out, or null when none is.
  uint8_t* outstandingBufferLocked() const PLENKOR_REQUIRES(mMutex);
  // Takes back a handed-out buffer of which `frames` are released, and says
  // which it was; kFalse when nothing was handed out and nothing is released.
  AudioResult takeBackLocked(uint32_t frames, uint8_t*& released) PLENKOR_REQUIRES(mMutex);
  // Silence for the silent flag, the session's volume otherwise; on the
  // render thread, after takeBackLocked, outside the lock.
  void prepareReleased(uint8_t* released, uint32_t frames, uint32_t flags);
  // The start of every releaseBuffer: the check, then the buffer taken back
  // under mMutex and prepared outside it. Nothing when the released frames
  // are ready to be played, in `released`; otherwise what releaseBuffer
  // answers at once (kOk when nothing was handed out and nothing is released).
  std::optional<AudioResult> takeBackReleased(uint32_t frames, uint32_t flags, uint8_t*& released);

  const DeviceMixFormat mMixFormat;
  const std::shared_ptr<AudioSession> mSession;
  std::atomic<bool> mInvalidated{false};

  Mutex mMutex;
  bool mInitialized PLENKOR_GUARDED_BY(mMutex) = false;
  bool mStarted PLENKOR_GUARDED_BY(mMutex) = false;
  uint32_t mBufferFrames PLENKOR_GUARDED_BY(mMutex) = 0;
  uint32_t mBytesPerFrame PLENKOR_GUARDED_BY(mMutex) = 0;
  // Sized under mMutex by initialize, before any render thread asks for it;
  // its bytes belong to the render thread from getBuffer to releaseBuffer,
  // so it is read there without the lock.
  std::vector<uint8_t> mBuffer PLENKOR_NOT_GUARDED(
      "sized under mMutex before any render thread asks for it; its bytes are the render "
      "thread's from getBuffer to releaseBuffer");

 private:
  uint32_t mOutstandingFrames PLENKOR_GUARDED_BY(mMutex) = 0;
  bool mBufferOutstanding PLENKOR_GUARDED_BY(mMutex) = false;
  uint8_t* mOutstandingBuffer PLENKOR_GUARDED_BY(mMutex) = nullptr;
  std::shared_ptr<AudioEvent> mEvent PLENKOR_GUARDED_BY(mMutex);
  // Set by the client's maker before the client is handed out.
  std::shared_ptr<AudioEventSource> mSource
      PLENKOR_NOT_GUARDED("set before the client is shared, read-only after");
};

}  // namespace plenkor
