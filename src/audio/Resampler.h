// Converts whole frames from one PCM format to another and rescales their
// time stamps to the new rate.
#pragma once

#include "audio/AudioDriver.h"

struct AVFrame;
struct SwrContext;

namespace plenkor {

class Resampler {
 public:
  // Throws std::bad_alloc when no context can be made and std::runtime_error
  // "Could not open resample context" when it cannot be initialised.
  Resampler(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // The output frame must be stamped with the output format and hold no
  // samples; it receives the converted samples and the input's pts at the
  // output rate.
  bool convert(const AVFrame* input, AVFrame* output);

 private:
  SwrContext* mContext = nullptr;
};

}  // namespace plenkor
