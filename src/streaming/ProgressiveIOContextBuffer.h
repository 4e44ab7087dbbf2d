// The I/O context of a progressive download: the parser appends the file's
// bytes as they arrive and FFmpeg drains them through the read and seek
// callbacks. Also answers the questions the parser asks of the file's head
// (ID3 tag, MP4 brand, where moov and mdat lie) and patches the chunk offsets
// when the parser moves the moov box in front of the media data.
//
// Used by the parser's thread only (FFmpeg calls the callbacks from inside the
// demuxing calls the parser makes).
#pragma once

#include "core/Error.h"
#include "network/Response.h"
#include "streaming/IOContextBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plenkor {

class ProgressiveIOContextBuffer : public IOContextBuffer {
 public:
  ProgressiveIOContextBuffer() = default;
  ~ProgressiveIOContextBuffer() override = default;

  // Bytes copied; 0 when nothing is buffered (the download goes on), never an
  // end-of-file code; AVERROR(EINVAL) for a negative size.
  int32_t read(uint8_t* buffer, int32_t size) override;
  // AVSEEK_SIZE answers the stream size (low 32 bits). SEEK_SET answers the
  // offset without moving: the bytes buffered are taken to continue there.
  // Relative seeks answer AVERROR(EINVAL) (negative offset) or AVERROR(ENOSYS).
  int64_t seek(int64_t offset, int32_t whence) override;
  // The whole file's length as the owner set it.
  int64_t getSize() const override { return mStreamSize; }

  // Makes the I/O context with the default 4096-byte buffer. Throws
  // std::runtime_error when FFmpeg cannot allocate it.
  void createAVIOContext();

  void append(const uint8_t* bytes, size_t count);
  void append(const Http::ByteRange& bytes) { append(bytes.begin, bytes.size()); }
  // Keeps the first `length` bytes (at most what is buffered).
  void truncate(size_t length);
  // While set, bytes FFmpeg has read stay so that it can go back over them.
  void setRetainConsumed(bool retain);
  // Moves FFmpeg's I/O context to a byte offset of the input and empties the
  // buffer; the owner then supplies the bytes from that offset.
  void seekTo(int64_t offset);

  void setStreamSize(int64_t size) { mStreamSize = size; }
  int64_t streamSize() const { return mStreamSize; }
  // Bytes held that FFmpeg has not dropped (all of them while retaining).
  size_t bufferedSize() const { return mData.size() - mFront; }
  // The most bytes ever held at once (a memory check for the owner).
  size_t peakBufferedSize() const { return mPeakBuffered; }
  // The size of FFmpeg's own buffer in the I/O context.
  int32_t avioBufferSize() const;

  // Inspections of the bytes buffered; none moves the read position.
  bool getID3TagLength(uint32_t& length) const;
  bool hasMp4Brand() const;
  // The mdat box's offset, or the buffered length when there is none yet.
  bool findMdatOffset(uint32_t& offset) const;
  // False when a box before moov runs past the bytes buffered.
  bool canReachMoov() const;
  bool isMoovAt(uint32_t offset) const;
  bool scanForWide(uint32_t offset) const;
  // The ftyp box's size, the end of mdat in the file and the bytes of the file
  // behind mdat. kFileFormat when either box is missing or damaged.
  Error readLayout(uint32_t& ftypSize, uint32_t& mdatEnd, uint32_t& trailingBytes) const;
  // Adds `delta` to every entry of the first track's stco table, in place.
  // kFileFormat when no whole stco box is buffered.
  Error shiftChunkOffsets(int32_t delta);

 private:
  // The buffered bytes from the first unconsumed one.
  const std::vector<uint8_t>& view() const;
  void dropConsumed();
  void notePeak();

  int64_t mStreamSize = 0;
  bool mRetainConsumed = false;
  // While seekTo runs FFmpeg must not read ahead through the callback: the
  // bytes buffered do not continue at the new offset.
  bool mSeeking = false;
  // mData[0, mFront) has been consumed and dropped; compacted lazily so that
  // a large backlog is not moved on every small read.
  size_t mFront = 0;
  size_t mPeakBuffered = 0;
  // view()'s copy when consumed bytes still lie in front (rare: inspections
  // run before FFmpeg reads).
  mutable std::vector<uint8_t> mViewCopy;
};

}  // namespace plenkor
