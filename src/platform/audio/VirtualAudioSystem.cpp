/*
 * Keeps the simulated devices and gathers what their streams release. Released frames arrive
 * either from a stream's own buffer, through onFramesReleased(), or already in place in the WAV
 * writer's room, lent by lendBuffer() and ended by a release, a take-back or a cancel. One loan
 * exists at a time, and blocks that others release meanwhile are held back so that the file keeps
 * the order of release. mMutex guards devices, failures and streams, mWavMutex the file and the
 * loan, and mReleasedMutex the frame count.
 */
#include "platform/audio/VirtualAudioSystem.h"

#include "core/Log.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/SteadyAudioDeviceClock.h"
#include "platform/audio/VirtualAudioClient.h"
#include "platform/audio/VirtualAudioEndpoint.h"
#include "platform/audio/WavFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plenkor {
namespace {

WavFileWriter::Format toWavFormat(const DeviceMixFormat& format) {
  WavFileWriter::Format wav;
  wav.isFloat = MixFormatTraits::sampleKindOf(format) == MixFormatTraits::SampleKind::kFloat32 ||
                MixFormatTraits::sampleKindOf(format) == MixFormatTraits::SampleKind::kFloat64;
  wav.sampleRate = format.samplesPerSec;
  wav.channelCount = format.channels;
  wav.bitsPerSample = format.bitsPerSample;
  // Only the extensible format carries a separate count of valid bits, and zero there means unset:
  // 24 valid bits in a 32-bit sample give 24, while 0 gives 32.
  wav.validBitsPerSample =
      format.formatTag == DeviceMixFormat::kTagExtensible && format.validBitsPerSample != 0
          ? format.validBitsPerSample
          : format.bitsPerSample;
  wav.channelMask = format.formatTag == DeviceMixFormat::kTagExtensible
                        ? format.channelMask
                        : MixFormatTraits::defaultSpeakerMask(format.channels);
  return wav;
}

// Compares every field that toWavFormat() fills, so a difference in the channel mask alone is
// enough to start a new file.
bool sameWavFormat(const WavFileWriter::Format& lhs, const WavFileWriter::Format& rhs) {
  return lhs.isFloat == rhs.isFloat && lhs.sampleRate == rhs.sampleRate &&
         lhs.channelCount == rhs.channelCount && lhs.bitsPerSample == rhs.bitsPerSample &&
         lhs.validBitsPerSample == rhs.validBitsPerSample && lhs.channelMask == rhs.channelMask;
}

// "out.wav" -> "out-2.wav": the file that takes over when the format changes.
std::string numberedPath(const std::string& path, size_t number) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot counts only after the last slash: "a.b/out" has no extension and becomes "a.b/out-2".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string extension = hasExtension ? path.substr(dot) : std::string();
  return stem + "-" + std::to_string(number) + extension;
}

void logWriteFailure(const std::string& path, int error) {
  ENGINE_LOG(error) << "Cannot write the audio output file " << path << ": "
                    << std::strerror(error);
}

}  // namespace

DeviceMixFormat VirtualAudioSystem::defaultMixFormat() {
  return MixFormatTraits::makeExtensible(48000, 2, true, 32);
}

VirtualAudioSystem::Options VirtualAudioSystem::forMusic(Options options) {
  options.periodNanos = 100'000'000;
  // Two periods of 100 ms make 200 ms. Both values replace whatever the caller had set in the
  // options.
  options.minimumBufferNanos = 2 * options.periodNanos;
  return options;
}

std::shared_ptr<VirtualAudioSystem> VirtualAudioSystem::create(Options options) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<VirtualAudioSystem>(new VirtualAudioSystem(std::move(options)));
}

// The parameter is moved from first, so the other members read mOptions, which must stay declared
// before them.
VirtualAudioSystem::VirtualAudioSystem(Options options)
    : mOptions(std::move(options)),
      mClock(mOptions.clock ? mOptions.clock : std::make_shared<SteadyAudioDeviceClock>()),
      mDefaultId(mOptions.deviceId),
      mNewDeviceFormat(mOptions.mixFormat) {
  mDevices[mDefaultId] = mOptions.mixFormat;
}

VirtualAudioSystem::~VirtualAudioSystem() = default;

AudioResult VirtualAudioSystem::takeFailure(const char* operation) {
  // The usual case ends here without taking the lock. The flag is only a hint: the map is searched
  // again under mMutex.
  if (!mFailuresArmed.load(std::memory_order_acquire)) return audio_result::kOk;
  MutexLock lock(mMutex);
  auto found = mFailures.find(operation);
  if (found == mFailures.end()) return audio_result::kOk;
  const AudioResult result = found->second.result;
  // Counts this call: an entry armed for 2 drops to 1 at the first call and is erased at the
  // second, which still returns the failure.
  if (--found->second.remaining <= 0) mFailures.erase(found);
  mFailuresArmed.store(!mFailures.empty(), std::memory_order_release);
  return result;
}

