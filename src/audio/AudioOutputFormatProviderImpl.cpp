/*
 * Turns a device's mix format into the sample rate, channel layout and sample format that playback
 * output uses. The constructor runs the whole detection, and the getter only hands back the stored
 * result. The sample format is settled first and can reject the device format, which leaves the
 * result empty. The channel layout cannot reject it: a speaker mask that disagrees with the
 * channel count gives way to a default layout for that count.
 */
#include "audio/AudioOutputFormatProviderImpl.h"

#include "core/Log.h"
#include "decode/ChannelLayoutMask.h"

namespace plenkor {
namespace {

// The twelve speaker positions of the mix-format mask use the bits of
// FFmpeg's channels at the same positions, so the mask carries over as is.
static_assert(AV_CH_FRONT_LEFT == 0x1 && AV_CH_FRONT_RIGHT == 0x2 && AV_CH_FRONT_CENTER == 0x4 &&
              AV_CH_LOW_FREQUENCY == 0x8 && AV_CH_BACK_LEFT == 0x10 && AV_CH_BACK_RIGHT == 0x20 &&
              AV_CH_FRONT_LEFT_OF_CENTER == 0x40 && AV_CH_FRONT_RIGHT_OF_CENTER == 0x80 &&
              AV_CH_BACK_CENTER == 0x100 && AV_CH_SIDE_LEFT == 0x200 && AV_CH_SIDE_RIGHT == 0x400 &&
              AV_CH_TOP_CENTER == 0x800);
// The low twelve bits, 0x1 to 0x800, exactly those the assertion above checks; widening this value
// needs the assertion extended with it.
constexpr uint32_t kKnownSpeakers = 0xFFF;

// Any other size, 24 bits included, gives kSampleFormatNone, which makes detectFormat return no
// format.
AudioSampleFormat sampleFormatFromContainerSize(uint16_t bitsPerSample) {
  switch (bitsPerSample) {
    case 8:
      return AudioSampleFormat::kSampleFormatU8;
    case 16:
      return AudioSampleFormat::kSampleFormatS16;
    case 32:
      return AudioSampleFormat::kSampleFormatS32;
    default:
      return AudioSampleFormat::kSampleFormatNone;
  }
}

}  // namespace

// detectFormat is static, so it reads no member while mFormat is still being built.
AudioOutputFormatProviderImpl::AudioOutputFormatProviderImpl(const DeviceMixFormat& mixFormat)
    : mFormat(detectFormat(mixFormat)) {}

std::optional<AudioOutputFormat> AudioOutputFormatProviderImpl::getOutputFormat() const {
  return mFormat;
}

std::optional<AudioOutputFormat> AudioOutputFormatProviderImpl::detectFormat(
    const DeviceMixFormat& mixFormat) {
  const AudioSampleFormat sampleFormat = detectSampleFormat(mixFormat);
  if (sampleFormat == AudioSampleFormat::kSampleFormatNone) {
    ENGINE_LOG(error) << "unknown sample format: AudioSampleFormat::kSampleFormatNone ";
    return std::nullopt;
  }
  return AudioOutputFormat(mixFormat.samplesPerSec, detectChannelLayout(mixFormat), sampleFormat);
}

AudioSampleFormat AudioOutputFormatProviderImpl::detectSampleFormat(
    const DeviceMixFormat& mixFormat) {
  switch (mixFormat.formatTag) {
    case DeviceMixFormat::kTagExtensible:
      switch (mixFormat.subFormat) {
        case DeviceMixFormat::SubFormat::kPcm:
          // The container size decides: 24 valid bits in 32 play as S32.
          return sampleFormatFromContainerSize(mixFormat.bitsPerSample);
        case DeviceMixFormat::SubFormat::kIeeeFloat:
          return AudioSampleFormat::kSampleFormatFloat;
        case DeviceMixFormat::SubFormat::kOther:
          return AudioSampleFormat::kSampleFormatNone;
      }
      // Reached only when subFormat holds a value outside the three cases above.
      return AudioSampleFormat::kSampleFormatNone;
    case DeviceMixFormat::kTagPcm:
      return sampleFormatFromContainerSize(mixFormat.bitsPerSample);
    case DeviceMixFormat::kTagIeeeFloat:
      return AudioSampleFormat::kSampleFormatFloat;
    default:
      return AudioSampleFormat::kSampleFormatNone;
  }
}

uint64_t AudioOutputFormatProviderImpl::detectChannelLayout(const DeviceMixFormat& mixFormat) {
  ENGINE_LOG(info) << "Detected " << mixFormat.channels << " audio channels";
  // Only the extensible format's mask is consulted; for other tags the channel count alone picks
  // the layout.
  if (mixFormat.formatTag != DeviceMixFormat::kTagExtensible) {
    ENGINE_LOG(info) << "WAVEFORMATEXTENSIBLE format was not found in the format tag";
    return defaultChannelLayoutMask(mixFormat.channels);
  }
  const uint64_t layout = channelLayoutFromMask(mixFormat.channelMask);
  ENGINE_LOG(info) << "The channel bitmask from WAVEFORMATEXTENSIBLE format was: "
                   << mixFormat.channelMask << " and the av channel layout is " << layout;
  // Dropped positions show up here as a mismatch. For example, mask 0x2D63F names twelve speakers,
  // but only 0x63F, eight speakers, is kept, so a twelve-channel device gets the default layout.
  if (channelCountOfMask(layout) == mixFormat.channels) return layout;
  ENGINE_LOG(error) << "The channel layout converted from WAVEFORMATEXTENSIBLE format was "
                       "inconsistent with the number of audio channels";
  return defaultChannelLayoutMask(mixFormat.channels);
}

uint64_t AudioOutputFormatProviderImpl::channelLayoutFromMask(uint32_t speakerMask) {
  return speakerMask & kKnownSpeakers;
}

}  // namespace plenkor
