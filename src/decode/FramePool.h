// Reused sample buffers for frames of one format: a frame is a few
// kilobytes, and asking the heap for each one cost more than the
// bookkeeping around it. Buffers go back to the pool when the last
// reference to them is dropped, and outlive the pool when still held.
#pragma once

#include "decode/FFmpegPointers.h"

struct AVFrame;

namespace plenkor {

class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Gives the frame, stamped with its format and channel layout and holding
  // no samples, room for `samples` samples per channel; each buffer holds
  // `capacity` samples (at least `samples`), so that frames of slightly
  // different sizes share the pool. False when there is no memory.
  bool allocate(AVFrame& frame, int samples, int capacity);

 private:
  FFmpegUtil::BufferPoolPtr mPool;
  int mBufferSize = 0;
};

}  // namespace plenkor
