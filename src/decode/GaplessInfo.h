// A track's gapless-playback parameters as its initialisation data states
// them: the samples the encoder and the SBR decoder put before the audio, the
// source's length in samples, and the clip range in ms. Shared, read-only once
// made; every field 0 when the metadata does not give it.
#pragma once

#include <cstdint>

namespace plenkor {

class GaplessInfo {
 public:
  uint32_t encoderDelaySampleCount = 0;
  uint32_t decoderSBRDelaySampleCount = 0;
  uint64_t sourceSampleCount = 0;
  int64_t gaplessStart = 0;  // ms
  int64_t gaplessEnd = 0;    // ms
};

}  // namespace plenkor
