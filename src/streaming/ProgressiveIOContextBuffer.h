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
#include "decode/IOContextBuffer.h"
#include "network/Response.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plenkor {

class ProgressiveIOContextBuffer : public IOContextBuffer {
 public:
  ProgressiveIOContextBuffer() = default;
  ~ProgressiveIOContextBuffer() override = default;

  // Bytes copied from the read position; AVERROR(EINVAL) for a negative size.
  // Never 0 for a non-empty request: FFmpeg loops on a 0 answer. When no byte
  // is held at the read position the answer is AVERROR_EOF once the input is
  // complete or past the stream's end, and while FFmpeg opens the file (its
  // stream-info pass retries EAGAIN without end); otherwise AVERROR(EAGAIN):
  // the demuxer stops and is asked again when more has arrived.
  int32_t read(uint8_t* buffer, int32_t size) override;
  // AVSEEK_SIZE answers the stream size (low 32 bits). SEEK_SET moves the read
  // position to the offset: inside the bytes held, or ahead of them (the bytes
  // in between are skipped as they arrive); an offset whose bytes were already
  // dropped answers AVERROR(EIO). Relative seeks answer AVERROR(EINVAL)
  // (negative offset) or AVERROR(ENOSYS).
  int64_t seek(int64_t offset, int32_t whence) override;
  // The whole file's length as the owner set it.
  int64_t getSize() const override { return mStreamSize; }

  // Makes the I/O context with the default 4096-byte buffer. Throws
  // std::runtime_error when FFmpeg cannot allocate it.
  void createAVIOContext();
  // A fresh I/O context of the same buffer size, read from the first byte
  // held: every open of the file starts from clean FFmpeg state.
  void renewAVIOContext();

  void append(const uint8_t* bytes, size_t count);
  void append(const Http::ByteRange& bytes) { append(bytes.begin, bytes.size()); }
  // Keeps the first `length` bytes (at most what is buffered); the read
  // position goes to the first of them.
  void truncate(size_t length);
  // While set, bytes FFmpeg has read stay so that it can go back over them;
  // once cleared they are dropped by the next read or seek (FFmpeg may still
  // seek back to where its next packet starts).
  void setRetainConsumed(bool retain);
  // No more bytes will be appended: a read past them is the end of the input.
  void setInputComplete(bool complete) { mInputComplete = complete; }
  bool isInputComplete() const { return mInputComplete; }
  // The input offset just past the bytes held.
  int64_t heldEnd() const { return mDataStart + static_cast<int64_t>(mData.size()); }
  // Moves FFmpeg's I/O context to a byte offset of the input and empties the
  // buffer; the owner then supplies the bytes from that offset.
  void seekTo(int64_t offset);

  void setStreamSize(int64_t size) { mStreamSize = size; }
  int64_t streamSize() const { return mStreamSize; }
  // Bytes held that FFmpeg has not dropped (all of them while retaining).
  size_t bufferedSize() const { return mData.size() - mFront; }
  // Bytes FFmpeg can still read without waiting: those held from the read
  // position on, plus the unread part of the I/O context's own buffer.
  size_t readableSize() const;
  // Clears the end-of-input state that a shortage left in the I/O context, so
  // that FFmpeg reads again once more bytes have arrived; nothing once the
  // input is complete.
  void resumeAfterShortage();
  // The most bytes ever held at once (a memory check for the owner).
  size_t peakBufferedSize() const { return mPeakBuffered; }
  // The size of FFmpeg's own buffer in the I/O context.
  int32_t avioBufferSize() const;

  // Inspections of the bytes buffered; none moves the read position.
  bool getID3TagLength(uint32_t& length) const;
  bool hasMp4Brand() const;
  // The bytes begin with an ftyp box: an ISO media file of any brand.
  bool startsWithFtyp() const;
  // An MPEG audio frame header (MP3 and its kin) begins at `offset`.
  bool hasMpegAudioFrameAt(uint32_t offset) const;
  // A FLAC stream starts at `offset`: true once its metadata blocks have
  // all arrived, with `firstFrameOffset` where its first frame starts and
  // `frameBound` the most bytes one of its frames can take (the stream info's
  // largest frame, or an unencoded frame's size where it tells none).
  bool readFlacHead(uint32_t offset, uint32_t& firstFrameOffset, uint32_t& frameBound) const;
  bool hasFlacMarkerAt(uint32_t offset) const;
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
  // Erases the dropped bytes in front.
  void compact();
  void notePeak();

  // The answer to a read that finds no byte held at the read position.
  int32_t shortage() const;

  int64_t mStreamSize = 0;
  bool mRetainConsumed = false;
  bool mInputComplete = false;
  // While seekTo runs FFmpeg must not read ahead through the callback: the
  // bytes buffered do not continue at the new offset.
  bool mSeeking = false;
  // mData[0, mFront) has been consumed and dropped; compacted lazily so that
  // a large backlog is not moved on every small read.
  size_t mFront = 0;
  // The input offset of mData[0]: the bytes held are the input's from there on.
  int64_t mDataStart = 0;
  // The input offset FFmpeg reads next; past heldEnd() after a forward seek.
  int64_t mPosition = 0;
  size_t mPeakBuffered = 0;
  // view()'s copy when consumed bytes still lie in front (rare: inspections
  // run before FFmpeg reads).
  mutable std::vector<uint8_t> mViewCopy;
};

}  // namespace plenkor
