/*
 * Enforces the order in which a stream may be initialised, given its event, started, stopped and
 * reset, and leaves the device's part to hooks that the backend fills in. Public calls look at the
 * invalidation flag first, without the lock; those that depend on the stream's state then test it
 * under mMutex. Played frames make a round trip: handOutLocked lends the buffer, the render thread
 * writes into it, and takeBackReleased ends the loan and applies silence or the session's gain
 * before the backend passes the frames on.
 */
#include "platform/audio/AudioClientBase.h"

#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioEventSource.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/SoftwareGain.h"

#include <cerrno>

namespace plenkor {

AudioClientBase::AudioClientBase(const DeviceMixFormat& mixFormat,
                                 std::shared_ptr<AudioSession> session)
    : mMixFormat(mixFormat), mSession(std::move(session)) {}

// The event is shared and may outlive the client, so it has to let go of this client's source
// here.
AudioClientBase::~AudioClientBase() {
  if (mEvent) mEvent->detachSource(mSource.get());
}

AudioResult AudioClientBase::check(const char*) const {
  // The acquire pairs with the release in invalidate(): a thread that sees the flag also sees what
  // the invalidating thread wrote before setting it.
  return mInvalidated.load(std::memory_order_acquire) ? audio_result::AUDCLNT_E_DEVICE_INVALIDATED
                                                      : audio_result::kOk;
}

void AudioClientBase::setEventSource(std::shared_ptr<AudioEventSource> source) {
  mSource = std::move(source);
}

AudioResult AudioClientBase::getMixFormat(DeviceMixFormat& format) {
  if (AudioResult failure = check("getMixFormat"); audio_result::failed(failure)) return failure;
  // Needs no lock, since mMixFormat is const from construction on.
  format = mMixFormat;
  return audio_result::kOk;
}

AudioResult AudioClientBase::isFormatSupported(AudioShareMode mode, const DeviceMixFormat& format) {
  if (AudioResult failure = check("isFormatSupported"); audio_result::failed(failure))
    return failure;
  if (mode != AudioShareMode::kShared || !MixFormatTraits::equal(format, mMixFormat)) {
    return audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  return audio_result::kOk;
}

AudioResult AudioClientBase::checkInitializeLocked(AudioShareMode mode, int64_t bufferDuration,
                                                   int64_t periodicity,
                                                   const DeviceMixFormat& format) const {
  // The order of the tests decides the answer: a second initialize gets
  // AUDCLNT_E_ALREADY_INITIALIZED even when its format is wrong too.
  if (mInitialized) return audio_result::AUDCLNT_E_ALREADY_INITIALIZED;
  if (mode != AudioShareMode::kShared) return audio_result::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
  if (periodicity != 0 || bufferDuration < 0) return audio_result::fromErrno(EINVAL);
  // A mix format with frames of no bytes would equal itself, so the size is tested separately;
  // otherwise mBuffer would stay empty while a frame count is reported for it.
  if (!MixFormatTraits::equal(format, mMixFormat) || MixFormatTraits::bytesPerFrame(format) == 0) {
    return audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  return audio_result::kOk;
}

void AudioClientBase::finishInitializeLocked(uint32_t bufferFrames) {
  mBufferFrames = bufferFrames;
  mBytesPerFrame = MixFormatTraits::bytesPerFrame(mMixFormat);
  // Widened before multiplying, so that the product is made in size_t; 9600 frames of 8 bytes give
  // 76800 bytes.
  mBuffer.assign(static_cast<size_t>(mBufferFrames) * mBytesPerFrame, 0);
  mInitialized = true;
}

AudioResult AudioClientBase::getBufferSize(uint32_t& frames) {
  if (AudioResult failure = check("getBufferSize"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  frames = mBufferFrames;
  return audio_result::kOk;
}

AudioResult AudioClientBase::setEventHandle(std::shared_ptr<AudioEvent> event) {
  if (AudioResult failure = check("setEventHandle"); audio_result::failed(failure)) return failure;
  if (!event) return audio_result::fromErrno(EINVAL);
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  // Setting the same event again leaves its source attached as it is.
  if (mEvent == event) return audio_result::kOk;
  if (mEvent) mEvent->detachSource(mSource.get());
  mEvent.reset();
  // The former event is already gone at this point, so after a refusal the client has none and
  // start answers AUDCLNT_E_EVENTHANDLE_NOT_SET until another is set.
  if (!event->attachSource(mSource)) return audio_result::fromErrno(EBUSY);
  mEvent = std::move(event);
  return audio_result::kOk;
}

AudioResult AudioClientBase::start() {
  if (AudioResult failure = check("start"); audio_result::failed(failure)) return failure;
  {
    MutexLock lock(mMutex);
    if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
    if (mStarted) return audio_result::AUDCLNT_E_NOT_STOPPED;
    if (!mEvent) return audio_result::AUDCLNT_E_EVENTHANDLE_NOT_SET;
    mStarted = true;
    onStartLocked();
  }
  // Called after the lock is dropped, so that a render thread it wakes can take mMutex straight
  // away.
  onStarted();
  return audio_result::kOk;
}

AudioResult AudioClientBase::stop() {
  if (AudioResult failure = check("stop"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  if (!mStarted) return audio_result::kFalse;
  // The backend's hook runs while mStarted is still true; a stop without a start never reaches it.
  onStopLocked();
  mStarted = false;
  return audio_result::kOk;
}

AudioResult AudioClientBase::reset() {
  if (AudioResult failure = check("reset"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  if (mStarted) return audio_result::AUDCLNT_E_NOT_STOPPED;
  // While the render thread holds the buffer, a reset would drop the queue and the frames still
  // being written would arrive after it.
  if (mBufferOutstanding) return audio_result::AUDCLNT_E_BUFFER_OPERATION_PENDING;
  onResetLocked();
  return audio_result::kOk;
}

AudioResult AudioClientBase::getRenderClient(std::shared_ptr<AudioRenderClient>& renderClient) {
  if (AudioResult failure = check("getRenderClient"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  // The client is its own render client, so whoever holds the result keeps the whole stream alive.
  // This needs a client already owned by a shared_ptr; otherwise shared_from_this throws.
  renderClient = shared_from_this();
  return audio_result::kOk;
}

AudioResult AudioClientBase::getSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>& volume) {
  if (AudioResult failure = check("getSimpleAudioVolume"); audio_result::failed(failure))
    return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  // The session itself is the volume control; prepareReleased asks the same object for its gain.
  volume = mSession;
  return audio_result::kOk;
}

AudioResult AudioClientBase::getSessionControl(std::shared_ptr<AudioSessionControl>& control) {
  if (AudioResult failure = check("getSessionControl"); audio_result::failed(failure))
    return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  control = mSession;
  return audio_result::kOk;
}

AudioResult AudioClientBase::handOutLocked(uint32_t frames, uint64_t writable, uint8_t** data) {
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  if (mBufferOutstanding) return audio_result::AUDCLNT_E_OUT_OF_ORDER;
  // The caller must keep `writable` within mBufferFrames unless it lends another buffer, because
  // the size of mBuffer is not looked at here.
  if (frames > writable) return audio_result::AUDCLNT_E_BUFFER_TOO_LARGE;
  // A request for nothing leaves no loan open and `*data` untouched; the matching release of 0
  // frames then gets kFalse from takeBackLocked.
  if (frames == 0) return audio_result::kOk;
  mOutstandingFrames = frames;
  mBufferOutstanding = true;
  mOutstandingBuffer = mBuffer.data();
  *data = mOutstandingBuffer;
  return audio_result::kOk;
}

// Swaps only the pointer; the frame count and the open loan stay as handOutLocked set them, so
// that call has to come first.
void AudioClientBase::handOutInsteadLocked(uint8_t* buffer, uint8_t** data) {
  mOutstandingBuffer = buffer;
  *data = buffer;
}

uint8_t* AudioClientBase::outstandingBufferLocked() const {
  return mBufferOutstanding ? mOutstandingBuffer : nullptr;
}

AudioResult AudioClientBase::takeBackLocked(uint32_t frames, uint8_t*& released) {
  if (!mBufferOutstanding)
    return frames == 0 ? audio_result::kFalse : audio_result::AUDCLNT_E_OUT_OF_ORDER;
  // A refused size leaves the loan open: with 480 frames lent, releasing 481 fails and a later
  // release of 480 or fewer still works. Releasing 0 ends the loan with nothing to play.
  if (frames > mOutstandingFrames) return audio_result::AUDCLNT_E_INVALID_SIZE;
  mBufferOutstanding = false;
  mOutstandingFrames = 0;
  released = mOutstandingBuffer;
  mOutstandingBuffer = nullptr;
  return audio_result::kOk;
}

std::optional<AudioResult> AudioClientBase::takeBackReleased(uint32_t frames, uint32_t flags,
                                                             uint8_t*& released) {
  if (AudioResult failure = check("releaseBuffer"); audio_result::failed(failure)) return failure;
  {
    MutexLock lock(mMutex);
    const AudioResult taken = takeBackLocked(frames, released);
    // kFalse has to be told apart before going on, since `released` was not set and there is
    // nothing to prepare.
    if (taken == audio_result::kFalse) return audio_result::kOk;
    if (audio_result::failed(taken)) return taken;
  }
  // Working through the samples outside the lock keeps a concurrent start, stop or size query from
  // waiting for it.
  prepareReleased(released, frames, flags);
  return std::nullopt;
}

void AudioClientBase::prepareReleased(uint8_t* released, uint32_t frames, uint32_t flags) {
  // Only the render thread touches the buffer between getBuffer and release.
  if (flags & audio_buffer_flags::kSilent) {
    SoftwareGain::silence(released, frames, mMixFormat);
  } else {
    // The gain is read once for the whole release, so a volume change during the call does not
    // split the buffer.
    SoftwareGain::apply(released, frames, mMixFormat, mSession->gain());
  }
}

}  // namespace plenkor
