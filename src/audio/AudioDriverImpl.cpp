#include "audio/AudioDriverImpl.h"

#include "audio/AudioDeviceOpener.h"
#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/Sequence.h"
#include "core/ThreadCheck.h"
#include "decode/AudioDriverEvents.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioDeviceEnumerator.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/AudioEvent.h"
#include "platform/audio/AudioRenderClient.h"
#include "platform/audio/AudioSessionControl.h"
#include "platform/audio/DeviceMixFormat.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/SimpleAudioVolume.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

namespace plenkor {
namespace {

constexpr char kMainThreadRule[] = "Audio client changes must happen in the main thread";

bool isValidVolume(double volume) { return volume >= 0.0 && volume <= 1.0; }

// The device answers that it is gone: told once, by the driver's own line.
bool isLoss(AudioResult result) { return result == audio_result::AUDCLNT_E_DEVICE_INVALIDATED; }

}  // namespace

const AudioEventContext AudioDriverImpl::kEventContext{0x706c656e6b6f7264, 0x72697665722d766f};

AudioDriverImpl::AudioDriverImpl(EnumeratorFactory makeEnumerator)
    : mMakeEnumerator(std::move(makeEnumerator)) {}

AudioDriverImpl::~AudioDriverImpl() {
  if (mReturnTimer >= 0) Dispatcher::cancelDelayed(Dispatcher::kMainThread, mReturnTimer);
  if (mEnumerator && mDeviceNotificationsRegistered) {
    const AudioResult result = mEnumerator->unregisterEndpointNotificationCallback(this);
    if (audio_result::failed(result)) {
      ENGINE_LOG(error) << "failed to unregister callback for audio device changes : "
                        << errorName(result);
    }
  }
  releaseAudioSession();
  // A driver that could not be stopped still has its render thread waiting.
  mRenderer.end();
  {
    MutexLock lock(mRenderLock);
    mDevice.sessionControl.reset();
    mDevice.volumeControl.reset();
    mDevice.renderClient.reset();
    mDevice.audioClient.reset();
  }
  mEnumerator.reset();
}

std::string AudioDriverImpl::errorName(AudioResult result) { return audio_result::name(result); }

Error AudioDriverImpl::initialize(EngineCallback* callback,
                                  std::shared_ptr<AudioOutputFormatProvider> provider) {
  AudioDriver::initialize(callback, std::move(provider));
  if (mEnumerator && mDeviceNotificationsRegistered) {
    mEnumerator->unregisterEndpointNotificationCallback(this);
    mDeviceNotificationsRegistered = false;
  }
  mEnumerator = mMakeEnumerator();
  if (!mEnumerator) {
    ENGINE_LOG(error) << "No audio output can be opened: the device is not there";
    return Error::kAudioDeviceUnavailable;
  }
  const AudioResult result = mEnumerator->registerEndpointNotificationCallback(this);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to register callback for audio device changes : "
                      << errorName(result);
    return Error::kAudioDeviceUnavailable;
  }
  mDeviceNotificationsRegistered = true;
  if (!mStopEvent || !mBufferEvent) {
    try {
      mStopEvent = std::make_unique<AudioEvent>();
      mBufferEvent = std::make_shared<AudioEvent>();
    } catch (const std::system_error& error) {
      ENGINE_LOG(error) << "failed to create the audio driver's events: " << error.code().value();
      mStopEvent.reset();
      mBufferEvent.reset();
      return Error::kAudioDeviceUnavailable;
    }
  }
  return Error::kNoError;
}

Error AudioDriverImpl::initAudioClient(DeviceSession& session) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (!mEnumerator || !mBufferEvent) {
    ENGINE_LOG(error) << "Null device enumerator";
    return Error::kAudioDeviceUnavailable;
  }
  std::shared_ptr<AudioOutputFormatProvider> provider;
  const Error error =
      AudioDeviceOpener::open(*mEnumerator, mBufferEvent, mOfferedFormat, *this, session, provider);
  if (!error.isError()) setOutputFormatProvider(std::move(provider));
  return error;
}

void AudioDriverImpl::releaseDeviceSession(DeviceSession& session) {
  AudioDeviceOpener::release(session, *this);
}

