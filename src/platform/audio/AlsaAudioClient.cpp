#include "platform/audio/AlsaAudioClient.h"

#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "platform/audio/AlsaHardwareParams.h"
#include "platform/audio/AudioEventSource.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/AudioWaker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

// This ALSA release declares its thread-local error handler outside the C
// linkage block of its other functions.
extern "C" {
#include <alsa/asoundlib.h>
}

namespace plenkor {
namespace {

// How much longer than its queued frames take a device may need to play
// them out (a sound server's own scheduling), and the shortest sleep between
// two looks.
constexpr int64_t kPlayOutMarginNanos = 500'000'000;
constexpr int64_t kPlayOutPollNanos = 2'000'000;
// Underruns recovered within one call before the call gives up on them.
constexpr int kMostRecoveriesPerCall = 2;

// ALSA prints its complaints (a missing card, an unknown PCM) to the
// standard error stream; they become debug records instead.
void quietAlsaError(const char* file, int line, const char* function, int error, const char* format,
                    va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  ENGINE_LOG(debug) << "ALSA " << file << ":" << line << " " << function << ": " << text
                    << (error != 0 ? " (" : "") << (error != 0 ? snd_strerror(error) : "")
                    << (error != 0 ? ")" : "");
}

// The library's own messages outside an open (a recovery that fails, say)
// go to the log as well, never to the standard error stream.
void alsaLibraryMessage(const char* file, int line, const char* function, int error,
                        const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  quietAlsaError(file, line, function, error, format, arguments);
  va_end(arguments);
}

void routeAlsaMessagesToTheLog() {
  static std::once_flag routed;
  std::call_once(routed, [] { snd_lib_error_set_handler(&alsaLibraryMessage); });
}

class QuietAlsaErrors {
 public:
  QuietAlsaErrors() : mPrevious(snd_lib_error_set_local(&quietAlsaError)) {}
  ~QuietAlsaErrors() { snd_lib_error_set_local(mPrevious); }

 private:
  snd_local_error_handler_t mPrevious;
};

bool isDeviceLoss(long error) {
  return error == -ENODEV || error == -EBADFD || error == -EIO || error == -ENOTTY ||
         error == -ENXIO;
}

// Why a device is gone, as a listener would put it.
std::string lossReason(long error) {
  switch (-error) {
    case ENODEV:
    case ENXIO:
    case ENOTTY:
      return "the device was removed";
    case EBADFD:
      return "the device, or the sound server behind it, stopped serving the stream";
    case EIO:
      return "the connection to the device, or to the sound server behind it, broke";
    default:
      return std::string("the device failed (") + snd_strerror(static_cast<int>(error)) + ")";
  }
}

}  // namespace

// The stream's side of the render thread's wait: a waker that ends the wait
// when the stream starts, then the device's own descriptors while the
// engine writes, or one device period of real time while it has nothing to
// write (a device that is always ready, like the "null" PCM, would
// otherwise keep the render thread spinning).
class AlsaAudioClient::Source : public AudioEventSource {
 public:
  explicit Source(std::weak_ptr<AlsaAudioClient> client) : mClient(std::move(client)) {}

  void wake() { mWaker.wake(); }

  int pollDescriptors(pollfd* descriptors, int capacity) override {
    if (capacity < 1) return 0;
    descriptors[0] = pollfd{mWaker.descriptor(), POLLIN, 0};
    auto client = mClient.lock();
    return 1 + (client ? client->pollDescriptors(descriptors + 1, capacity - 1) : 0);
  }

  int64_t timeoutNanos() override {
    auto client = mClient.lock();
    return client ? client->timeoutNanos() : -1;
  }

  bool checkReady(const pollfd* descriptors, int count) override {
    if (count > 0 && (descriptors[0].revents & POLLIN)) mWaker.drain();
    auto client = mClient.lock();
    return client && client->checkReady(descriptors + 1, count - 1);
  }

