// The audio output: renders the pipeline's PCM to the system's default
// output device in shared mode, event-driven, on a render thread of its own
// in the "Pro Audio" thread class. It follows the default device: when the
// default multimedia device changes or the session is disconnected, it
// re-opens the device on the main thread, carries the volume over, restarts
// if it was playing, and publishes AudioFormatChangedEvent when the output
// format differs. A device lost while playing is a stall at once; the
// driver then waits for the device layer to announce a default device again
// (the device's return or another device), re-opens it and plays on from
// where it stopped; when none comes within
// "zarnel.audioDriver.deviceReturnTimeoutMS" it publishes
// AudioDeviceLostEvent, once for the loss.
//
// Threads: start, stop, setVolume and the re-opening run on the main
// thread; the render thread runs the fill cycles and through them the
// EngineCallback; device and session notifications arrive on the device
// layer's threads and only post the re-opening or publish a volume change.
// The render lock orders a fill cycle against the swap of the device
// interfaces when re-opening.
#pragma once

#include "audio/AudioDeviceOpener.h"
#include "audio/AudioRenderThread.h"
#include "core/Mutex.h"
#include "core/Sequence.h"
#include "decode/AudioDriver.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "platform/audio/AudioDeviceNotificationClient.h"
#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/AudioSessionEvents.h"
#include "platform/audio/DeviceMixFormat.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class AudioDeviceEnumerator;
class AudioEvent;

