/*
 * Gives each plane of an audio frame a buffer from one shared pool, which is made at the first
 * request and replaced when a request needs larger buffers.
 */
#include "decode/FramePool.h"

#include <algorithm>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {

bool FramePool::allocate(AVFrame& frame, int samples, int capacity) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const int planes = av_sample_fmt_is_planar(format) != 0 ? channels : 1;
  if (planes > AV_NUM_DATA_POINTERS) {
    // More planes than a frame has buffer slots: the frame's own allocation.
    frame.nb_samples = samples;
    return av_frame_get_buffer(&frame, 0) >= 0;
  }
  int lineSize = 0;
  if (planes <= 0 ||
      av_samples_get_buffer_size(&lineSize, channels, std::max(samples, capacity), format, 0) < 0) {
    return false;
  }
  // A pool with larger buffers serves smaller requests too. Buffers still out from a replaced pool
  // stay valid until their last reference goes.
  if (mPool == nullptr || lineSize > mBufferSize) {
    mPool.reset(av_buffer_pool_init(static_cast<size_t>(lineSize), nullptr));
    mBufferSize = mPool != nullptr ? lineSize : 0;
    if (mPool == nullptr) return false;
  }
  for (int plane = 0; plane < planes; ++plane) {
    frame.buf[plane] = av_buffer_pool_get(mPool.get());
    if (frame.buf[plane] == nullptr) {
      // Returns the planes already taken to the pool, and also clears the frame's format and
      // layout.
      av_frame_unref(&frame);
      return false;
    }
    frame.data[plane] = frame.buf[plane]->data;
  }
  frame.extended_data = frame.data;
  // For audio, the first line size stands for every plane.
  frame.linesize[0] = lineSize;
  frame.nb_samples = samples;
  return true;
}

}  // namespace plenkor
