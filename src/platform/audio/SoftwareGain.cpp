/*
 * Scales interleaved samples in place by a volume factor. apply leaves the bytes alone at gain 1,
 * hands a gain of 0 or less to silence, and otherwise picks a loop by sample kind, leaving an
 * unknown kind untouched. The loops treat the channels alike and so run over frames times
 * channels. Integer samples are scaled as doubles and rounded to the nearest value, float samples
 * are multiplied directly.
 */
#include "platform/audio/SoftwareGain.h"

#include "platform/audio/MixFormatTraits.h"

#include <cmath>
#include <cstring>

namespace plenkor {
namespace {

template <typename Sample>
void scaleInteger(uint8_t* data, size_t samples, double gain) {
  for (size_t i = 0; i < samples; ++i) {
    Sample value;
    // Copying avoids reading through a cast pointer, which would need data aligned for Sample and
    // would break the aliasing rules.
    std::memcpy(&value, data + i * sizeof(Sample), sizeof(Sample));
    // The gain never exceeds 1, so the product stays in range.
    value = static_cast<Sample>(std::lround(static_cast<double>(value) * gain));
    std::memcpy(data + i * sizeof(Sample), &value, sizeof(Sample));
  }
}

template <typename Sample>
void scaleFloat(uint8_t* data, size_t samples, Sample gain) {
  for (size_t i = 0; i < samples; ++i) {
    Sample value;
    std::memcpy(&value, data + i * sizeof(Sample), sizeof(Sample));
    value *= gain;
    std::memcpy(data + i * sizeof(Sample), &value, sizeof(Sample));
  }
}

void scaleSigned24(uint8_t* data, size_t samples, double gain) {
  for (size_t i = 0; i < samples; ++i) {
    uint8_t* sample = data + i * 3;
    int32_t value = static_cast<int32_t>(static_cast<uint32_t>(sample[0]) |
                                         (static_cast<uint32_t>(sample[1]) << 8) |
                                         (static_cast<uint32_t>(sample[2]) << 16));
    // Bit 23 is the sign, and subtracting 2^24 extends it: the bytes FF FF FF read as 0xFFFFFF and
    // become -1.
    if (value & 0x800000) value -= 0x1000000;
    value = static_cast<int32_t>(std::lround(value * gain));
    // Stored low byte first, as read above; each cast keeps the low 8 bits, so -1 goes back as FF
    // FF FF.
    sample[0] = static_cast<uint8_t>(value);
    sample[1] = static_cast<uint8_t>(value >> 8);
    sample[2] = static_cast<uint8_t>(value >> 16);
  }
}

}  // namespace

void SoftwareGain::apply(uint8_t* data, uint32_t frames, const DeviceMixFormat& format,
                         float gain) {
  if (gain == 1.0f || frames == 0) return;
  if (gain <= 0.0f) {
    silence(data, frames, format);
    return;
  }
  const size_t samples = static_cast<size_t>(frames) * format.channels;
  switch (MixFormatTraits::sampleKindOf(format)) {
    case MixFormatTraits::SampleKind::kUnsigned8:
      for (size_t i = 0; i < samples; ++i) {
        // The distance from the midpoint is scaled, not the raw byte: 228 at gain 0.5 is 100 above
        // 128, becomes 50 and is stored as 178. Scaling the raw byte would give 114 and shift the
        // resting level.
        const double centred = static_cast<double>(data[i]) - 128.0;
        data[i] = static_cast<uint8_t>(std::lround(centred * gain) + 128);
      }
      break;
    case MixFormatTraits::SampleKind::kSigned16:
      scaleInteger<int16_t>(data, samples, gain);
      break;
    case MixFormatTraits::SampleKind::kSigned24:
      scaleSigned24(data, samples, gain);
      break;
    case MixFormatTraits::SampleKind::kSigned32:
      scaleInteger<int32_t>(data, samples, gain);
      break;
    case MixFormatTraits::SampleKind::kFloat32:
      scaleFloat<float>(data, samples, gain);
      break;
    case MixFormatTraits::SampleKind::kFloat64:
      scaleFloat<double>(data, samples, static_cast<double>(gain));
      break;
    case MixFormatTraits::SampleKind::kUnknown:
      break;
  }
}

void SoftwareGain::silence(uint8_t* data, uint32_t frames, const DeviceMixFormat& format) {
  // An unknown format has 0 bytes per frame, so nothing is written for it.
  std::memset(data, MixFormatTraits::silenceByte(format),
              static_cast<size_t>(frames) * MixFormatTraits::bytesPerFrame(format));
}

}  // namespace plenkor
