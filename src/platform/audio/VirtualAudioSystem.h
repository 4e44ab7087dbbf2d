// Simulated audio devices: the "null" device, which plays in time with a
// device clock and keeps nothing, and the "wav" device, which also appends
// every frame it plays to a WAV file. The file's header gives its sizes as
// of at most a moment ago while frames are written, and exactly once its
// stream stops, its files are asked for or the system is destroyed.
//
// The system is the enumerator of its devices. What the user and the
// operating system do to them (change the default device or its mix format,
// disconnect or invalidate the streams, fail a named call, change the volume
// in the system's mixer) goes through a VirtualAudioControl.
#pragma once

#include "core/Mutex.h"
#include "platform/audio/AudioDeviceEnumerator.h"
#include "platform/audio/AudioDeviceNotificationClient.h"
#include "platform/audio/AudioListenerList.h"
#include "platform/audio/DeviceMixFormat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

class AudioDeviceClock;
class VirtualAudioClient;
class WavFileWriter;

class VirtualAudioSystem : public AudioDeviceEnumerator,
                           public std::enable_shared_from_this<VirtualAudioSystem> {
 public:
  static DeviceMixFormat defaultMixFormat();

  struct Options {
    // Empty: the steady clock, so devices play in real time.
    std::shared_ptr<AudioDeviceClock> clock;
    // Non-empty: every frame played is appended to this WAV file.
    std::string wavPath;
    // Play as fast as frames arrive: each wake of the render thread plays
    // all but one period of what is queued (one period at least), and real
    // time passes only while nothing comes.
    bool freeRunning = false;
    // The mix format of the first device; 48 kHz stereo 32-bit float by default.
    DeviceMixFormat mixFormat = defaultMixFormat();
    std::string deviceId = "virtual-0";
    // The smallest buffer the device makes, whatever a stream asks for; two
    // device periods at least.
    int64_t minimumBufferNanos = 2 * kPeriodNanos;
    // How much the device plays between two buffer events.
    int64_t periodNanos = kPeriodNanos;
    // The devices have no format of their own: a device takes the mix
    // format offered for what is to be played to it (the track's own rate
    // and samples), so that nothing is converted for a device that plays
    // to nothing. Off, every device keeps the format it was given.
    bool followsOfferedFormat = false;
  };

  // The device period unless the options say otherwise: a fine step, which
  // tests that move a device clock by hand count in.
  static constexpr int64_t kPeriodNanos = 10'000'000;
  // A device that plays music, as a host plays to: a buffer of at least
  // 200 ms played in two periods, as the ALSA stream does, so that the
  // render thread wakes ten times a second rather than a hundred.
  static Options forMusic(Options options);

  static std::shared_ptr<VirtualAudioSystem> create(Options options);
  ~VirtualAudioSystem() override;

  // AudioDeviceEnumerator.
  AudioResult getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole role,
                                      std::shared_ptr<AudioEndpoint>& endpoint) override;
  AudioResult registerEndpointNotificationCallback(AudioDeviceNotificationClient* client) override;
  AudioResult unregisterEndpointNotificationCallback(
      AudioDeviceNotificationClient* client) override;

  // --- For the streams ---
  // The injected failure for the operation, or kOk.
  AudioResult takeFailure(const char* operation);
  const std::shared_ptr<AudioDeviceClock>& clock() const { return mClock; }
  bool isFreeRunning() const { return mOptions.freeRunning; }
  int64_t minimumBufferNanos() const { return mOptions.minimumBufferNanos; }
  int64_t periodNanos() const { return mOptions.periodNanos; }
  // Called on the render thread for every released block.
  void onFramesReleased(const DeviceMixFormat& format, const uint8_t* data, uint32_t frames,
                        bool silent);
  // Room for `frames` frames in the stream's format at the end of what the
  // WAV file gathers, for the stream to hand out as its device buffer: what
  // the render thread writes there is then not copied again. Null when no
  // file is written, the file is not yet open or in another format, or the
  // room is lent to a stream already; the stream's own buffer serves then.
  uint8_t* lendBuffer(const VirtualAudioClient* stream, const DeviceMixFormat& format,
                      uint32_t frames);
  // The stream released `frames` frames of what was lent to it (silence
  // when `silent`); zero frames give the room back unused.
  void onLentFramesReleased(const VirtualAudioClient* stream, uint32_t frames, bool silent);
  // The stream keeps its handed-out block, in its own buffer from now on:
  // the bytes written in the lent room are copied to `ownBuffer`.
  void takeBackLoan(const VirtualAudioClient* stream, uint8_t* ownBuffer);
  // The stream is gone: what was lent to it is given back unused.
  void cancelLoan(const VirtualAudioClient* stream);
  // A stream stopped: the file's header gives every frame written.
  void onStreamStopped() const;
  DeviceMixFormat formatOf(const std::string& deviceId) const;
  // The device's mix format from now on, when the devices follow the
  // format offered and this one is usable; false otherwise.
  bool offerMixFormat(const std::string& deviceId, const DeviceMixFormat& format);
  void addStream(const std::shared_ptr<VirtualAudioClient>& client);

 private:
  // The user's and the operating system's part, on the devices' own state.
  friend class VirtualAudioControl;

  explicit VirtualAudioSystem(Options options);
  void writeWav(const DeviceMixFormat& format, const uint8_t* data, uint32_t frames, bool silent);
  void writeWavLocked(const DeviceMixFormat& format, const uint8_t* data, uint32_t frames,
                      bool silent) PLENKOR_REQUIRES(mWavMutex);
  void countReleased(uint32_t frames);
  // The loan's holder released `frames` of it.
  void finishLoanLocked(uint32_t frames, bool silent) PLENKOR_REQUIRES(mWavMutex);
  // Ends the loan, with its room given back unused, and writes the blocks
  // held back meanwhile.
  void endLoanLocked() PLENKOR_REQUIRES(mWavMutex);

  const Options mOptions;
  const std::shared_ptr<AudioDeviceClock> mClock;

  mutable Mutex mMutex;
  std::map<std::string, DeviceMixFormat> mDevices PLENKOR_GUARDED_BY(mMutex);
  std::string mDefaultId PLENKOR_GUARDED_BY(mMutex);
  DeviceMixFormat mNewDeviceFormat PLENKOR_GUARDED_BY(mMutex);
  struct Failure {
    AudioResult result;
    int remaining;
  };
  std::map<std::string, Failure> mFailures PLENKOR_GUARDED_BY(mMutex);
  // Whether mFailures holds anything: the render thread asks for a failure
  // several times each device period, nearly always of an empty map.
  std::atomic<bool> mFailuresArmed{false};
  std::vector<std::weak_ptr<VirtualAudioClient>> mStreams PLENKOR_GUARDED_BY(mMutex);

  AudioListenerList<AudioDeviceNotificationClient> mNotificationClients;

  mutable Mutex mReleasedMutex;
  mutable ConditionVariable mReleasedChanged;
  uint64_t mReleasedFrames PLENKOR_GUARDED_BY(mReleasedMutex) = 0;

  mutable Mutex mWavMutex;
  std::unique_ptr<WavFileWriter> mWavWriter PLENKOR_GUARDED_BY(mWavMutex);
  std::vector<std::string> mWavFiles PLENKOR_GUARDED_BY(mWavMutex);
  bool mWavFailed PLENKOR_GUARDED_BY(mWavMutex) = false;
  // The stream the file's room is lent to, its format and how many bytes it
  // may write there.
  const VirtualAudioClient* mLoanHolder PLENKOR_GUARDED_BY(mWavMutex) = nullptr;
  DeviceMixFormat mLoanFormat PLENKOR_GUARDED_BY(mWavMutex);
  uint8_t* mLent PLENKOR_GUARDED_BY(mWavMutex) = nullptr;
  size_t mLentBytes PLENKOR_GUARDED_BY(mWavMutex) = 0;
  // Blocks that other streams released while the room was lent: they go to
  // the file, in the order they came, before what the loan's holder releases,
  // as they were released first.
  struct HeldBlock {
    DeviceMixFormat format;
    std::vector<uint8_t> bytes;
    uint32_t frames;
    bool silent;
  };
  std::vector<HeldBlock> mHeldBlocks PLENKOR_GUARDED_BY(mWavMutex);
};

}  // namespace plenkor
