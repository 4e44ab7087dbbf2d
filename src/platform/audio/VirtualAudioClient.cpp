#include "platform/audio/VirtualAudioClient.h"

#include "core/MonotonicClock.h"
#include "platform/audio/AudioDeviceClock.h"
#include "platform/audio/AudioEventSource.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/AudioWaker.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <algorithm>
#include <cerrno>

namespace plenkor {
namespace {

// The longest buffer a stream may ask for.
constexpr int64_t kMaxBufferDuration = 10LL * 10'000'000;  // 10 s in 100-ns units

uint64_t framesIn(int64_t nanos, uint32_t rate) {
  if (nanos <= 0) return 0;
  return static_cast<uint64_t>(static_cast<__int128>(nanos) * rate / 1'000'000'000);
}

// The device time that plays `frames`: rounded up, so that all of them have
// played when it has passed.
int64_t nanosFor(uint64_t frames, uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<int64_t>((static_cast<__int128>(frames) * 1'000'000'000 + rate - 1) / rate);
}

}  // namespace

// The stream's side of the render thread's wait: a waker that ends the wait
// when the stream starts or a manual clock moves, and the deadline of the
// next device period. It owns its waker, so a wait that still holds it after
// the stream is gone polls nothing stale.
class VirtualAudioClient::Source : public AudioEventSource {
 public:
  Source(std::weak_ptr<VirtualAudioClient> client, std::shared_ptr<AudioDeviceClock> clock)
      : mClient(std::move(client)), mClock(std::move(clock)) {
    mClock->addWaker(&mWaker);
  }
  ~Source() override { mClock->removeWaker(&mWaker); }

  void wake() { mWaker.wake(); }

  int pollDescriptors(pollfd* descriptors, int capacity) override {
    if (capacity < 1) return 0;
    descriptors[0] = pollfd{mWaker.descriptor(), POLLIN, 0};
    return 1;
  }

  int64_t timeoutNanos() override {
    auto client = mClient.lock();
    return client ? client->timeoutNanos() : -1;
  }

  bool checkReady(const pollfd* descriptors, int count) override {
    if (count > 0 && (descriptors[0].revents & POLLIN)) mWaker.drain();
    auto client = mClient.lock();
    return client && client->takeBufferEvent();
  }

 private:
  std::weak_ptr<VirtualAudioClient> mClient;
  std::shared_ptr<AudioDeviceClock> mClock;
  AudioWaker mWaker;
};

std::shared_ptr<VirtualAudioClient> VirtualAudioClient::create(
    std::shared_ptr<VirtualAudioSystem> system, const DeviceMixFormat& mixFormat) {
  std::shared_ptr<VirtualAudioClient> client(new VirtualAudioClient(std::move(system), mixFormat));
  client->mSource = std::make_shared<Source>(client, client->mSystem->clock());
  client->setEventSource(client->mSource);
  return client;
}

VirtualAudioClient::VirtualAudioClient(std::shared_ptr<VirtualAudioSystem> system,
                                       const DeviceMixFormat& mixFormat)
    : AudioClientBase(
          mixFormat, std::make_shared<AudioSession>([weakSystem = std::weak_ptr<VirtualAudioSystem>(
                                                         system)](const char* operation) {
            auto system = weakSystem.lock();
            return system ? system->takeFailure(operation) : audio_result::kOk;
          })),
      mSystem(std::move(system)) {}

VirtualAudioClient::~VirtualAudioClient() { mSystem->cancelLoan(this); }

AudioResult VirtualAudioClient::check(const char* operation) const {
  if (AudioResult invalid = AudioClientBase::check(operation); audio_result::failed(invalid))
    return invalid;
  return mSystem->takeFailure(operation);
}

int64_t VirtualAudioClient::deviceNowLocked() const {
  return mSystem->isFreeRunning() ? mVirtualNanos : mSystem->clock()->nowNanos();
}

void VirtualAudioClient::updatePlayedLocked() {
  if (!mStarted) return;
  const uint64_t played = framesIn(deviceNowLocked() - mAnchorNanos, mMixFormat.samplesPerSec);
  const uint64_t delta = played - std::min(played, mPlayedSinceAnchor);
  mPlayedSinceAnchor = std::max(played, mPlayedSinceAnchor);
  // A starved device plays silence: what comes later starts from now.
  mQueuedFrames -= std::min(mQueuedFrames, delta);
}

AudioResult VirtualAudioClient::initialize(AudioShareMode mode, uint32_t, int64_t bufferDuration,
                                           int64_t periodicity, const DeviceMixFormat& format) {
  if (AudioResult failure = check("initialize"); audio_result::failed(failure)) return failure;
  MutexLock lock(mMutex);
  if (AudioResult refused = checkInitializeLocked(mode, bufferDuration, periodicity, format);
      audio_result::failed(refused)) {
    return refused;
  }
  if (bufferDuration > kMaxBufferDuration) return audio_result::AUDCLNT_E_BUFFER_SIZE_ERROR;
  const uint32_t rate = format.samplesPerSec;
  const uint64_t minimumFrames = std::max(framesIn(2 * mSystem->periodNanos(), rate),
                                          framesIn(mSystem->minimumBufferNanos(), rate));
  // 100-ns units.
  const uint64_t requested = static_cast<uint64_t>(
      (static_cast<__int128>(bufferDuration) * rate + 5'000'000) / 10'000'000);
  finishInitializeLocked(static_cast<uint32_t>(std::max(requested, minimumFrames)));
  return audio_result::kOk;
}

AudioResult VirtualAudioClient::getCurrentPadding(uint32_t& frames) {
  if (AudioResult failure = check("getCurrentPadding"); audio_result::failed(failure))
    return failure;
  MutexLock lock(mMutex);
  if (!mInitialized) return audio_result::AUDCLNT_E_NOT_INITIALIZED;
  updatePlayedLocked();
  frames = static_cast<uint32_t>(std::min<uint64_t>(mQueuedFrames, mBufferFrames));
  return audio_result::kOk;
}

void VirtualAudioClient::onStartLocked() {
  mAnchorNanos = deviceNowLocked();
  mPlayedSinceAnchor = 0;
  mNextTickNanos = mAnchorNanos + mSystem->periodNanos();
  mIdleSinceNanos = -1;
}

void VirtualAudioClient::onStarted() { mSource->wake(); }

void VirtualAudioClient::onStopLocked() {
  updatePlayedLocked();
  mSystem->onStreamStopped();
}

void VirtualAudioClient::onResetLocked() { mQueuedFrames = 0; }

AudioResult VirtualAudioClient::getBuffer(uint32_t frames, uint8_t** data) {
  if (AudioResult failure = check("getBuffer"); audio_result::failed(failure)) return failure;
  if (data == nullptr) return audio_result::fromErrno(EINVAL);
  MutexLock lock(mMutex);
  updatePlayedLocked();
  const AudioResult handedOut =
      handOutLocked(frames, mBufferFrames - std::min<uint64_t>(mQueuedFrames, mBufferFrames), data);
  if (handedOut == audio_result::kOk && frames > 0) {
    if (uint8_t* lent = mSystem->lendBuffer(this, mMixFormat, frames))
      handOutInsteadLocked(lent, data);
  }
  return handedOut;
}

AudioResult VirtualAudioClient::releaseBuffer(uint32_t frames, uint32_t flags) {
  uint8_t* released = nullptr;
  if (const std::optional<AudioResult> answer = takeBackReleased(frames, flags, released)) {
    if (audio_result::failed(*answer)) keepOutstandingInOwnBuffer();
    return *answer;
  }
  const bool silent = (flags & audio_buffer_flags::kSilent) != 0;
  if (released != mBuffer.data()) {
    mSystem->onLentFramesReleased(this, frames, silent);
  } else {
    mSystem->onFramesReleased(mMixFormat, released, frames, silent);
  }
  MutexLock lock(mMutex);
  updatePlayedLocked();
  mQueuedFrames += frames;
  mReleasedSinceWake += frames;
  return audio_result::kOk;
}

void VirtualAudioClient::keepOutstandingInOwnBuffer() {
  // A release that failed leaves the block out: it moves to the stream's
  // own buffer, so the system's room is free for what others release and
  // a later release writes the same bytes.
  MutexLock lock(mMutex);
  uint8_t* const outstanding = outstandingBufferLocked();
  if (outstanding == nullptr || outstanding == mBuffer.data()) return;
  mSystem->takeBackLoan(this, mBuffer.data());
  uint8_t* own = nullptr;
  handOutInsteadLocked(mBuffer.data(), &own);
}

void VirtualAudioClient::onDataQueued() {
  if (!mSystem->isFreeRunning()) return;
  mDataQueued.store(true, std::memory_order_seq_cst);
  if (mIdleWaiting.exchange(false, std::memory_order_seq_cst)) mSource->wake();
}

bool VirtualAudioClient::isStarted() {
  MutexLock lock(mMutex);
  return mStarted;
}

int64_t VirtualAudioClient::timeoutNanos() {
  if (mInvalidated.load(std::memory_order_acquire)) return -1;
  MutexLock lock(mMutex);
  if (!mStarted) return -1;
  if (mSystem->isFreeRunning()) {
    if (mReleasedSinceWake > 0) return 0;
    // Raised before the queued flag is looked at, as onDataQueued sets that
    // flag before it looks at this one: frames queued meanwhile are either
    // seen here or wake the wait.
    mIdleWaiting.store(true, std::memory_order_seq_cst);
    if (mDataQueued.load(std::memory_order_seq_cst)) return 0;
    const int64_t now = MonotonicClock::now();
    if (mIdleSinceNanos < 0) mIdleSinceNanos = now;
    return std::max<int64_t>(0, mIdleSinceNanos + mSystem->periodNanos() - now);
  }
  return mSystem->clock()->waitNanosUntil(mNextTickNanos);
}

bool VirtualAudioClient::takeBufferEvent() {
  if (mInvalidated.load(std::memory_order_acquire)) return false;
  MutexLock lock(mMutex);
  if (!mStarted) return false;
  if (mSystem->isFreeRunning()) {
    const bool idleWaitOver =
        mIdleSinceNanos >= 0 && MonotonicClock::now() >= mIdleSinceNanos + mSystem->periodNanos();
    if (mReleasedSinceWake == 0 && !idleWaitOver) {
      // New frames while the buffer has room: the render thread writes them
      // now. The device plays nothing meanwhile, so no silence comes in.
      if (!mDataQueued.exchange(false, std::memory_order_seq_cst)) return false;
      mIdleWaiting.store(false, std::memory_order_relaxed);
      mIdleSinceNanos = -1;
      return true;
    }
    mDataQueued.store(false, std::memory_order_relaxed);
    mIdleWaiting.store(false, std::memory_order_relaxed);
    // All but one period of what is queued plays at once, so the render
    // thread refills most of the buffer at each wake rather than one period
    // of it: a fast render pays the per-wake work (the wait, the device
    // calls, the queue's locks) a few times less often. The period left
    // keeps the device from running dry at every wake, which the driver
    // would report as a stall. At least one period plays, silence when
    // nothing was queued.
    updatePlayedLocked();
    const int64_t period = mSystem->periodNanos();
    const uint64_t periodFrames = framesIn(period, mMixFormat.samplesPerSec);
    mVirtualNanos += std::max(
        period,
        nanosFor(mQueuedFrames - std::min(mQueuedFrames, periodFrames), mMixFormat.samplesPerSec));
    mReleasedSinceWake = 0;
    mIdleSinceNanos = -1;
    return true;
  }
  const int64_t now = mSystem->clock()->nowNanos();
  if (now < mNextTickNanos) return false;
  const int64_t period = mSystem->periodNanos();
  mNextTickNanos += ((now - mNextTickNanos) / period + 1) * period;
  return true;
}

}  // namespace plenkor
