/*
 * Holds what audio outputs share: conversions from codec, frame and device formats into one format
 * type, and the state that several threads reach. Initialising stores the pipeline's callback and
 * a first format provider; a later provider replaces that one, and each format query asks the
 * provider current at that moment. The callback pointer and the volume are atomics, while the
 * provider is a shared pointer behind a mutex. Volume changes, whether requested or reported by
 * the device, meet in one method that publishes the event.
 */
#include "decode/AudioDriver.h"

#include "core/Mutex.h"
#include "decode/AudioDriverEvents.h"
#include "decode/AudioOutputFormat.h"
#include "decode/AudioSampleFormat.h"
#include "decode/ChannelLayoutMask.h"
#include "decode/Frame.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {
namespace {

constexpr uint32_t kMaxReportedBitDepth = 24;
constexpr uint64_t kMinUHDSampleRate = 44100;

// A layout not in FFmpeg's native order gets its default for the count.
AudioDriver::AudioFormat decodedFormat(int sampleRate, int sampleFormat,
                                       const AVChannelLayout& layout) {
  // Negative rates and counts become 0, so the format fails isValid instead of turning into a huge
  // unsigned number.
  AudioDriver::AudioFormat format;
  format.sampleRate = static_cast<uint64_t>(std::max(0, sampleRate));
  format.sampleFormat = sampleFormat;
  format.channelCount = static_cast<uint32_t>(std::max(0, layout.nb_channels));
  format.channelLayout = channelLayoutMask(layout);
  if (format.channelLayout == 0)
    format.channelLayout = defaultChannelLayoutMask(layout.nb_channels);
  return format;
}

}  // namespace

AudioDriver::AudioFormat AudioDriver::AudioFormat::fromCodecContext(const AVCodecContext& context) {
  return decodedFormat(context.sample_rate, context.sample_fmt, context.ch_layout);
}

AudioDriver::AudioFormat AudioDriver::AudioFormat::fromFrame(const AVFrame& frame) {
  return decodedFormat(frame.sample_rate, frame.format, frame.ch_layout);
}

AudioDriver::AudioFormat AudioDriver::AudioFormat::fromOutputFormat(
    const AudioOutputFormat& outputFormat) {
  AudioFormat format;
  format.sampleRate = static_cast<uint64_t>(outputFormat.getSampleRate());
  format.channelLayout = outputFormat.getChannelLayout();
  format.sampleFormat = kSampleFormatTable.at(outputFormat.getSampleFormat());
  format.channelCount = static_cast<uint32_t>(outputFormat.getChannelCount());
  return format;
}

DeviceCapability AudioDriver::AudioFormat::toDeviceCapability() const {
  if (!Frame::hasSampleType(sampleFormat)) {
    throw std::invalid_argument("illegal value for SampleFormat");
  }
  const auto bitsPerSample =
      static_cast<uint32_t>(8 * Frame::bytesPerSample(Frame::sampleTypeOf(sampleFormat)));
  DeviceCapability capability;
  // Only the reported depth is capped. 32 bits at 48000 Hz report 24 and UHD support; 16 bits at
  // 96000 Hz report 16 and none, since depth and rate must both reach their minimum.
  capability.maxBitDepth = static_cast<uint16_t>(std::min(bitsPerSample, kMaxReportedBitDepth));
  capability.maxSampleRate = static_cast<uint32_t>(sampleRate);
  capability.supportsUHD = bitsPerSample >= 24 && sampleRate >= kMinUHDSampleRate;
  return capability;
}

bool AudioDriver::AudioFormat::isValid() const {
  // 0 is a real FFmpeg sample format, so only -1 stands for none.
  return sampleRate > 0 && channelLayout != 0 && sampleFormat != -1 && channelCount > 0;
}

bool operator==(const AudioDriver::AudioFormat& lhs, const AudioDriver::AudioFormat& rhs) {
  return lhs.sampleRate == rhs.sampleRate && lhs.channelLayout == rhs.channelLayout &&
         lhs.sampleFormat == rhs.sampleFormat && lhs.channelCount == rhs.channelCount;
}

bool operator!=(const AudioDriver::AudioFormat& lhs, const AudioDriver::AudioFormat& rhs) {
  return !(lhs == rhs);
}

AudioDriver::AudioDriver() = default;

AudioDriver::~AudioDriver() = default;

Error AudioDriver::initialize(EngineCallback* callback,
                              std::shared_ptr<AudioOutputFormatProvider> provider) {
  // Only the pointer is kept, so the callback object must stay alive for as long as the driver may
  // call it.
  mEngineCallback.store(callback);
  setOutputFormatProvider(std::move(provider));
  return Error::kNoError;
}

std::optional<AudioDriver::AudioFormat> AudioDriver::getOutputFormat() const {
  // The local copy keeps this provider alive through the call below even if another thread
  // installs a new one meanwhile.
  const std::shared_ptr<AudioOutputFormatProvider> provider = getOutputFormatProvider();
  if (!provider) throw std::runtime_error("Audio driver output format provider not yet set");
  const std::optional<AudioOutputFormat> outputFormat = provider->getOutputFormat();
  if (!outputFormat) return std::nullopt;
  return AudioFormat::fromOutputFormat(*outputFormat);
}

Error AudioDriver::changeVolume(double volume) {
  // The device goes first: if it refuses, the recorded volume stays as it was and no event goes
  // out.
  const Error result = setVolume(volume);
  if (!result.isError()) onVolumeChanged(volume);
  return result;
}

void AudioDriver::onVolumeChanged(double volume) {
  // One exchange, so that the device's notification thread and the main
  // thread reporting the same change publish it once between them.
  if (mVolume.exchange(volume) == volume) return;
  AudioVolumeChangedEvent::publish(volume);
}

double AudioDriver::getVolume() const { return mVolume.load(); }

// Null until initialize has stored a callback.
AudioDriver::EngineCallback* AudioDriver::getEngineCallback() const {
  return mEngineCallback.load();
}

std::shared_ptr<AudioOutputFormatProvider> AudioDriver::getOutputFormatProvider() const {
  // The lock covers the copy alone, so the provider's own methods run without it.
  MutexLock lock(mProviderMutex);
  return mOutputFormatProvider;
}

void AudioDriver::setOutputFormatProvider(std::shared_ptr<AudioOutputFormatProvider> provider) {
  MutexLock lock(mProviderMutex);
  mOutputFormatProvider = std::move(provider);
}

}  // namespace plenkor
