// A stream to an ALSA playback device. Opening probes the device for the
// format it plays best (32-bit float, else signed 32-bit, else signed
// 16-bit; stereo at 48 kHz where it can), which becomes the mix format.
// The render thread's wait polls the device's own descriptors; an underrun
// is recovered and playing goes on with nothing received lost (only
// silence is put in), and a device that disappears
// invalidates the stream and ends its session with a device removal, after
// telling whoever opened it (the enumerator, which then watches for the
// device's return).
#pragma once

#include "platform/audio/AlsaWrittenHistory.h"
#include "platform/audio/AudioClientBase.h"

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;  // NOLINT(modernize-use-using): ALSA's own declaration

namespace plenkor {

class AlsaAudioClient : public AudioClientBase {
 public:
  // Opens the named PCM (for example "default", "hw:0", "null"). `onLost`
  // runs once, on the thread that finds the device gone.
  static AudioResult open(const std::string& deviceName, std::shared_ptr<AlsaAudioClient>& client,
                          std::function<void()> onLost = {});
  ~AlsaAudioClient() override;

  AudioResult initialize(AudioShareMode mode, uint32_t streamFlags, int64_t bufferDuration,
                         int64_t periodicity, const DeviceMixFormat& format) override;
  AudioResult getCurrentPadding(uint32_t& frames) override;
  AudioResult getBuffer(uint32_t frames, uint8_t** data) override;
  AudioResult releaseBuffer(uint32_t frames, uint32_t flags) override;
  AudioResult playOut() override;
  std::vector<uint8_t> takeUnplayed() override;

 private:
  class Source;

  AlsaAudioClient(snd_pcm_t* pcm, const DeviceMixFormat& mixFormat, int sampleFormat);
  void onStartLocked() PLENKOR_REQUIRES(mMutex) override;
  void onStopLocked() PLENKOR_REQUIRES(mMutex) override;
  void onResetLocked() PLENKOR_REQUIRES(mMutex) override;
  void onStarted() override;
  // Frames free in the device buffer, after recovering from an underrun;
  // negative errno values when the device is gone.
  long availableLocked() PLENKOR_REQUIRES(mMutex);
  // Prepares the device again after an underrun or a suspend and starts it
  // on a buffer of silence; false when it cannot be recovered.
  bool recoverLocked(int error) PLENKOR_REQUIRES(mMutex);
  // Writes `frames` frames of silence; false when the device is gone.
  bool writeSilenceLocked(uint32_t frames) PLENKOR_REQUIRES(mMutex);
  // The frames the running device has room for when it has taken all it
  // was given (one frame short of the buffer or more), whether or not it
  // reported an underrun; 0 otherwise. `knownRoom` is the room a look just
  // before found (room only grows until the next write), -1 to ask.
  long ranDryRoomLocked(long knownRoom) PLENKOR_REQUIRES(mMutex);
  // Gives the device what it takes of `frames` frames at `data`, recovering
  // from underruns on the way; what it has no room for is carried to the
  // next write. Negative errno values when the device is gone.
  long writeLocked(const uint8_t* data, uint32_t frames, long knownRoom = -1)
      PLENKOR_REQUIRES(mMutex);
  // Writes what was carried, as far as the device takes it.
  long writeCarriedLocked() PLENKOR_REQUIRES(mMutex);
  uint32_t carriedFramesLocked() const PLENKOR_REQUIRES(mMutex);
  // The device's free frames (while paused, as it paused); negative errno
  // values as snd_pcm_avail gives them.
  long roomLocked() PLENKOR_REQUIRES(mMutex);
  void restartIfNeededLocked() PLENKOR_REQUIRES(mMutex);
  // Marks the stream invalid; true for the first call, which then reports
  // the removal to the session (outside the lock).
  bool markLostLocked() PLENKOR_REQUIRES(mMutex);
  // `error` is ALSA's (a negative errno value), for the log.
  void reportLost(long error);
  // Nanoseconds of the whole buffer: the longest a device may stay silent.
  int64_t bufferNanosLocked() const PLENKOR_REQUIRES(mMutex);
  // Asks the device how much of what it was given it has still to play.
  void noteDelayLocked() PLENKOR_REQUIRES(mMutex);
  // The same for a device just paused.
  void noteHeldLocked() PLENKOR_REQUIRES(mMutex);
  // What the device still has to play by the last look, as it stands now:
  // while it ran, it went on playing after that look.
  size_t unplayedFramesLocked() const PLENKOR_REQUIRES(mMutex);

  // Asked by the source during a render thread's wait.
  int pollDescriptors(pollfd* descriptors, int capacity);
  int64_t timeoutNanos();
  bool checkReady(const pollfd* descriptors, int count);

  snd_pcm_t* const mPcm;
  const int mSampleFormat;      // snd_pcm_format_t
  const bool mTakesEverything;  // ALSA's null PCM
  std::shared_ptr<Source> mSource;
  std::function<void()> mOnLost;
  std::string mDeviceName;
  int64_t mPeriodNanos PLENKOR_GUARDED_BY(mMutex) = 0;
  // Frames the stream accepted that the device has not taken yet, in order:
  // they go to the device before anything released after them.
  std::vector<uint8_t> mCarried PLENKOR_GUARDED_BY(mMutex);
  // A buffer of silence, for the start after an underrun.
  std::vector<uint8_t> mSilence PLENKOR_GUARDED_BY(mMutex);
  // Set by a write while the stream is prepared, cleared by the first
  // write once it runs: that one write skips the look for a drained device.
  bool mFilledBeforeStart PLENKOR_GUARDED_BY(mMutex) = false;
  // Frames free as the last padding query found them, for the getBuffer
  // that follows it; -1 once anything may have taken room.
  long mKnownAvailable PLENKOR_GUARDED_BY(mMutex) = -1;
  // The room the last buffer was handed out from, for the look for a drained
  // device when it is released; -1 once used.
  long mHandedOutRoom PLENKOR_GUARDED_BY(mMutex) = -1;
  uint64_t mReleasedSinceWake PLENKOR_GUARDED_BY(mMutex) = 0;
  int64_t mIdleSinceNanos PLENKOR_GUARDED_BY(mMutex) = -1;
  int64_t mPollSinceNanos PLENKOR_GUARDED_BY(mMutex) = -1;
  // The device pauses where it is; otherwise a stop keeps what it still
  // held and writes it again at the start.
  bool mCanPause PLENKOR_GUARDED_BY(mMutex) = false;
  // The last frames written, in a ring of twice the buffer (a sound server
  // may hold more than the buffer), for what a stop or a loss leaves
  // unplayed.
  AlsaWrittenHistory mHistory PLENKOR_GUARDED_BY(mMutex);
  // The device's delay at the last look, and when that was (-1 while it
  // is paused or stopped, so that nothing played since).
  long mDelayFrames PLENKOR_GUARDED_BY(mMutex) = 0;
  int64_t mDelayAtNanos PLENKOR_GUARDED_BY(mMutex) = -1;
  // The device's room as it paused; -1 when it is not paused.
  long mRoomAtPause PLENKOR_GUARDED_BY(mMutex) = -1;
};

}  // namespace plenkor