AudioResult VirtualAudioSystem::getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole,
                                                        std::shared_ptr<AudioEndpoint>& endpoint) {
  if (AudioResult failure = takeFailure("getDefaultAudioEndpoint"); audio_result::failed(failure)) {
    return failure;
  }
  std::string id;
  {
    MutexLock lock(mMutex);
    id = mDefaultId;
  }
  // Nothing here captures sound.
  if (flow != AudioDataFlow::kRender || id.empty()) return audio_result::fromErrno(ENODEV);
  // The endpoint shares ownership of the system, so the system outlives it even when the caller
  // drops its own reference.
  endpoint = std::make_shared<VirtualAudioEndpoint>(shared_from_this(), id);
  return audio_result::kOk;
}

AudioResult VirtualAudioSystem::registerEndpointNotificationCallback(
    AudioDeviceNotificationClient* client) {
  if (AudioResult failure = takeFailure("registerEndpointNotificationCallback");
      audio_result::failed(failure)) {
    return failure;
  }
  return mNotificationClients.add(client);
}

AudioResult VirtualAudioSystem::unregisterEndpointNotificationCallback(
    AudioDeviceNotificationClient* client) {
  if (AudioResult failure = takeFailure("unregisterEndpointNotificationCallback");
      audio_result::failed(failure)) {
    return failure;
  }
  return mNotificationClients.remove(client);
}

DeviceMixFormat VirtualAudioSystem::formatOf(const std::string& deviceId) const {
  MutexLock lock(mMutex);
  auto found = mDevices.find(deviceId);
  // An endpoint can outlive its device: once the device is removed, its id is not found and the
  // format for new devices serves instead.
  return found != mDevices.end() ? found->second : mNewDeviceFormat;
}

bool VirtualAudioSystem::offerMixFormat(const std::string& deviceId,
                                        const DeviceMixFormat& format) {
  // A format with no frame size or no rate is refused, as neither bytes nor time could be worked
  // out from it.
  if (!mOptions.followsOfferedFormat || MixFormatTraits::bytesPerFrame(format) == 0 ||
      format.samplesPerSec == 0) {
    return false;
  }
  MutexLock lock(mMutex);
  mDevices[deviceId] = format;
  return true;
}

void VirtualAudioSystem::addStream(const std::shared_ptr<VirtualAudioClient>& client) {
  MutexLock lock(mMutex);
  // Dead entries are pruned whenever a stream is added, which keeps the list from growing with
  // each stream ever opened. Those left keep their order, oldest first.
  mStreams.erase(std::remove_if(mStreams.begin(), mStreams.end(),
                                [](const std::weak_ptr<VirtualAudioClient>& stream) {
                                  return stream.expired();
                                }),
                 mStreams.end());
  mStreams.push_back(client);
}

void VirtualAudioSystem::onStreamStopped() const {
  MutexLock lock(mWavMutex);
  int error = 0;
  if (mWavWriter && !mWavWriter->flush(error)) logWriteFailure(mWavWriter->path(), error);
}

void VirtualAudioSystem::onFramesReleased(const DeviceMixFormat& format, const uint8_t* data,
                                          uint32_t frames, bool silent) {
  if (frames == 0) return;
  // The block is passed to the file before it is counted, so a thread woken by the count finds
  // that step done. Without a path the frames are only counted.
  if (!mOptions.wavPath.empty()) writeWav(format, data, frames, silent);
  countReleased(frames);
}

void VirtualAudioSystem::countReleased(uint32_t frames) {
  if (frames == 0) return;
  {
    MutexLock lock(mReleasedMutex);
    mReleasedFrames += frames;
  }
  // Notified after the lock is released, so that a woken waiter can take the mutex at once.
  mReleasedChanged.notifyAll();
}

uint8_t* VirtualAudioSystem::lendBuffer(const VirtualAudioClient* stream,
                                        const DeviceMixFormat& format, uint32_t frames) {
  if (mOptions.wavPath.empty() || frames == 0) return nullptr;
  MutexLock lock(mWavMutex);
  // The first block of a format opens its file on release, as before.
  if (mWavFailed || !mWavWriter || mLoanHolder != nullptr ||
      !sameWavFormat(mWavWriter->format(), toWavFormat(format))) {
    return nullptr;
  }
  // As much room as the stream's own buffer gives these frames.
  const size_t bytesPerFrame =
      std::max<size_t>(MixFormatTraits::bytesPerFrame(format), mWavWriter->bytesPerFrame());
  // From here until the loan ends, writeWav() holds other blocks back. The writer is therefore
  // neither appended to nor replaced, and mLent stays valid.
  mLoanHolder = stream;
  mLoanFormat = format;
  // For 480 frames of 8 bytes this is 3840 bytes. takeBackLoan() copies this whole size, so the
  // stream's own buffer must have room for it.
  mLentBytes = static_cast<size_t>(frames) * bytesPerFrame;
  mLent = mWavWriter->reserve(mLentBytes);
  return mLent;
}

