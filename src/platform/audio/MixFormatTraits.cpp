/*
 * Derives from a mix format what is needed to handle its bytes: sample kind, frame size, silence
 * and speaker layout. sampleKindOf is the base the frame size and silence byte rest on, so a
 * format it does not recognise gets 0 for both. makeExtensible goes the other way and builds a
 * format from a few values. Nothing here keeps state.
 */
#include "platform/audio/MixFormatTraits.h"

namespace plenkor {

MixFormatTraits::SampleKind MixFormatTraits::sampleKindOf(const DeviceMixFormat& format) {
  bool isFloat = false;
  switch (format.formatTag) {
    case DeviceMixFormat::kTagPcm:
      break;
    case DeviceMixFormat::kTagIeeeFloat:
      isFloat = true;
      break;
    case DeviceMixFormat::kTagExtensible:
      // subFormat is looked at under this tag alone; a plain PCM format may keep the default
      // kOther and still be recognised.
      if (format.subFormat == DeviceMixFormat::SubFormat::kOther) return SampleKind::kUnknown;
      isFloat = format.subFormat == DeviceMixFormat::SubFormat::kIeeeFloat;
      break;
    default:
      return SampleKind::kUnknown;
  }
  if (isFloat) {
    if (format.bitsPerSample == 32) return SampleKind::kFloat32;
    if (format.bitsPerSample == 64) return SampleKind::kFloat64;
    return SampleKind::kUnknown;
  }
  // The container size alone decides: 24 valid bits in a 32-bit container count as kSigned32.
  switch (format.bitsPerSample) {
    case 8:
      return SampleKind::kUnsigned8;
    case 16:
      return SampleKind::kSigned16;
    case 24:
      return SampleKind::kSigned24;
    case 32:
      return SampleKind::kSigned32;
    default:
      return SampleKind::kUnknown;
  }
}

uint32_t MixFormatTraits::bytesPerFrame(const DeviceMixFormat& format) {
  if (sampleKindOf(format) == SampleKind::kUnknown) return 0;
  // The known kinds fill whole bytes, so the division is exact: stereo at 24 bits gives 2 * 24 / 8
  // = 6.
  return static_cast<uint32_t>(format.channels) * format.bitsPerSample / 8;
}

uint8_t MixFormatTraits::silenceByte(const DeviceMixFormat& format) {
  // Unsigned 8-bit samples rest at the middle of their range, 128; the signed and float kinds rest
  // at zero, which is all zero bits.
  return sampleKindOf(format) == SampleKind::kUnsigned8 ? 0x80 : 0x00;
}

uint32_t MixFormatTraits::defaultSpeakerMask(uint16_t channels) {
  switch (channels) {
    case 1:
      return 0x4;  // front centre
    case 2:
      return 0x3;
    case 3:
      return 0x7;
    case 4:
      return 0x33;  // front and back pairs
    case 5:
      return 0x37;
    case 6:
      return 0x3F;  // 5.1
    case 7:
      // The six positions of 0x3F plus back centre, 0x100.
      return 0x13F;
    case 8:
      return 0x63F;  // 7.1 with side speakers
    default:
      return 0;
  }
}

DeviceMixFormat MixFormatTraits::makeExtensible(uint32_t sampleRate, uint16_t channels,
                                                bool isFloat, uint16_t bitsPerSample) {
  DeviceMixFormat format;
  format.formatTag = DeviceMixFormat::kTagExtensible;
  format.channels = channels;
  format.samplesPerSec = sampleRate;
  format.bitsPerSample = bitsPerSample;
  format.validBitsPerSample = bitsPerSample;
  format.channelMask = defaultSpeakerMask(channels);
  format.subFormat =
      isFloat ? DeviceMixFormat::SubFormat::kIeeeFloat : DeviceMixFormat::SubFormat::kPcm;
  return format;
}

bool MixFormatTraits::equal(const DeviceMixFormat& lhs, const DeviceMixFormat& rhs) {
  // Every field counts whatever the tag, so a plain and an extensible description of the same
  // samples are not equal.
  return lhs.formatTag == rhs.formatTag && lhs.channels == rhs.channels &&
         lhs.samplesPerSec == rhs.samplesPerSec && lhs.bitsPerSample == rhs.bitsPerSample &&
         lhs.validBitsPerSample == rhs.validBitsPerSample && lhs.channelMask == rhs.channelMask &&
         lhs.subFormat == rhs.subFormat;
}

}  // namespace plenkor