void AudioDriverImpl::installDeviceSession(DeviceSession& session) {
  MutexLock lock(mRenderLock);
  // A lost device the render thread did not get to hands over what it held
  // here (it gives it up once).
  if (mDeviceLost.load(std::memory_order_acquire)) keepUnplayedLocked();
  if (!mUnplayed.empty() && !MixFormatTraits::equal(mUnplayedFormat, session.mixFormat)) {
    ENGINE_LOG(warning) << "The audio output " << session.deviceId << " plays another format; "
                        << mUnplayed.size() / std::max<uint32_t>(1, MixFormatTraits::bytesPerFrame(
                                                                        mUnplayedFormat))
                        << " frames the lost output never played are left out";
    mUnplayed.clear();
  }
  mDevice = std::move(session);
  session = DeviceSession();
  mDeviceFed = false;
  mRenderSampleRate.store(mDevice.renderFormat.sampleRate, std::memory_order_release);
  mRenderSampleFormat.store(mDevice.renderFormat.sampleFormat, std::memory_order_release);
  mRenderChannelCount.store(mDevice.channelCount, std::memory_order_release);
}

AudioDriver::RenderFormat AudioDriverImpl::renderFormat() const {
  return RenderFormat{mRenderSampleRate.load(std::memory_order_acquire),
                      mRenderSampleFormat.load(std::memory_order_acquire)};
}

Error AudioDriverImpl::start() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  // A lost device is waited for while it plays; a stopped driver asked to
  // play tries the default device again at once, and fails when it is still
  // away rather than playing to nothing.
  const bool lost = mDeviceLost.load(std::memory_order_acquire);
  if (!mDevice.audioClient || (lost && !mRunning)) {
    DeviceSession session;
    const Error error = initAudioClient(session);
    if (error.isError() && mDevice.audioClient && (lost || mAwaitingReturn)) {
      // The output went while playing and is not back yet: playing waits
      // for it, as the device layer watches for its return, rather than
      // failing whatever is played next.
      releaseDeviceSession(session);
      ENGINE_LOG(info) << "The audio output " << mDevice.deviceId
                       << " is still away; playing starts when it returns";
      mStartPending = true;
      if (!mAwaitingReturn) awaitDeviceReturn();
      return Error::kNoError;
    }
    if (error.isError()) {
      releaseDeviceSession(session);
      if (mDevice.deviceId.empty()) {
        ENGINE_LOG(error) << "No audio output can be opened to start playing";
        return error;
      }
      ENGINE_LOG(error) << "The audio output " << mDevice.deviceId
                        << " cannot be opened to start playing";
      // The failure names the output it is about, for the host.
      Error named = error;
      named.setSubject(mDevice.deviceId);
      return named;
    }
    const bool reopened = mDevice.audioClient != nullptr;
    releaseAudioSession();
    installDeviceSession(session);
    if (reopened) {
      setVolume(getVolume());
      endDeviceLoss();
    }
  }
  mPlayingOut.store(false, std::memory_order_release);
  if (mRunning) return Error::kNoError;
  const AudioResult result = startRendering();
  if (result == audio_result::AUDCLNT_E_DEVICE_INVALIDATED) {
    ENGINE_LOG(info) << "The audio output " << mDevice.deviceId
                     << " is lost as playing starts; playing starts when it returns";
    mStartPending = true;
    return Error::kNoError;
  }
  if (audio_result::failed(result)) return Error::kAudioDriverFailure;
  mRunning = true;
  return Error::kNoError;
}

AudioResult AudioDriverImpl::startRendering() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  AudioResult result = fillSilence();
  if (result == audio_result::AUDCLNT_E_DEVICE_INVALIDATED) {
    // Gone while stopped (paused): what it held is kept for its return.
    MutexLock lock(mRenderLock);
    mDeviceLost.store(true, std::memory_order_release);
    keepUnplayedLocked();
  }
  if (isLoss(result)) return result;
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to insert silence data before starting audio driver : "
                      << errorName(result);
    return result;
  }
  {
    MutexLock lock(mRenderLock);
    mLastTakenNanos = -1;
    mPaddingAfterWrite = 0;
  }
  result = mRenderer.start(*mStopEvent, *mBufferEvent, [this] {
    MutexLock lock(mRenderLock);
    fillBuffer();
  });
  if (audio_result::failed(result)) return result;
  result = mDevice.audioClient->start();
  if (audio_result::failed(result)) {
    if (!isLoss(result))
      ENGINE_LOG(error) << "failed to start the audio client with error code : "
                        << errorName(result);
    endRendering();
  }
  return result;
}