class AudioDriverImpl : public AudioDriver,
                        public AudioDeviceNotificationClient,
                        public AudioSessionEvents,
                        public std::enable_shared_from_this<AudioDriverImpl> {
 public:
  // Makes the enumerator of the devices played to, at each initialize.
  using EnumeratorFactory = std::function<std::shared_ptr<AudioDeviceEnumerator>()>;

  // By default the devices are the ones the environment chooses.
  explicit AudioDriverImpl(
      EnumeratorFactory makeEnumerator = &AudioDeviceBackend::createEnumerator);
  // The owner stops the driver first; whatever still runs is ended here.
  ~AudioDriverImpl() override;

  // The main sequence's: the device's opening, its start and its stop.
  Error initialize(EngineCallback* callback,
                   std::shared_ptr<AudioOutputFormatProvider> provider) override
      PLENKOR_REQUIRES(MainSequence::current);
  Error start() override PLENKOR_REQUIRES(MainSequence::current);
  Error stop() override PLENKOR_REQUIRES(MainSequence::current);
  // Sets the session's volume; values outside 0 to 1 (NaN included) are refused.
  Error setVolume(double volume) override;
  void onFramesQueued() override;
  RenderFormat renderFormat() const override;
  void playOut() override PLENKOR_REQUIRES(MainSequence::current);
  void discardHeld() override PLENKOR_REQUIRES(MainSequence::current);
  void offerSourceFormat(const AudioFormat& source) override
      PLENKOR_REQUIRES(MainSequence::current);

  // AudioDeviceNotificationClient.
  void onDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role,
                              const std::string& deviceId) override;
  // AudioSessionEvents.
  void onSimpleVolumeChanged(float volume, bool muted, const AudioEventContext* context) override;
  void onSessionDisconnected(AudioSessionDisconnectReason reason) override;

  // The text that log lines give a device-layer result.
  static std::string errorName(AudioResult result);

  // Tags the driver's own volume changes, so that their notifications are
  // told apart from changes made elsewhere. The same in every run.
  static const AudioEventContext kEventContext;

 private:
  using DeviceSession = AudioDeviceOpener::Session;

  Error initAudioClient(DeviceSession& session) PLENKOR_REQUIRES(MainSequence::current);
  // Opens the device again in the offered format, in place of the one open,
  // which was given no frames yet.
  void reopenInOfferedFormat() PLENKOR_REQUIRES(MainSequence::current);
  AudioResult startRendering() PLENKOR_REQUIRES(MainSequence::current);
  void fillBuffer() PLENKOR_REQUIRES(mRenderLock);
  AudioResult fillSilence();
  AudioResult getWritableFrames(uint32_t& frames, uint8_t*& buffer, uint32_t& padding);
  // Ends the render thread and gives the main thread its priority back.
  void endRendering() PLENKOR_REQUIRES(MainSequence::current);
  void releaseAudioSession();
  void releaseDeviceSession(DeviceSession& session);
  void installDeviceSession(DeviceSession& session);
  void reinitialize(const MainTurn&) PLENKOR_REQUIRES(MainSequence::current);
  void postReinitialize();
  // Render thread: the device answered that it is gone.
  void onDeviceInvalidated(AudioResult result, EngineCallback* callback)
      PLENKOR_REQUIRES(mRenderLock);
  // Takes from the lost device what it was given and never played, to be
  // played first on the device that comes back.
  void keepUnplayedLocked() PLENKOR_REQUIRES(mRenderLock);
  // Whether the device, holding `padding` frames of `bufferFrames`, has
  // taken nothing for longer than its buffer lasts.
  bool deviceTakesNothingLocked(uint32_t padding, uint32_t bufferFrames)
      PLENKOR_REQUIRES(mRenderLock);
  // Moves kept frames to the device buffer at `buffer`, room for `frames`;
  // returns how many.
  uint32_t replayUnplayedLocked(uint8_t* buffer, uint32_t frames) PLENKOR_REQUIRES(mRenderLock);
  // Main thread: a lost device could not be re-opened; the limit on its
  // return starts, unless it runs already.
  void awaitDeviceReturn() PLENKOR_REQUIRES(MainSequence::current);
  void onDeviceReturnTimedOut(const MainTurn&, uint64_t loss)
      PLENKOR_REQUIRES(MainSequence::current);
  void endDeviceLoss() PLENKOR_REQUIRES(MainSequence::current);

  // Started and ended on the main sequence.
  AudioRenderThread mRenderer PLENKOR_GUARDED_BY(MainSequence::current);
  const EnumeratorFactory mMakeEnumerator;
  std::shared_ptr<AudioDeviceEnumerator> mEnumerator PLENKOR_GUARDED_BY(MainSequence::current);
  bool mDeviceNotificationsRegistered PLENKOR_GUARDED_BY(MainSequence::current) = false;
  // The render thread reads it, and sets its lossReported, only under
  // mRenderLock; the main thread, its only other writer, writes it under the
  // lock too and reads it without.
  DeviceSession mDevice PLENKOR_NOT_GUARDED(
      "the main thread writes it under mRenderLock and reads it without; the render thread "
      "touches it under mRenderLock only");
  // Both events are made by initialize before the render thread and the
  // device's notifications start, and are not replaced while they run.
  std::shared_ptr<AudioEvent> mBufferEvent
      PLENKOR_NOT_GUARDED("set before the render thread and notifications start");
  std::unique_ptr<AudioEvent> mStopEvent PLENKOR_NOT_GUARDED("set before the render thread starts");
  bool mRunning PLENKOR_GUARDED_BY(MainSequence::current) = false;
  bool mStartPending PLENKOR_GUARDED_BY(MainSequence::current) = false;
  // Held by each fill cycle and by the main thread while it swaps or resets
  // mDevice's interfaces; the main thread, mDevice's only writer, reads it
  // without the lock.
  Mutex mRenderLock;
  // The channel count of the device the render thread fills; changes under
  // the render lock together with the interfaces.
  std::atomic<int32_t> mRenderChannelCount{0};
  std::atomic<uint32_t> mRenderSampleRate{0};
  std::atomic<int32_t> mRenderSampleFormat{-1};
  // Set where the loss shows first (the render thread or the session's
  // notification); cleared on the main thread once a device plays again.
  std::atomic<bool> mDeviceLost{false};
  // While the device plays out its last frames the render thread leaves it
  // alone: a cycle would find it running dry and restart it, dropping what
  // it still holds. Set under the render lock, cleared by stop and start.
  std::atomic<bool> mPlayingOut{false};
  // What a lost device was given and never played, in its mix format; it
  // goes first to the device that comes back in the same format.
  std::vector<uint8_t> mUnplayed PLENKOR_GUARDED_BY(mRenderLock);
  DeviceMixFormat mUnplayedFormat PLENKOR_GUARDED_BY(mRenderLock);
  // Render cycles: when the device last took frames, and what it held after
  // the last write.
  int64_t mLastTakenNanos PLENKOR_GUARDED_BY(mRenderLock) = -1;
  uint32_t mPaddingAfterWrite PLENKOR_GUARDED_BY(mRenderLock) = 0;
  // Main thread: the limit on the lost device's return, and which loss it
  // belongs to.
  int32_t mReturnTimer PLENKOR_GUARDED_BY(MainSequence::current) = -1;
  uint64_t mLossCount PLENKOR_GUARDED_BY(MainSequence::current) = 0;
  bool mAwaitingReturn PLENKOR_GUARDED_BY(MainSequence::current) = false;

  // The mix format offered for what is played, to every device opened; a
  // device with a format of its own ignores it.
  std::optional<DeviceMixFormat> mOfferedFormat PLENKOR_GUARDED_BY(MainSequence::current);
  // Whether the open device was given frames of the pipeline's, which a
  // reopening in another format would lose; cleared when another device
  // is installed or what it holds is dropped.
  bool mDeviceFed PLENKOR_GUARDED_BY(mRenderLock) = false;
};

}  // namespace plenkor
