/*
 * Presents bytes held in memory to FFmpeg as a seekable, read-only input. The AVIOContext calls
 * back into read and seek, which share mReadPosition as the place in mData. The context keeps this
 * object's raw address, so the object must stay where it is while the context is in use. Calling
 * setData replaces both bytes and context and starts again from zero.
 */
#include "decode/IOContextBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace plenkor {

namespace {

// The opaque pointer is the `this` given to avio_alloc_context.
int readCallback(void* opaque, uint8_t* buffer, int size) {
  return static_cast<IOContextBuffer*>(opaque)->read(buffer, size);
}

int64_t seekCallback(void* opaque, int64_t offset, int whence) {
  return static_cast<IOContextBuffer*>(opaque)->seek(offset, whence);
}

}  // namespace

IOContextBuffer::IOContextBuffer() = default;

IOContextBuffer::~IOContextBuffer() = default;

// With 10 bytes held and the position at 8, a request for 4 returns 2, and the next one
// AVERROR_EOF.
int32_t IOContextBuffer::read(uint8_t* buffer, int32_t size) {
  if (size < 0) return AVERROR(EINVAL);
  if (mReadPosition >= mData.size()) return AVERROR_EOF;
  const size_t count = std::min(static_cast<size_t>(size), mData.size() - mReadPosition);
  if (count > 0) std::memcpy(buffer, mData.data() + mReadPosition, count);
  mReadPosition += count;
  return static_cast<int32_t>(count);
}

int64_t IOContextBuffer::seek(int64_t offset, int32_t whence) {
  // FFmpeg may add this flag to whence, and the comparisons below need the bare value.
  whence &= ~AVSEEK_FORCE;
  // A size query leaves the read position where it is.
  if (whence == AVSEEK_SIZE) return getSize();
  if (offset < 0) return AVERROR(EINVAL);

  const int64_t size = getSize();
  const int64_t current = static_cast<int64_t>(mReadPosition);
  int64_t position = current;
  switch (whence) {
    case SEEK_SET:
      // A target beyond the data stops at its end, where the next read reports the end of the
      // stream.
      position = std::min(offset, size);
      break;
    case SEEK_CUR:
      // Compared with what is left, so that the sum cannot overflow.
      position = offset > size - current ? size : current + offset;
      break;
    case SEEK_END:
      position = offset > size ? 0 : size - offset;
      break;
    default:
      break;
  }
  mReadPosition = static_cast<size_t>(position);
  return position;
}

int64_t IOContextBuffer::getSize() const { return static_cast<int64_t>(mData.size()); }

void IOContextBuffer::setData(const std::string& bytes) {
  // A second call must not leak the first context.
  freeAVIOContext();
  // A new context also drops whatever the old one had buffered and its end-of-stream flag.
  mAVIOContext = makeAVIOContext(kDefaultBufferSize);
  mData.assign(bytes.begin(), bytes.end());
  mReadPosition = 0;
}

// Joins the two parts into one continuous input. Neither view may point into mData, which the
// resize can move.
void IOContextBuffer::setData(std::string_view first, std::string_view second) {
  freeAVIOContext();
  mAVIOContext = makeAVIOContext(kDefaultBufferSize);
  mData.resize(first.size() + second.size());
  if (!first.empty()) std::memcpy(mData.data(), first.data(), first.size());
  if (!second.empty()) std::memcpy(mData.data() + first.size(), second.data(), second.size());
  mReadPosition = 0;
}

FFmpegUtil::IOContextPtr IOContextBuffer::makeAVIOContext(int32_t bufferSize) {
  // The memory must come from av_malloc, since FFmpeg may free or replace a context's buffer
  // itself.
  auto* buffer =
      static_cast<unsigned char*>(av_malloc(static_cast<size_t>(std::max(bufferSize, 1))));
  if (buffer == nullptr) throw std::runtime_error("Cannot allocate buffer for AVIOContext");
  AVIOContext* context =
      avio_alloc_context(buffer, bufferSize, 0, this, &readCallback, nullptr, &seekCallback);
  if (context == nullptr) {
    // The context takes over the buffer only once it exists, so here it is still ours to free.
    av_free(buffer);
    throw std::runtime_error("Cannot allocate AVIOContext object");
  }
  return FFmpegUtil::IOContextPtr(context);
}

void IOContextBuffer::freeAVIOContext() { mAVIOContext.reset(); }

void IOContextBuffer::recreateAVIOContext(int32_t bufferSize) {
  // Made before the old context is let go: if this throws, the old one stays in place.
  FFmpegUtil::IOContextPtr replacement = makeAVIOContext(bufferSize);
  if (mAVIOContext != nullptr && mAVIOContext->buffer != nullptr) {
    const int copied = std::min(mAVIOContext->buffer_size, bufferSize);
    if (copied > 0)
      std::memcpy(replacement->buffer, mAVIOContext->buffer, static_cast<size_t>(copied));
  }
  mAVIOContext = std::move(replacement);
}

// Reports the flag FFmpeg sets when its reading meets the end, not whether mReadPosition has
// reached it; false without a context.
bool IOContextBuffer::isEndOfStream() const {
  return mAVIOContext != nullptr && mAVIOContext->eof_reached != 0;
}

}  // namespace plenkor