AudioResult AudioDriverImpl::getWritableFrames(uint32_t& frames, uint8_t*& buffer,
                                               uint32_t& padding) {
  uint32_t bufferSize = 0;
  AudioResult result = mDevice.audioClient->getBufferSize(bufferSize);
  if (audio_result::failed(result)) {
    if (!isLoss(result)) ENGINE_LOG(error) << "can't get the buffer size : " << errorName(result);
    return result;
  }
  result = mDevice.audioClient->getCurrentPadding(padding);
  if (audio_result::failed(result)) {
    if (!isLoss(result))
      ENGINE_LOG(error) << "can't get the number of samples in the buffer : " << errorName(result);
    return result;
  }
  frames = bufferSize - std::min(padding, bufferSize);
  result = mDevice.renderClient->getBuffer(frames, &buffer);
  if (audio_result::failed(result) && !isLoss(result)) {
    ENGINE_LOG(error) << "can't get the available buffer space for writing data : "
                      << errorName(result);
  }
  return result;
}

void AudioDriverImpl::fillBuffer() {
  if (!mDevice.audioClient || !mDevice.renderClient) return;
  if (mPlayingOut.load(std::memory_order_acquire)) return;
  uint32_t frames = 0;
  uint32_t padding = 0;
  uint8_t* buffer = nullptr;
  EngineCallback* callback = getEngineCallback();
  AudioResult result = getWritableFrames(frames, buffer, padding);
  if (audio_result::failed(result)) {
    // A lost device is told once, in words of its own.
    if (isLoss(result)) {
      onDeviceInvalidated(result, callback);
      return;
    }
    ENGINE_LOG(error) << "failed to get buffer for writing audio data error : "
                      << errorName(result);
    return;
  }
  const bool stuck = deviceTakesNothingLocked(padding, frames + padding);
  if (stuck && callback != nullptr) callback->onDeviceStuck();
  if (buffer == nullptr) {
    // A full device that has taken nothing for longer than its buffer holds
    // stands still: that is a stall, though it never runs dry.
    if (stuck && callback != nullptr) callback->onDriverStateChanged(true, false);
    return;
  }
  const int32_t channelCount = mRenderChannelCount.load(std::memory_order_acquire);
  bool flag = false;
  // What the lost device never played comes before anything new.
  uint32_t written = replayUnplayedLocked(buffer, frames);
  if (callback != nullptr) {
    uint8_t* rest =
        buffer + static_cast<size_t>(written) * MixFormatTraits::bytesPerFrame(mDevice.mixFormat);
    if (written < frames) {
      written += std::min(callback->renderCallback(frames - written, &flag, &rest, channelCount),
                          frames - written);
    }
    callback->onDriverStateChanged((written == 0 && padding == 0) || stuck, flag);
  }
  if (written > 0) mDeviceFed = true;
  mPaddingAfterWrite = padding + written;
  result = mDevice.renderClient->releaseBuffer(written, 0);
  if (isLoss(result)) {
    onDeviceInvalidated(result, callback);
  } else if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to push buffer for rendering : " << errorName(result);
  }
}

bool AudioDriverImpl::deviceTakesNothingLocked(uint32_t padding, uint32_t bufferFrames) {
  const int64_t now = MonotonicClock::now();
  // Taken: it holds less than after the last write, or nothing at all.
  if (mLastTakenNanos < 0 || padding < mPaddingAfterWrite || padding == 0) {
    mLastTakenNanos = now;
    return false;
  }
  const uint32_t rate = mDevice.mixFormat.samplesPerSec;
  if (rate == 0) return false;
  const int64_t bufferNanos = static_cast<int64_t>(bufferFrames) * 1'000'000'000 / rate;
  return now - mLastTakenNanos > bufferNanos;
}

uint32_t AudioDriverImpl::replayUnplayedLocked(uint8_t* buffer, uint32_t frames) {
  if (mUnplayed.empty()) return 0;
  const size_t frameBytes = MixFormatTraits::bytesPerFrame(mDevice.mixFormat);
  if (frameBytes == 0) return 0;
  const auto replayed =
      static_cast<uint32_t>(std::min<size_t>(frames, mUnplayed.size() / frameBytes));
  const auto bytes = static_cast<std::ptrdiff_t>(replayed * frameBytes);
  std::copy(mUnplayed.begin(), mUnplayed.begin() + bytes, buffer);
  mUnplayed.erase(mUnplayed.begin(), mUnplayed.begin() + bytes);
  if (mUnplayed.size() < frameBytes) mUnplayed.clear();
  return replayed;
}