void VirtualAudioSystem::onLentFramesReleased(const VirtualAudioClient* stream, uint32_t frames,
                                              bool silent) {
  {
    MutexLock lock(mWavMutex);
    // Does nothing for a stream that no longer holds the loan; the frames are counted all the
    // same.
    if (mLoanHolder == stream) finishLoanLocked(frames, silent);
  }
  countReleased(frames);
}

void VirtualAudioSystem::finishLoanLocked(uint32_t frames, bool silent) {
  // May be less than what was lent: only the frames actually released are committed.
  const size_t size = static_cast<size_t>(frames) * mWavWriter->bytesPerFrame();
  if (!mHeldBlocks.empty()) {
    // Others' blocks were released first, so they go first: this one
    // follows them from a copy.
    std::vector<uint8_t> bytes;
    // Copied before endLoanLocked(), which gives the room back and may write held blocks over it
    // or close the file. A silent block needs only its frame count.
    if (!silent) bytes.assign(mLent, mLent + size);
    const DeviceMixFormat format = mLoanFormat;
    endLoanLocked();
    if (frames > 0) writeWavLocked(format, bytes.data(), frames, silent);
    return;
  }
  // With nothing held back, the bytes already lie where they belong in the file, and the commit
  // takes them without a copy.
  mLoanHolder = nullptr;
  mLent = nullptr;
  int error = 0;
  if (!mWavWriter->commit(size, silent, error)) {
    logWriteFailure(mWavWriter->path(), error);
    mWavFailed = true;
  }
}

void VirtualAudioSystem::takeBackLoan(const VirtualAudioClient* stream, uint8_t* ownBuffer) {
  MutexLock lock(mWavMutex);
  if (mLoanHolder != stream) return;
  // Must come before endLoanLocked(), after which the lent bytes may be overwritten. The number of
  // frames written is not known here, so the whole loan is copied.
  std::memcpy(ownBuffer, mLent, mLentBytes);
  endLoanLocked();
}

void VirtualAudioSystem::cancelLoan(const VirtualAudioClient* stream) {
  MutexLock lock(mWavMutex);
  if (mLoanHolder == stream) endLoanLocked();
}

void VirtualAudioSystem::endLoanLocked() {
  mLoanHolder = nullptr;
  mLent = nullptr;
  int error = 0;
  // Committing zero bytes gives the room back. This must precede the held blocks, which are
  // appended at that same place or may open another file.
  mWavWriter->commit(0, false, error);
  std::vector<HeldBlock> held;
  // Emptied by the swap before writing, so the next loan starts with no blocks held.
  held.swap(mHeldBlocks);
  for (const HeldBlock& block : held)
    writeWavLocked(block.format, block.bytes.data(), block.frames, block.silent);
}

void VirtualAudioSystem::writeWav(const DeviceMixFormat& format, const uint8_t* data,
                                  uint32_t frames, bool silent) {
  MutexLock lock(mWavMutex);
  if (mLoanHolder != nullptr) {
    // The room after what is gathered is another stream's until it releases.
    HeldBlock block{format, {}, frames, silent};
    // The bytes are copied because the block is written only after this call has returned, when
    // the stream may be filling its buffer again. Silence is kept as a frame count alone.
    if (!silent)
      block.bytes.assign(
          data, data + static_cast<size_t>(frames) * MixFormatTraits::bytesPerFrame(format));
    mHeldBlocks.push_back(std::move(block));
    return;
  }
  writeWavLocked(format, data, frames, silent);
}

void VirtualAudioSystem::writeWavLocked(const DeviceMixFormat& format, const uint8_t* data,
                                        uint32_t frames, bool silent) {
  // After one failure nothing more is written for the life of the system, though released frames
  // are still counted.
  if (mWavFailed) return;
  const WavFileWriter::Format wavFormat = toWavFormat(format);
  if (!mWavWriter || !sameWavFormat(mWavWriter->format(), wavFormat)) {
    // A WAV file holds one format: a device in another format continues in
    // a numbered file beside the first.
    const std::string path =
        mWavFiles.empty() ? mOptions.wavPath : numberedPath(mOptions.wavPath, mWavFiles.size() + 1);
    // Closes the old file before the next one is opened. Going back to an earlier format does not
    // reopen its file: formats A, B, A give "out.wav", "out-2.wav" and "out-3.wav".
    mWavWriter.reset();
    int error = 0;
    mWavWriter = WavFileWriter::create(path, wavFormat, error);
    if (!mWavWriter) {
      logWriteFailure(path, error);
      mWavFailed = true;
      return;
    }
    // Listed only once it is open, so the list's size plus one is the number of the next file.
    mWavFiles.push_back(path);
  }
  int error = 0;
  const bool written =
      silent ? mWavWriter->appendSilence(frames, error)
             : mWavWriter->append(data, static_cast<size_t>(frames) * mWavWriter->bytesPerFrame(),
                                  error);
  // Stops all later writing and lending, since lendBuffer() checks the same flag; streams then use
  // their own buffers and play on.
  if (!written) {
    logWriteFailure(mWavWriter->path(), error);
    mWavFailed = true;
  }
}

}  // namespace plenkor
