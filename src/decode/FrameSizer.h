// Cuts a stream of audio frames into frames of a fixed number of samples,
// sample for sample and time stamp for time stamp as FFmpeg's asetnsamples
// filter does with padding off: every frame has `samplesPerFrame` samples
// but the last, which has what is left. The filter graph uses it in place
// of a graph run when the graph would hold the frame sizer alone, so that
// a track whose gain stages are all neutral pays no graph at all.
//
// A frame that already has the size, and was not cut into, is handed on as
// it is; a frame cut from inside one input frame shares that frame's
// samples; only a frame that spans input frames is copied. Time stamps are
// in samples (the graph's time base is one over the sample rate): a frame
// cut from later in an input frame carries the input's stamp moved on by
// the samples before it. Main thread only; no lock.
#pragma once

#include "decode/FFmpegUtil.h"
#include "decode/FramePool.h"

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace plenkor {

class FrameSizer {
 public:
  explicit FrameSizer(int samplesPerFrame);
  ~FrameSizer();
  FrameSizer(const FrameSizer&) = delete;
  FrameSizer& operator=(const FrameSizer&) = delete;

  // Takes the frame's data (the frame comes back empty); null marks the end
  // of the input. 0, AVERROR_EOF for a frame after the end, or an FFmpeg
  // error code.
  int add(AVFrame* frame);
  // 0 with the next frame in `out` (unreferenced first); AVERROR(EAGAIN)
  // while fewer samples wait than a frame holds and the end has not come;
  // AVERROR_EOF once the end has come and everything went out.
  int get(AVFrame* out);

 private:
  // Moves the front frame's start on by `samples`, as a partial take does.
  void skipFront(int samples);
  // Drops the front frame, keeping its shell for the next input.
  void popFront();

  // Empty frames kept for reuse: one comes in for every packet decoded.
  static constexpr size_t kSpareFrames = 4;
  // Frames waiting at first; the ring doubles when they do not fit.
  static constexpr size_t kQueueCapacity = 8;

  const int mSamplesPerFrame;
  // Buffers for the frames that span input frames.
  FramePool mPool;
  // A ring, not a deque: frames pass through it one by one, and a deque
  // would take a new block from the heap every few of them.
  boost::circular_buffer<FFmpegUtil::FramePtr> mQueue{kQueueCapacity};
  std::vector<FFmpegUtil::FramePtr> mSpare;
  int64_t mQueuedSamples = 0;
  // The front frame has been cut into: it is no longer handed on whole.
  bool mFrontCut = false;
  bool mEnded = false;
};

}  // namespace plenkor
