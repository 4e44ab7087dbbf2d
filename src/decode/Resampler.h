// Converts whole frames from one PCM format to another and rescales their
// time stamps to the new rate.
#pragma once

#include "decode/AudioDriver.h"
#include "decode/FFmpegPointers.h"
#include "decode/FramePool.h"

struct AVFrame;

namespace plenkor {

class Resampler {
 public:
  // Throws std::bad_alloc when no context can be made and std::runtime_error
  // "Could not open resample context" when it cannot be initialised.
  Resampler(const AudioDriver::AudioFormat& input, const AudioDriver::AudioFormat& output);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Sets the frame's layout, rate and sample format from the format.
  static void stamp(AVFrame& frame, const AudioDriver::AudioFormat& format);

  // The output frame must be stamped with the output format and hold no
  // samples; it receives the converted samples and the input's pts at the
  // output rate. Its buffers come from the resampler's pool and go back to
  // it when the last reference to them is dropped.
  bool convert(const AVFrame* input, AVFrame* output);
  // The samples still held in the filter's delay line, at the end of the
  // input: into the output frame (stamped like convert's, holding no
  // samples), whose pts follows the last converted frame. False, with the
  // frame left empty, when nothing is left or on failure.
  bool drain(AVFrame* output);

 private:
  // Where the frame after the last one put out starts, at the output rate.
  void noteOutput(const AVFrame& output);
  // Gives the stamped output frame room for `samples` samples per channel
  // from the pool; false when there is no memory.
  bool allocateOutput(AVFrame& output, int samples);

  FFmpegUtil::ResamplerPtr mContext;
  int mInputRate = 0;
  int mOutputRate = 0;
  FramePool mPool;
  int64_t mNextPts = 0;
  bool mHasNextPts = false;
};

}  // namespace plenkor