 private:
  std::weak_ptr<AlsaAudioClient> mClient;
  AudioWaker mWaker;
};

AudioResult AlsaAudioClient::open(const std::string& deviceName,
                                  std::shared_ptr<AlsaAudioClient>& client,
                                  std::function<void()> onLost) {
  routeAlsaMessagesToTheLog();
  QuietAlsaErrors quiet;
  snd_pcm_t* pcm = nullptr;
  int result = snd_pcm_open(&pcm, deviceName.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (result < 0) {
    ENGINE_LOG(debug) << "ALSA device " << deviceName << " does not open: " << snd_strerror(result);
    return audio_result::fromErrno(-result == ENOENT ? ENODEV : -result);
  }
  DeviceMixFormat mixFormat;
  int sampleFormat = 0;
  if (AudioResult probed = AlsaHardwareParams::probe(pcm, deviceName, mixFormat, sampleFormat);
      audio_result::failed(probed)) {
    snd_pcm_close(pcm);
    return probed;
  }
  client.reset(new AlsaAudioClient(pcm, mixFormat, sampleFormat));
  client->mDeviceName = deviceName;
  client->mOnLost = std::move(onLost);
  client->mSource = std::make_shared<Source>(client);
  client->setEventSource(client->mSource);
  return audio_result::kOk;
}

AlsaAudioClient::AlsaAudioClient(snd_pcm_t* pcm, const DeviceMixFormat& mixFormat, int sampleFormat)
    : AudioClientBase(mixFormat, std::make_shared<AudioSession>()),
      mPcm(pcm),
      mSampleFormat(sampleFormat),
      mTakesEverything(snd_pcm_type(pcm) == SND_PCM_TYPE_NULL) {}

AlsaAudioClient::~AlsaAudioClient() {
  snd_pcm_drop(mPcm);
  snd_pcm_close(mPcm);
}

AudioResult AlsaAudioClient::initialize(AudioShareMode mode, uint32_t, int64_t bufferDuration,
                                        int64_t periodicity, const DeviceMixFormat& format) {
  if (AudioResult failure = check("initialize"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (AudioResult refused = checkInitializeLocked(mode, bufferDuration, periodicity, format);
      audio_result::failed(refused)) {
    return refused;
  }

  QuietAlsaErrors quiet;
  AlsaHardwareParams::Buffering buffering;
  if (AudioResult configured =
          AlsaHardwareParams::configure(mPcm, mSampleFormat, mMixFormat, bufferDuration, buffering);
      audio_result::failed(configured)) {
    return configured;
  }
  mCanPause = buffering.canPause;
  mPeriodNanos =
      static_cast<int64_t>(buffering.periodFrames) * 1'000'000'000 / mMixFormat.samplesPerSec;
  finishInitializeLocked(buffering.bufferFrames);
  mHistory.reset(2 * static_cast<size_t>(buffering.bufferFrames), mBytesPerFrame);
  return audio_result::kOk;
}

void AlsaAudioClient::noteDelayLocked() {
  const snd_pcm_state_t state = snd_pcm_state(mPcm);
  if (state == SND_PCM_STATE_XRUN) {
    // It played all it was given.
    mDelayFrames = 0;
    mDelayAtNanos = -1;
    return;
  }
  // A running device's delay counts what it (or a sound server behind it)
  // has taken and not played yet: lost with it, when it goes.
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(mPcm, &delay) < 0) return;
  mDelayFrames = std::max<long>(0, static_cast<long>(delay));
  mDelayAtNanos = state == SND_PCM_STATE_RUNNING ? MonotonicClock::now() : -1;
}

void AlsaAudioClient::noteHeldLocked() {
  // A paused device keeps what it was given and has not played: by its
  // delay, which behind a sound server also counts what the server mixed
  // ahead of playing it.
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(mPcm, &delay) < 0) return;
  mDelayFrames = std::max<long>(0, static_cast<long>(delay));
  mDelayAtNanos = -1;
}

size_t AlsaAudioClient::unplayedFramesLocked() const {
  long frames = mDelayFrames;
  if (mDelayAtNanos >= 0) {
    const int64_t elapsed = std::max<int64_t>(0, MonotonicClock::now() - mDelayAtNanos);
    frames -= static_cast<long>(elapsed * mMixFormat.samplesPerSec / 1'000'000'000);
  }
  return static_cast<size_t>(std::clamp<long>(frames, 0, static_cast<long>(mHistory.frames())));
}

std::vector<uint8_t> AlsaAudioClient::takeUnplayed() {
  MutexLock lock(mMutex);
  std::vector<uint8_t> unplayed = mHistory.newest(unplayedFramesLocked());
  unplayed.insert(unplayed.end(), mCarried.begin(), mCarried.end());
  mCarried.clear();
  mHistory.forget();
  mDelayFrames = 0;
  mDelayAtNanos = -1;
  return unplayed;
}

bool AlsaAudioClient::writeSilenceLocked(uint32_t frames) {
  const size_t silenceBytes = static_cast<size_t>(frames) * mBytesPerFrame;
  if (mSilence.size() < silenceBytes) mSilence.assign(silenceBytes, 0);
  const snd_pcm_sframes_t written = snd_pcm_writei(mPcm, mSilence.data(), frames);
  if (written > 0) mHistory.remember(mSilence.data(), static_cast<size_t>(written));
  return !(written < 0 && isDeviceLoss(written));
}

bool AlsaAudioClient::recoverLocked(int error) {
  if (snd_pcm_recover(mPcm, error, 1) < 0) return false;
  mRoomAtPause = -1;
  if (error == -EPIPE) ENGINE_LOG(debug) << "ALSA underrun recovered";
  // The device starts again on a buffer of silence before the frames that
  // follow. A sound server behind ALSA connects a new stream for the
  // prepared device, and the start of a new stream can be lost as the
  // server rewrites what it had already mixed ahead; what is lost there is
  // this silence, never a frame the stream was given. An underrun already
  // broke the sound, so a little more silence costs nothing.
  if (!writeSilenceLocked(mBufferFrames)) return false;
  mFilledBeforeStart = true;
  restartIfNeededLocked();
  return true;
}

long AlsaAudioClient::ranDryRoomLocked(long knownRoom) {
  // ALSA's null PCM takes everything at once: it is always empty, never dry.
  if (!mStarted || mTakesEverything || snd_pcm_state(mPcm) != SND_PCM_STATE_RUNNING) return 0;
  // The sound server's plugin shows at most one frame short of the buffer
  // as free.
  const snd_pcm_sframes_t available = knownRoom >= 0 ? knownRoom : roomLocked();
  const auto leastRoom = static_cast<snd_pcm_sframes_t>(mBufferFrames) - 1;
  return available >= leastRoom && available > 0 ? static_cast<long>(available) : 0;
}

long AlsaAudioClient::roomLocked() {
  // Nothing plays while the device is paused, so its room is what it was
  // as it paused, and the device is not asked: ALSA's plugin for a sound
  // server reports no position while paused, and a look then counts up to
  // a whole buffer as played, room the device does not have (it never takes
  // it back). Unasked, it counts at the resumption exactly what was played
  // between the last look and the pause.
  if (mRoomAtPause >= 0 && snd_pcm_state(mPcm) == SND_PCM_STATE_PAUSED) return mRoomAtPause;
  return snd_pcm_avail(mPcm);
}

uint32_t AlsaAudioClient::carriedFramesLocked() const {
  return mBytesPerFrame == 0 ? 0 : static_cast<uint32_t>(mCarried.size() / mBytesPerFrame);
}

long AlsaAudioClient::writeLocked(const uint8_t* data, uint32_t frames, long knownRoom) {
  // Nothing goes ahead of what is carried, and a paused device takes
  // nothing: the frames wait behind the rest.
  if (!mCarried.empty() || snd_pcm_state(mPcm) == SND_PCM_STATE_PAUSED) {
    mCarried.insert(mCarried.end(), data, data + static_cast<size_t>(frames) * mBytesPerFrame);
    return 0;
  }
  uint32_t left = frames;
  if (left > 0 && snd_pcm_state(mPcm) == SND_PCM_STATE_PREPARED) {
    mFilledBeforeStart = true;
  } else if (left > 0 && mFilledBeforeStart) {
    // A sound server's plugin reports a stream started on a full buffer
    // as all but empty until its first write after the start; that write
    // is no sign of a drained device.
    mFilledBeforeStart = false;
  } else if (left > 0) {
    // A device that has played all it was given has run dry, though it may
    // not say so: a sound server tells its plugin of an underrun only when
    // nothing was written after the moment it ran dry, and its stream then
    // goes on; the first frames it is given after that can be lost as it
    // rewrites what it had mixed ahead. So silence goes first there, as
    // after an underrun the device reports.
    if (const long room = ranDryRoomLocked(knownRoom); room > 0) {
      if (!writeSilenceLocked(static_cast<uint32_t>(room))) return -ENODEV;
      ENGINE_LOG(debug) << "ALSA device ran dry; silence goes ahead of what follows";
    }
  }
  int recoveries = 0;
  while (left > 0) {
    const snd_pcm_sframes_t written = snd_pcm_writei(mPcm, data, left);
    if (written >= 0) {
      mHistory.remember(data, static_cast<size_t>(written));
      data += static_cast<size_t>(written) * mBytesPerFrame;
      left -= static_cast<uint32_t>(written);
      if (written == 0) break;
      continue;
    }
    if (written == -EAGAIN) break;
    if ((written == -EPIPE || written == -ESTRPIPE) && recoveries++ < kMostRecoveriesPerCall &&
        recoverLocked(static_cast<int>(written))) {
      continue;
    }
    // What the device did not take is still the stream's, for a device
    // that comes back as much as for the next write.
    mCarried.insert(mCarried.end(), data, data + static_cast<size_t>(left) * mBytesPerFrame);
    return written;
  }
  // Frames the device has no room for now (the silence after an underrun
  // takes room) are kept for the next write rather than dropped.
  mCarried.insert(mCarried.end(), data, data + static_cast<size_t>(left) * mBytesPerFrame);
  return static_cast<long>(frames - left);
}

long AlsaAudioClient::writeCarriedLocked() {
  if (mCarried.empty()) return 0;
  std::vector<uint8_t> carried;
  carried.swap(mCarried);
  return writeLocked(carried.data(), static_cast<uint32_t>(carried.size() / mBytesPerFrame));
}

long AlsaAudioClient::availableLocked() {
  if (mStarted && snd_pcm_state(mPcm) == SND_PCM_STATE_PAUSED) {
    // Started, yet still paused: the start could not resume it. A device
    // that cannot go on from its pause is gone.
    if (const int resumed = snd_pcm_pause(mPcm, 0); resumed < 0)
      return isDeviceLoss(resumed) ? resumed : -ENODEV;
    mRoomAtPause = -1;
  }
  snd_pcm_sframes_t available = roomLocked();
  // A loaded machine can let the device run dry again straight after a
  // recovery. That is one more underrun, not a lost device: it is recovered
  // too, a few times at most, and after that the device counts as empty, so
  // the next write recovers it once more.
  for (int recoveries = 0; available == -EPIPE || available == -ESTRPIPE; ++recoveries) {
    if (recoveries == kMostRecoveriesPerCall) {
      available = mBufferFrames;
      break;
    }
    if (!recoverLocked(static_cast<int>(available))) return -ENODEV;
    available = roomLocked();
  }
  if (available >= 0 && !mCarried.empty()) {
    if (const long written = writeCarriedLocked(); written < 0) return written;
    restartIfNeededLocked();
    available = roomLocked();
  }
  if (available < 0) return isDeviceLoss(available) ? available : -EIO;
  // Carried frames are the stream's even before the device has them.
  const long carried = carriedFramesLocked();
  return std::max<long>(0, std::min<long>(available, mBufferFrames) - carried);
}

bool AlsaAudioClient::markLostLocked() {
  return !mInvalidated.exchange(true, std::memory_order_acq_rel);
}

void AlsaAudioClient::reportLost(long error) {
  ENGINE_LOG(warning) << "The ALSA device " << mDeviceName << " is gone: " << lossReason(error);
  if (mOnLost) mOnLost();
  mSession->disconnect(AudioSessionDisconnectReason::kDeviceRemoval);
}

AudioResult AlsaAudioClient::getCurrentPadding(uint32_t& frames) {
  if (AudioResult failure = check("getCurrentPadding"); audio_result::failed(failure))
    return failure;
  bool lost = false;
  long available = 0;
  {
    MutexLock lock(mMutex);
    if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
    available = availableLocked();
    if (available >= 0) {
      mKnownAvailable = available;
      frames = mBufferFrames - static_cast<uint32_t>(available);
      return audio_result::kOk;
    }
    lost = markLostLocked();
  }
  if (lost) reportLost(available);
  return audio_result::AUDCLNT_E_DEVICE_INVALIDATED;
}

void AlsaAudioClient::restartIfNeededLocked() {
  if (!mStarted || snd_pcm_state(mPcm) != SND_PCM_STATE_PREPARED) return;
  // A start that fails leaves the stream prepared; the next write or look
  // at the device tries again.
  if (const int started = snd_pcm_start(mPcm); started < 0)
    ENGINE_LOG(debug) << "ALSA device does not start yet: " << snd_strerror(started);
}

void AlsaAudioClient::onStartLocked() {
  mKnownAvailable = -1;
  mHandedOutRoom = -1;
  mIdleSinceNanos = -1;
  mPollSinceNanos = -1;
  if (snd_pcm_state(mPcm) == SND_PCM_STATE_PAUSED) {
    // A device that cannot go on is found gone by the next look at it; what
    // it held by its count at the pause stays what it never played.
    if (const int resumed = snd_pcm_pause(mPcm, 0); resumed < 0) {
      ENGINE_LOG(debug) << "ALSA device does not resume: " << snd_strerror(resumed);
      return;
    }
    mRoomAtPause = -1;
    noteDelayLocked();
    return;
  }
  restartIfNeededLocked();
}

void AlsaAudioClient::onStarted() { mSource->wake(); }

void AlsaAudioClient::onStopLocked() {
  mKnownAvailable = -1;
  mHandedOutRoom = -1;
  // A stop is a pause: the start goes on from the first frame not heard.
  const snd_pcm_state_t state = snd_pcm_state(mPcm);
  if (state != SND_PCM_STATE_RUNNING) {
    // Not playing: a prepared device keeps what it was given, one that ran
    // dry has nothing left.
    if (state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_PAUSED) {
      noteDelayLocked();
      snd_pcm_drop(mPcm);
      snd_pcm_prepare(mPcm);
      mRoomAtPause = -1;
    }
    return;
  }
  noteDelayLocked();
  // The device's room just before the pause: what it has while paused.
  const snd_pcm_sframes_t roomBefore = snd_pcm_avail(mPcm);
  if (mCanPause && snd_pcm_pause(mPcm, 1) == 0) {
    mRoomAtPause = roomBefore;
    const long running = mDelayFrames;
    noteHeldLocked();
    ENGINE_LOG(debug) << "ALSA device " << mDeviceName << " paused holding " << mDelayFrames
                      << " frames (" << running << " as it ran)";
    return;
  }
  // A device that cannot pause is stopped, and what it still held goes to
  // it again, ahead of what was carried, when it starts.
  std::vector<uint8_t> kept = mHistory.newest(unplayedFramesLocked());
  kept.insert(kept.end(), mCarried.begin(), mCarried.end());
  mCarried.swap(kept);
  mHistory.forget();
  mDelayFrames = 0;
  mDelayAtNanos = -1;
  snd_pcm_drop(mPcm);
  snd_pcm_prepare(mPcm);
  mRoomAtPause = -1;
}

void AlsaAudioClient::onResetLocked() {
  mKnownAvailable = -1;
  mHandedOutRoom = -1;
  mCarried.clear();
  mHistory.forget();
  mDelayFrames = 0;
  mDelayAtNanos = -1;
  snd_pcm_drop(mPcm);
  snd_pcm_prepare(mPcm);
  mRoomAtPause = -1;
}

AudioResult AlsaAudioClient::getBuffer(uint32_t frames, uint8_t** data) {
  if (AudioResult failure = check("getBuffer"); audio_result::failed(failure)) return failure;
  if (data == nullptr) return audio_result::fromErrno(EINVAL);
  bool lost = false;
  long available = 0;
  {
    MutexLock lock(mMutex);
    if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
    // The room found by the padding query just before still holds: only a
    // write takes room away, and the device has only made more since.
    available = mKnownAvailable >= 0 ? mKnownAvailable : availableLocked();
    mKnownAvailable = -1;
    mHandedOutRoom = available;
    if (available >= 0) return handOutLocked(frames, static_cast<uint64_t>(available), data);
    lost = markLostLocked();
  }
  if (lost) reportLost(available);
  return audio_result::AUDCLNT_E_DEVICE_INVALIDATED;
}

AudioResult AlsaAudioClient::releaseBuffer(uint32_t frames, uint32_t flags) {
  uint8_t* released = nullptr;
  if (const std::optional<AudioResult> answer = takeBackReleased(frames, flags, released))
    return *answer;
  bool lost = false;
  long failure = 0;
  {
    MutexLock lock(mMutex);
    mKnownAvailable = -1;
    const long handedOutRoom = std::exchange(mHandedOutRoom, -1);
    long written = writeCarriedLocked();
    if (written >= 0) {
      written = writeLocked(released, frames, handedOutRoom);
    } else {
      // Kept behind what was carried, for a device that comes back.
      mCarried.insert(mCarried.end(), released,
                      released + static_cast<size_t>(frames) * mBytesPerFrame);
    }
    if (written >= 0) noteDelayLocked();
    if (written < 0) {
      failure = written;
      lost = markLostLocked();
    }
    if (!lost) {
      mReleasedSinceWake += frames;
      restartIfNeededLocked();
    }
  }
  if (lost) {
    reportLost(failure);
    return audio_result::AUDCLNT_E_DEVICE_INVALIDATED;
  }
  return audio_result::kOk;
}

AudioResult AlsaAudioClient::playOut() {
  if (AudioResult failure = check("playOut"); audio_result::failed(failure)) return failure;
  int64_t deadline = -1;
  for (;;) {
    int64_t waitNanos = 0;
    {
      MutexLock lock(mMutex);
      if (!mInitialized || !mStarted) return audio_result::kOk;
      const long carried = writeCarriedLocked();
      if (carried < 0) return audio_result::fromErrno(static_cast<int>(-carried));
      restartIfNeededLocked();
      // Asking for the free space brings the stream's state up to date. A
      // stream that is not running has nothing playing: it ran dry, which it
      // does only once what it held has been played.
      const snd_pcm_sframes_t available = roomLocked();
      if (available == -EPIPE || snd_pcm_state(mPcm) != SND_PCM_STATE_RUNNING)
        return audio_result::kOk;
      if (available < 0) return audio_result::fromErrno(static_cast<int>(-available));
      snd_pcm_sframes_t delay = 0;
      const int result = snd_pcm_delay(mPcm, &delay);
      if (result == -EPIPE) return audio_result::kOk;
      if (result < 0) return audio_result::fromErrno(-result);
      // Frames still carried make the wait longer, not the deadline fixed
      // at the first look.
      delay += carriedFramesLocked();
      // The delay behind a sound server is reckoned from its last report
      // and the time since, which runs ahead of a server that a loaded
      // machine holds back; what the device has not yet taken from its
      // buffer (its room, at most one frame short of the buffer once it
      // has taken all) is its own count. Both have to be played out.
      const long held =
          std::max<long>(0, static_cast<long>(mBufferFrames) - 1 - static_cast<long>(available));
      delay = std::max<snd_pcm_sframes_t>(delay, held);
      if (delay <= 0) return audio_result::kOk;
      const int64_t now = MonotonicClock::now();
      waitNanos = static_cast<int64_t>(delay) * 1'000'000'000 / mMixFormat.samplesPerSec;
      // Fixed at the first look: a delay that does not shrink must not keep
      // the caller waiting.
      if (deadline < 0) deadline = now + waitNanos + kPlayOutMarginNanos;
      if (now >= deadline) return audio_result::fromErrno(ETIMEDOUT);
      waitNanos = std::min(std::max(waitNanos, kPlayOutPollNanos), deadline - now);
    }
    // What is left takes this long to play; sleeping it out wakes once or
    // twice instead of once a period.
    std::this_thread::sleep_for(std::chrono::nanoseconds(waitNanos));
  }
}

int64_t AlsaAudioClient::bufferNanosLocked() const {
  return static_cast<int64_t>(mBufferFrames) * 1'000'000'000 / mMixFormat.samplesPerSec;
}

int AlsaAudioClient::pollDescriptors(pollfd* descriptors, int capacity) {
  if (mInvalidated.load(std::memory_order_acquire)) return 0;
  MutexLock lock(mMutex);
  if (!mStarted || mReleasedSinceWake == 0) return 0;
  const int count = snd_pcm_poll_descriptors(mPcm, descriptors, static_cast<unsigned>(capacity));
  return count > 0 ? count : 0;
}

int64_t AlsaAudioClient::timeoutNanos() {
  if (mInvalidated.load(std::memory_order_acquire)) return -1;
  MutexLock lock(mMutex);
  if (!mStarted) return -1;
  const int64_t now = MonotonicClock::now();
  if (mReleasedSinceWake == 0) {
    if (mIdleSinceNanos < 0) mIdleSinceNanos = now;
    return std::max<int64_t>(0, mIdleSinceNanos + mPeriodNanos - now);
  }
  // A device that stops waking its descriptors still gets a cycle now and then.
  if (mPollSinceNanos < 0) mPollSinceNanos = now;
  return std::max<int64_t>(0, mPollSinceNanos + bufferNanosLocked() - now);
}

bool AlsaAudioClient::checkReady(const pollfd* descriptors, int count) {
  if (mInvalidated.load(std::memory_order_acquire)) return false;
  MutexLock lock(mMutex);
  if (!mStarted) return false;
  const int64_t now = MonotonicClock::now();
  bool ready = false;
  if (count > 0) {
    unsigned short events = 0;
    if (snd_pcm_poll_descriptors_revents(mPcm, const_cast<pollfd*>(descriptors),
                                         static_cast<unsigned>(count), &events) < 0 ||
        (events & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
      ready = true;
    }
  }
  if (!ready && mReleasedSinceWake == 0)
    ready = mIdleSinceNanos >= 0 && now >= mIdleSinceNanos + mPeriodNanos;
  if (!ready && mReleasedSinceWake > 0)
    ready = mPollSinceNanos >= 0 && now >= mPollSinceNanos + bufferNanosLocked();
  if (ready) {
    mReleasedSinceWake = 0;
    mIdleSinceNanos = -1;
    mPollSinceNanos = -1;
  }
  return ready;
}

}  // namespace plenkor