void AudioDriverImpl::keepUnplayedLocked() {
  if (!mDevice.audioClient) return;
  std::vector<uint8_t> unplayed = mDevice.audioClient->takeUnplayed();
  if (unplayed.empty()) return;
  if (!mUnplayed.empty() && !MixFormatTraits::equal(mUnplayedFormat, mDevice.mixFormat))
    mUnplayed.clear();
  mUnplayedFormat = mDevice.mixFormat;
  mUnplayed.insert(mUnplayed.end(), unplayed.begin(), unplayed.end());
  ENGINE_LOG(debug) << "The audio output " << mDevice.deviceId << " leaves "
                    << mUnplayed.size() /
                           std::max<uint32_t>(1, MixFormatTraits::bytesPerFrame(mUnplayedFormat))
                    << " frames it never played; they play first on the output that follows it";
}

void AudioDriverImpl::onDeviceInvalidated(AudioResult, EngineCallback* callback) {
  mDeviceLost.store(true, std::memory_order_release);
  if (!mDevice.lossReported) {
    mDevice.lossReported = true;
    keepUnplayedLocked();
    ENGINE_LOG(error) << "The audio output " << mDevice.deviceId
                      << " is lost; playing waits for it to come back";
  }
  // Nothing can be played until a device is back: the pipeline hears a
  // stall now, not when the host wonders why nothing moves.
  if (callback != nullptr) callback->onDriverStateChanged(true, false);
}

AudioResult AudioDriverImpl::fillSilence() {
  uint32_t frames = 0;
  uint32_t padding = 0;
  uint8_t* buffer = nullptr;
  AudioResult result = getWritableFrames(frames, buffer, padding);
  if (audio_result::failed(result)) {
    if (!isLoss(result))
      ENGINE_LOG(error) << "failed to get buffer for filling silence data : " << errorName(result);
    return result;
  }
  // A device that still holds frames from before a stop plays them on at
  // once; silence would come between them and what follows.
  const uint32_t silent = buffer != nullptr && padding == 0 ? frames : 0;
  result = mDevice.renderClient->releaseBuffer(silent, audio_buffer_flags::kSilent);
  if (audio_result::failed(result) && !isLoss(result)) {
    ENGINE_LOG(error) << "failed to insert silence data into buffer : " << errorName(result);
  }
  return result;
}

void AudioDriverImpl::playOut() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (!mRunning || !mDevice.audioClient || mDeviceLost.load(std::memory_order_acquire)) return;
  {
    // The cycle in flight finishes first.
    MutexLock lock(mRenderLock);
    mPlayingOut.store(true, std::memory_order_release);
  }
  const AudioResult result = mDevice.audioClient->playOut();
  if (audio_result::failed(result)) {
    ENGINE_LOG(warning) << "The audio output " << mDevice.deviceId
                        << " did not play out what it held: " << errorName(result);
  }
}

Error AudioDriverImpl::stop() {
  mPlayingOut.store(false, std::memory_order_release);
  // A start that waits for the device is called off too.
  mStartPending = false;
  if (!mRunning) return Error::kNoError;
  AudioResult result = audio_result::kOk;
  {
    // The cycle in flight finishes first, so that what it writes is held
    // with the rest.
    MutexLock lock(mRenderLock);
    result = mDevice.audioClient->stop();
  }
  if (audio_result::failed(result) && mDeviceLost.load(std::memory_order_acquire)) {
    // A device that is gone has nothing left to stop; what remains is the
    // render thread.
    ENGINE_LOG(info) << "The lost audio output " << mDevice.deviceId << " stops";
    mRunning = false;
    endRendering();
    return Error::kNoError;
  }
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to stop the audio client : " << errorName(result);
    return Error::kAudioDriverFailure;
  }
  // What the device holds stays: a stop is a pause, and the start goes on
  // from the first frame not heard. discardHeld drops it when the queue it
  // came from is flushed.
  mRunning = false;
  endRendering();
  return Error::kNoError;
}

