// An FFmpeg AVIOContext over bytes held in memory: the demuxer of a downloaded
// fragment reads through it. Owns the bytes, a read position and the context.
// Used by one thread at a time; no locking.
#pragma once

#include "decode/FFmpegPointers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plenkor {

class IOContextBuffer {
 public:
  static constexpr int32_t kDefaultBufferSize = 4096;

  IOContextBuffer();
  virtual ~IOContextBuffer();

  IOContextBuffer(const IOContextBuffer&) = delete;
  IOContextBuffer& operator=(const IOContextBuffer&) = delete;

  // FFmpeg's read callback: the number of bytes copied, AVERROR_EOF at the
  // end, AVERROR(EINVAL) for a negative size.
  virtual int32_t read(uint8_t* buffer, int32_t size);
  // FFmpeg's seek callback (whence SEEK_SET, SEEK_CUR, SEEK_END or AVSEEK_SIZE,
  // AVSEEK_FORCE ignored): the new position, or AVERROR(EINVAL).
  virtual int64_t seek(int64_t offset, int32_t whence);
  virtual int64_t getSize() const;

  // Makes a fresh context with a 4096-byte buffer and holds a copy of the
  // bytes, read from the first. Throws std::runtime_error when FFmpeg cannot
  // allocate the context.
  void setData(const std::string& bytes);
  // The same over two pieces read as one, the second after the first (an
  // initialisation segment and a fragment behind it), copied once.
  void setData(std::string_view first, std::string_view second);
  // The bytes held, as the last setData gave them.
  std::string_view data() const {
    return std::string_view(reinterpret_cast<const char*>(mData.data()), mData.size());
  }
  AVIOContext* getAVIOContext() const { return mAVIOContext.get(); }
  // Replaces the context by one with a buffer of that size, keeping what the
  // old buffer held (at most the new size).
  void recreateAVIOContext(int32_t bufferSize);
  bool isEndOfStream() const;

 protected:
  // Throws std::runtime_error when an allocation fails.
  FFmpegUtil::IOContextPtr makeAVIOContext(int32_t bufferSize);
  void freeAVIOContext();

  // Offset of the next byte to hand to FFmpeg.
  size_t mReadPosition = 0;
  std::vector<uint8_t> mData;
  FFmpegUtil::IOContextPtr mAVIOContext;
};

}  // namespace plenkor
