// The sample formats an audio device can be driven in.
#pragma once

#include <cstdint>
#include <map>

namespace plenkor {

enum class AudioSampleFormat : int32_t {
  kSampleFormatNone = 0,
  kSampleFormatU8 = 1,
  kSampleFormatS16 = 2,
  kSampleFormatS32 = 3,
  kSampleFormatFloat = 4,
  kSampleFormatDouble = 5,
  kSampleFormatU8Planar = 6,
  kSampleFormatS16Planar = 7,
  kSampleFormatS32Planar = 8,
  kSampleFormatFloatPlanar = 9,
  kSampleFormatDoublePlanar = 10,
  kSampleFormatS64 = 11,
};

// Each device sample format's FFmpeg sample-format code (AVSampleFormat;
// -1 for none). Constant for the life of the process.
extern const std::map<AudioSampleFormat, int32_t> kSampleFormatTable;

}  // namespace plenkor