void AudioDriverImpl::discardHeld() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (mRunning) return;
  MutexLock lock(mRenderLock);
  if (!mUnplayed.empty()) ENGINE_LOG(debug) << "Frames kept from a lost output are dropped";
  mUnplayed.clear();
  if (!mDevice.audioClient || mDeviceLost.load(std::memory_order_acquire)) return;
  const AudioResult result = mDevice.audioClient->reset();
  if (audio_result::failed(result)) {
    ENGINE_LOG(warning) << "The audio output " << mDevice.deviceId
                        << " did not drop what it held: " << errorName(result);
    return;
  }
  mDeviceFed = false;
}

void AudioDriverImpl::offerSourceFormat(const AudioFormat& source) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  const std::optional<DeviceMixFormat> offered = AudioDeviceOpener::mixFormatFor(source);
  if (!offered) return;
  if (!mDevice.audioClient) {
    // The first device opened takes it, if it has no format of its own.
    mOfferedFormat = offered;
    return;
  }
  if (MixFormatTraits::equal(*offered, mDevice.mixFormat)) return;
  // A device that went comes back in the format it had, for what it kept.
  if (mDeviceLost.load(std::memory_order_acquire) || mAwaitingReturn || mStartPending ||
      !mEnumerator)
    return;
  {
    // Frames the device was given would be lost with it.
    MutexLock lock(mRenderLock);
    if (mDeviceFed || !mUnplayed.empty()) return;
  }
  std::shared_ptr<AudioEndpoint> device;
  if (audio_result::failed(mEnumerator->getDefaultAudioEndpoint(
          AudioDataFlow::kRender, AudioDeviceRole::kConsole, device)) ||
      device->getId() != mDevice.deviceId || !device->offerMixFormat(*offered)) {
    return;
  }
  mOfferedFormat = offered;
  reopenInOfferedFormat();
}

void AudioDriverImpl::reopenInOfferedFormat() {
  DeviceSession fresh;
  if (initAudioClient(fresh).isError()) {
    // The device open plays on in its format; what comes is converted.
    ENGINE_LOG(warning) << "The audio output " << mDevice.deviceId
                        << " cannot be opened in the format of what it plays; it keeps its own";
    releaseDeviceSession(fresh);
    return;
  }
  const bool wasRunning = mRunning;
  stop();
  if (mRunning) {
    mRunning = false;
    endRendering();
  }
  bool fed = false;
  {
    MutexLock lock(mRenderLock);
    fed = mDeviceFed;
  }
  if (fed) {
    // Frames came in the meantime: the device open keeps them, and its format.
    releaseDeviceSession(fresh);
    if (wasRunning) start();
    return;
  }
  // What the old device holds is its lead-in silence only: it goes with it.
  releaseAudioSession();
  installDeviceSession(fresh);
  setVolume(getVolume());
  ENGINE_LOG(debug) << "The audio output " << mDevice.deviceId
                    << " plays in the format of what it is given";
  if (wasRunning) start();
}

void AudioDriverImpl::endRendering() { mRenderer.end(); }

Error AudioDriverImpl::setVolume(double volume) {
  if (!isValidVolume(volume)) {
    ENGINE_LOG(error) << "failed to set volume on the audio client : "
                      << errorName(audio_result::fromErrno(EINVAL));
    return Error::kAudioDriverFailure;
  }
  if (!mDevice.volumeControl) return Error::kNoError;
  const AudioResult result =
      mDevice.volumeControl->setMasterVolume(static_cast<float>(volume), &kEventContext);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to set volume on the audio client : " << errorName(result);
    return Error::kAudioDriverFailure;
  }
  return Error::kNoError;
}

void AudioDriverImpl::onDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role,
                                             const std::string&) {
  if (flow == AudioDataFlow::kRender && role == AudioDeviceRole::kMultimedia) postReinitialize();
}

void AudioDriverImpl::onSimpleVolumeChanged(float volume, bool, const AudioEventContext* context) {
  if (context == nullptr || *context == kEventContext) return;
  if (static_cast<float>(getVolume()) != volume) onVolumeChanged(static_cast<double>(volume));
}

void AudioDriverImpl::onSessionDisconnected(AudioSessionDisconnectReason reason) {
  ENGINE_LOG(info) << "Audio Session disconnected due to reason : " << static_cast<int32_t>(reason);
  if (reason == AudioSessionDisconnectReason::kDeviceRemoval) {
    mDeviceLost.store(true, std::memory_order_release);
    // A device that is gone signals no buffer any more: one more cycle finds
    // the loss and tells the pipeline, on the render thread.
    if (mBufferEvent) mBufferEvent->set();
  }
  if (reason != AudioSessionDisconnectReason::kServerShutdown) postReinitialize();
}

void AudioDriverImpl::postReinitialize() {
  OnSequence<MainSequence>::post(&AudioDriverImpl::reinitialize,
                                 std::weak_ptr<AudioDriverImpl>(weak_from_this()));
}

void AudioDriverImpl::releaseAudioSession() {
  if (!mDevice.sessionControl || !mDevice.sessionEventsRegistered) return;
  const AudioResult result = mDevice.sessionControl->unregisterAudioSessionNotification(this);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to unregister audio session notification handler : "
                      << errorName(result);
  }
  mDevice.sessionEventsRegistered = false;
}

void AudioDriverImpl::onFramesQueued() {
  // The device interfaces change only on this thread.
  if (mDevice.audioClient) mDevice.audioClient->onDataQueued();
}

void AudioDriverImpl::reinitialize(const MainTurn&) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (!mDevice.audioClient) return;
  std::optional<AudioOutputFormat> previousFormat;
  if (auto provider = getOutputFormatProvider()) previousFormat = provider->getOutputFormat();

  DeviceSession fresh;
  if (initAudioClient(fresh).isError()) {
    ENGINE_LOG(error) << "failed to re-initialize the audio client";
    releaseDeviceSession(fresh);
    if (mDeviceLost.load(std::memory_order_acquire)) awaitDeviceReturn();
    return;
  }
  const bool wasRunning = mRunning;
  const bool startPending = mStartPending;
  stop();
  if (mRunning) {
    // The old device refused to stop (it is gone); it is replaced all the
    // same, so its render thread ends here and the new device can start.
    mRunning = false;
    endRendering();
  }
  {
    // What the old device was given and has not played (a stop holds it
    // there) plays first on the new one. A lost device gave it up already;
    // one replaced while it works (a new default, or a return announced
    // after the device was opened again) gives it up here.
    MutexLock lock(mRenderLock);
    keepUnplayedLocked();
  }

  std::optional<AudioOutputFormat> newFormat;
  if (auto provider = getOutputFormatProvider()) newFormat = provider->getOutputFormat();
  if (newFormat != previousFormat) AudioFormatChangedEvent::publish();

  releaseAudioSession();
  installDeviceSession(fresh);
  setVolume(getVolume());
  endDeviceLoss();
  if (wasRunning || startPending) {
    mStartPending = false;
    start();
  }
}

void AudioDriverImpl::awaitDeviceReturn() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (mAwaitingReturn) return;
  mAwaitingReturn = true;
  const uint64_t loss = ++mLossCount;
  const uint32_t limit = settings::kAudioDriverDeviceReturnTimeoutMS.get();
  ENGINE_LOG(error) << "The audio output " << mDevice.deviceId
                    << " cannot be opened again yet; waiting up to " << limit
                    << " ms for it to return";
  mReturnTimer = OnSequence<MainSequence>::postDelayed(
      boost::posix_time::milliseconds(limit), &AudioDriverImpl::onDeviceReturnTimedOut,
      std::weak_ptr<AudioDriverImpl>(weak_from_this()), loss);
}

void AudioDriverImpl::onDeviceReturnTimedOut(const MainTurn&, uint64_t loss) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (!mAwaitingReturn || loss != mLossCount) return;
  mReturnTimer = -1;
  // The loss stays awaited: a device that comes back later is still
  // re-opened, but this loss fails nothing more.
  if (!mRunning && !mStartPending) return;
  ENGINE_LOG(error) << "The audio output " << mDevice.deviceId << " did not return within "
                    << settings::kAudioDriverDeviceReturnTimeoutMS.get() << " ms";
  {
    // What the lost device held belongs to the track that fails now.
    MutexLock lock(mRenderLock);
    mUnplayed.clear();
  }
  AudioDeviceLostEvent::publish(mDevice.deviceId);
}

void AudioDriverImpl::endDeviceLoss() {
  if (mReturnTimer >= 0) Dispatcher::cancelDelayed(Dispatcher::kMainThread, mReturnTimer);
  mReturnTimer = -1;
  if (mDeviceLost.exchange(false, std::memory_order_acq_rel) || mAwaitingReturn) {
    ENGINE_LOG(info) << "The audio output " << mDevice.deviceId << " is open again";
  }
  mAwaitingReturn = false;
}

}  // namespace plenkor
