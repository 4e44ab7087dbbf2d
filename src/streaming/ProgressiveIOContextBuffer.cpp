/*
 * Keeps a sliding window over a file that is still downloading: bytes are added at the end,
 * FFmpeg's callbacks copy them out at the read position, and consumed bytes fall away in front.
 * mDataStart is the input offset of mData[0], mFront counts the dropped bytes still lying there,
 * and mPosition is the input offset to read next. Whatever erases bytes in front must advance
 * mDataStart by as many, or later reads return the wrong part of the file. The inspections go
 * through view(), so their offsets count from the first unconsumed byte and match file offsets
 * only while the window starts at the file's first byte.
 */
#include "streaming/ProgressiveIOContextBuffer.h"

#include "core/Log.h"
#include "formats/MP4AtomParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace plenkor {
namespace {

constexpr uint32_t kID3HeaderLength = 10;
constexpr uint32_t kID3FooterLength = 10;
constexpr uint8_t kID3FooterFlag = 0x10;
constexpr uint8_t kID3UnknownFlags = 0x0F;
constexpr size_t kBrandOffset = 4;
// The box type "ftyp" and the first three characters of the major brand; the fourth is left open,
// so "mp4" covers both mp41 and mp42.
constexpr size_t kBrandLength = 7;
// The stco box: header (8), version and flags (4), entry count (4), entries.
constexpr size_t kStcoEntryCountOffset = 12;
constexpr size_t kStcoEntriesOffset = 16;
// A 32-bit box size of 1 means that the real size follows the type as a 64-bit number.
constexpr uint32_t kLargeSizeMarker = 1;
// Consumed bytes are compacted away once they are this many and at least
// half of what is held: a read never moves a large backlog.
constexpr size_t kCompactionThreshold = 64 * 1024;

uint32_t readBigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void writeBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// The offset is compared with the size before the subtraction, which would otherwise wrap around
// for an offset beyond the data.
bool hasTypeAt(const std::vector<uint8_t>& data, size_t offset, const char* type) {
  return offset <= data.size() && data.size() - offset >= 4 &&
         std::memcmp(data.data() + offset, type, 4) == 0;
}

}  // namespace

int32_t ProgressiveIOContextBuffer::read(uint8_t* buffer, int32_t size) {
  if (size < 0) return AVERROR(EINVAL);
  if (mSeeking) return AVERROR_EOF;
  if (size == 0) return 0;
  const int64_t first = mDataStart + static_cast<int64_t>(mFront);
  if (mPosition < first) return AVERROR(EIO);
  if (mPosition >= heldEnd()) return shortage();
  // With mDataStart 1000, 500 bytes in mData and mPosition 1400, the index is 400 and a request
  // for 4096 bytes gets the 100 that are left. A short answer is enough; only an empty one has to
  // go through shortage().
  const size_t index = static_cast<size_t>(mPosition - mDataStart);
  const size_t count = std::min(static_cast<size_t>(size), mData.size() - index);
  std::memcpy(buffer, mData.data() + index, count);
  mPosition += static_cast<int64_t>(count);
  if (!mRetainConsumed) dropConsumed();
  return static_cast<int32_t>(count);
}

// A stream size of 0 means that the length is not known, so it must not count as an end that the
// position has passed.
int32_t ProgressiveIOContextBuffer::shortage() const {
  const int64_t size = mStreamSize;
  if (mInputComplete || mRetainConsumed || (size > 0 && mPosition >= size)) return AVERROR_EOF;
  return AVERROR(EAGAIN);
}

int64_t ProgressiveIOContextBuffer::seek(int64_t offset, int32_t whence) {
  // FFmpeg may combine this flag with the whence value, and the comparisons below would then match
  // nothing.
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return mStreamSize;
  if (whence == SEEK_SET) {
    if (offset < 0) return AVERROR(EINVAL);
    // The bytes there were dropped after FFmpeg read them.
    if (offset < mDataStart + static_cast<int64_t>(mFront)) return AVERROR(EIO);
    // The offset may lie beyond heldEnd(). Dropping then empties the buffer but moves mDataStart
    // only to the old end, so the bytes appended next still get their true offsets and are skipped
    // up to mPosition.
    mPosition = offset;
    if (!mRetainConsumed) dropConsumed();
    return offset;
  }
  return offset < 0 ? AVERROR(EINVAL) : AVERROR(ENOSYS);
}

void ProgressiveIOContextBuffer::createAVIOContext() {
  freeAVIOContext();
  mAVIOContext = makeAVIOContext(kDefaultBufferSize);
}

void ProgressiveIOContextBuffer::renewAVIOContext() {
  // The size has to be read before the old context is freed.
  const int32_t size = mAVIOContext != nullptr ? mAVIOContext->buffer_size : kDefaultBufferSize;
  freeAVIOContext();
  mAVIOContext = makeAVIOContext(size);
  // What the old context had read ahead is lost with it, so reading starts over at the first byte
  // held. Going back to the head of the file therefore needs mRetainConsumed to have been set
  // while it was read.
  mPosition = mDataStart + static_cast<int64_t>(mFront);
}

int32_t ProgressiveIOContextBuffer::avioBufferSize() const {
  return mAVIOContext != nullptr ? mAVIOContext->buffer_size : 0;
}

// Adds two stores that do not overlap. With bytes held up to offset 1500, the read position at
// 1400 and 30 unread bytes in FFmpeg's own buffer, the answer is 130.
size_t ProgressiveIOContextBuffer::readableSize() const {
  const int64_t from = std::max(mPosition, mDataStart + static_cast<int64_t>(mFront));
  size_t readable = from < heldEnd() ? static_cast<size_t>(heldEnd() - from) : 0;
  if (mAVIOContext != nullptr && mAVIOContext->buf_end > mAVIOContext->buf_ptr) {
    readable += static_cast<size_t>(mAVIOContext->buf_end - mAVIOContext->buf_ptr);
  }
  return readable;
}

void ProgressiveIOContextBuffer::resumeAfterShortage() {
  if (mAVIOContext == nullptr || mInputComplete) return;
  // FFmpeg does not call the read callback again while this flag is set, even if new bytes have
  // arrived.
  mAVIOContext->eof_reached = 0;
  mAVIOContext->error = 0;
}

// The bytes are taken to continue exactly at heldEnd(); no offset comes with them, so the caller
// must append in order and without gaps. The peak is noted after dropping, so skipped bytes do not
// count towards it.
void ProgressiveIOContextBuffer::append(const uint8_t* bytes, size_t count) {
  if (count > 0) mData.insert(mData.end(), bytes, bytes + count);
  // Bytes behind a forward seek are skipped as they arrive.
  if (!mRetainConsumed) dropConsumed();
  notePeak();
}

void ProgressiveIOContextBuffer::compact() {
  if (mFront == 0) return;
  mData.erase(mData.begin(), mData.begin() + static_cast<std::ptrdiff_t>(mFront));
  // Moving the start along with the erased bytes keeps the input offset of every remaining byte
  // unchanged.
  mDataStart += static_cast<int64_t>(mFront);
  mFront = 0;
}

void ProgressiveIOContextBuffer::truncate(size_t length) {
  // Compacting first makes the length count from the first unconsumed byte instead of from bytes
  // already dropped.
  compact();
  mData.resize(std::min(length, mData.size()));
  mPosition = mDataStart;
}

void ProgressiveIOContextBuffer::setRetainConsumed(bool retain) { mRetainConsumed = retain; }

void ProgressiveIOContextBuffer::seekTo(int64_t offset) {
  // The buffer starts over at the offset; the owner supplies the bytes from there.
  mData.clear();
  mFront = 0;
  // Both offsets must be set before avio_seek runs: its call to seek() refuses an offset in front
  // of the held bytes, which would make a jump backwards fail against the old start.
  mDataStart = offset;
  mPosition = offset;
  // FFmpeg may read forward to a near offset instead of calling the seek
  // callback; the buffered bytes do not lead there, so such a read ends at once.
  mSeeking = true;
  const int64_t result =
      mAVIOContext != nullptr ? avio_seek(mAVIOContext.get(), offset, SEEK_SET) : AVERROR(EINVAL);
  mSeeking = false;
  if (mAVIOContext != nullptr && result == AVERROR_EOF) {
    // Stopped by the read above: put the context at the offset with nothing
    // read from there yet.
    mAVIOContext->buf_ptr = mAVIOContext->buffer;
    mAVIOContext->buf_end = mAVIOContext->buffer;
    // With both pointers at the start of the buffer nothing is unread, and pos is the input offset
    // from which the next fill continues.
    mAVIOContext->pos = offset;
    mAVIOContext->eof_reached = 0;
    mAVIOContext->error = 0;
  } else if (result != offset) {
    ENGINE_LOG(error) << "Encountered unexpected return value from avio_seek handler. expected: "
                      << offset << " actual: " << result;
  }
}

void ProgressiveIOContextBuffer::dropConsumed() {
  // The lower bound keeps dropped bytes dropped, and the upper bound covers a read position that a
  // forward seek has put beyond the bytes held.
  const int64_t consumed = std::clamp<int64_t>(mPosition - mDataStart, static_cast<int64_t>(mFront),
                                               static_cast<int64_t>(mData.size()));
  mFront = static_cast<size_t>(consumed);
  if (mFront == mData.size()) {
    mDataStart += static_cast<int64_t>(mData.size());
    mData.clear();
    mFront = 0;
  } else if (mFront >= kCompactionThreshold && mFront >= mData.size() / 2) {
    // With 100000 bytes in mData this happens once 65536 are consumed and moves the remaining
    // 34464; with 200000 it waits until 100000 are consumed.
    compact();
  }
}

void ProgressiveIOContextBuffer::notePeak() {
  mPeakBuffered = std::max(mPeakBuffered, bufferedSize());
}

// The reference holds only until the buffer changes or view() is called again, because the copy is
// rebuilt on each call while consumed bytes lie in front.
const std::vector<uint8_t>& ProgressiveIOContextBuffer::view() const {
  if (mFront == 0) return mData;
  mViewCopy.assign(mData.begin() + static_cast<std::ptrdiff_t>(mFront), mData.end());
  return mViewCopy;
}

bool ProgressiveIOContextBuffer::getID3TagLength(uint32_t& length) const {
  const std::vector<uint8_t>& data = view();
  if (data.size() < kID3HeaderLength) return false;
  if (data[0] != 'I' || data[1] != 'D' || data[2] != '3') return false;
  if (data[3] == 0xFF || data[4] == 0xFF || (data[5] & kID3UnknownFlags) != 0) return false;
  uint32_t size = 0;
  // Each size byte carries seven bits, so the result fits 28 bits and the additions below cannot
  // overflow. The bytes 00 00 02 01 give 2 * 128 + 1 = 257, a tag of 267 bytes, or 277 with a
  // footer.
  for (size_t i = 6; i < 10; ++i) size = (size << 7) | (data[i] & 0x7Fu);
  length = kID3HeaderLength + size;
  if ((data[5] & kID3FooterFlag) != 0) length += kID3FooterLength;
  return true;
}

bool ProgressiveIOContextBuffer::hasMp4Brand() const {
  const std::vector<uint8_t>& data = view();
  if (data.size() < kBrandOffset + kBrandLength) return false;
  const char* brand = reinterpret_cast<const char*>(data.data() + kBrandOffset);
  return std::memcmp(brand, "ftypM4A", kBrandLength) == 0 ||
         std::memcmp(brand, "ftypmp4", kBrandLength) == 0;
}

bool ProgressiveIOContextBuffer::startsWithFtyp() const { return hasTypeAt(view(), 4, "ftyp"); }

bool ProgressiveIOContextBuffer::hasMpegAudioFrameAt(uint32_t offset) const {
  const std::vector<uint8_t>& data = view();
  if (data.size() < static_cast<size_t>(offset) + 4) return false;
  const uint8_t* header = data.data() + offset;
  // Eleven sync bits, a version other than the reserved one, a layer, and a
  // bit rate and sample rate that are not the reserved or invalid values.
  const bool sync = header[0] == 0xFF && (header[1] & 0xE0) == 0xE0;
  const bool version = (header[1] & 0x18) != 0x08;
  // Layer bits of zero also rule out AAC in ADTS framing, which shares the sync bits: FF F1 fails
  // here, while FF FB passes.
  const bool layer = (header[1] & 0x06) != 0;
  const bool bitRate = (header[2] & 0xF0) != 0xF0;
  const bool sampleRate = (header[2] & 0x0C) != 0x0C;
  return sync && version && layer && bitRate && sampleRate;
}

bool ProgressiveIOContextBuffer::hasFlacMarkerAt(uint32_t offset) const {
  const std::vector<uint8_t>& data = view();
  return data.size() >= static_cast<size_t>(offset) + 4 && data[offset] == 'f' &&
         data[offset + 1] == 'L' && data[offset + 2] == 'a' && data[offset + 3] == 'C';
}

bool ProgressiveIOContextBuffer::readFlacHead(uint32_t offset, uint32_t& firstFrameOffset,
                                              uint32_t& frameBound) const {
  if (!hasFlacMarkerAt(offset)) return false;
  const std::vector<uint8_t>& data = view();
  // The stream info block comes first: 4 bytes of block header, then 34.
  constexpr size_t kBlockHeader = 4;
  constexpr size_t kStreamInfoLength = 34;
  size_t at = static_cast<size_t>(offset) + 4;
  // The low seven bits are the block type, 0 for stream info; the top bit marks the last block.
  if (data.size() < at + kBlockHeader + kStreamInfoLength || (data[at] & 0x7F) != 0) return false;
  const uint8_t* info = data.data() + at + kBlockHeader;
  const uint32_t maxBlock = (uint32_t{info[2]} << 8) | info[3];
  const uint32_t maxFrame = (uint32_t{info[7]} << 16) | (uint32_t{info[8]} << 8) | info[9];
  const uint32_t channels = ((info[12] >> 1) & 0x07) + 1;
  // Channels and bits per sample are stored less one, and the latter straddles two bytes. The
  // bytes 42 F0 give 2 channels and 15 + 1 = 16 bits.
  const uint32_t bits = (((info[12] & 0x01) << 4) | (info[13] >> 4)) + 1;
  // Every block in turn, up to the one marked last.
  for (;;) {
    if (data.size() < at + kBlockHeader) return false;
    const bool last = (data[at] & 0x80) != 0;
    const size_t length =
        (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) | size_t{data[at + 3]};
    // This may jump beyond the bytes held; the size check at the top of the loop, or the one after
    // it, then answers false until more has arrived.
    at += kBlockHeader + length;
    if (at > UINT32_MAX) return false;
    if (last) break;
  }
  if (data.size() < at) return false;
  firstFrameOffset = static_cast<uint32_t>(at);
  // An unencoded frame, with room for its header and footer, where the
  // stream tells no largest frame.
  constexpr uint32_t kFrameOverhead = 32;
  // For blocks of 4096 samples, 2 channels and 16 bits this is 4096 * 2 * 2 + 32 = 16416 bytes.
  // Sample widths are rounded up to whole bytes.
  frameBound = maxFrame != 0 ? maxFrame : maxBlock * channels * ((bits + 7) / 8) + kFrameOverhead;
  return true;
}

bool ProgressiveIOContextBuffer::findMdatOffset(uint32_t& offset) const {
  MP4AtomParser parser(view());
  parser.setPrefixOfStream(true);
  if (parser.findAtom("mdat").isError()) return false;
  offset = static_cast<uint32_t>(parser.getCursor());
  return true;
}

// True does not mean that moov is held, since a search that ends without meeting it is no error
// either; isMoovAt() checks for the box itself.
bool ProgressiveIOContextBuffer::canReachMoov() const {
  MP4AtomParser parser(view());
  parser.setPrefixOfStream(true);
  return !parser.findAtom("moov").isError();
}

bool ProgressiveIOContextBuffer::isMoovAt(uint32_t offset) const {
  return hasTypeAt(view(), static_cast<size_t>(offset) + 4, "moov");
}

bool ProgressiveIOContextBuffer::scanForWide(uint32_t offset) const {
  MP4AtomParser parser(view());
  parser.setPrefixOfStream(true);
  // The search starts behind the header of the box at the offset, so it looks at what follows that
  // header and not at the box itself.
  parser.setCursor(static_cast<size_t>(offset) + MP4AtomParser::kHeaderLength);
  return !parser.findAtom("wide").isError();
}

Error ProgressiveIOContextBuffer::readLayout(uint32_t& ftypSize, uint32_t& mdatEnd,
                                             uint32_t& trailingBytes) const {
  const std::vector<uint8_t>& data = view();
  MP4AtomParser parser(data);
  Error error = parser.findAtom("ftyp");
  if (error.isError()) return error;
  const size_t ftypOffset = parser.getCursor();
  // A missing box leaves the cursor at the end: nothing there to read.
  if (data.size() - ftypOffset < MP4AtomParser::kHeaderLength) return Error(Error::kFileFormat);
  const uint32_t ftypBoxSize = readBigEndian32(data.data() + ftypOffset);

  error = parser.findAtom("mdat");
  if (error.isError()) return error;
  const size_t mdatOffset = parser.getCursor();
  if (data.size() - mdatOffset < MP4AtomParser::kHeaderLength) return Error(Error::kFileFormat);
  uint32_t mdatSize = readBigEndian32(data.data() + mdatOffset);
  if (mdatSize == kLargeSizeMarker) {
    // The 64-bit size follows the type; its low half is used.
    if (data.size() - mdatOffset < 16) return Error(Error::kFileFormat);
    mdatSize = readBigEndian32(data.data() + mdatOffset + 12);
  }
  const uint64_t end = static_cast<uint64_t>(mdatOffset) + mdatSize;
  // An unknown stream size becomes 0 and so fails the check below. With mdat at 40, its size
  // 1000000 and a stream of 1050000 bytes, mdat ends at 1000040 and 49960 bytes trail it. The
  // results are written only after all checks have passed.
  const uint64_t stream = mStreamSize > 0 ? static_cast<uint64_t>(mStreamSize) : 0;
  // An mdat that claims to end beyond the file leaves nothing behind it to
  // fetch; boxes behind it are moved in front only while they fit 32 bits.
  if (end > stream || stream - end > UINT32_MAX) return Error(Error::kFileFormat);
  ftypSize = ftypBoxSize;
  mdatEnd = static_cast<uint32_t>(end);
  trailingBytes = static_cast<uint32_t>(stream - end);
  return Error(Error::kNoError);
}

Error ProgressiveIOContextBuffer::shiftChunkOffsets(int32_t delta) {
  // The parser must run on mData itself, since view() may return a copy and the patched entries
  // would be lost with it.
  compact();
  MP4AtomParser parser(mData);
  const Error found = parser.findAtomByPath("moov.trak.mdia.minf.stbl", "stco");
  // A missing table can also show as a cursor at the end without an error, so both are tested.
  if (found.isError() || parser.isAtEnd()) return Error(Error::kFileFormat);
  const size_t box = parser.getCursor();
  if (mData.size() - box < kStcoEntriesOffset) return Error(Error::kFileFormat);
  const uint64_t boxSize = readBigEndian32(mData.data() + box);
  const uint64_t count = readBigEndian32(mData.data() + box + kStcoEntryCountOffset);
  // The table must lie inside both its box and the bytes held.
  const uint64_t tableEnd = box + kStcoEntriesOffset + count * 4;
  if (tableEnd > box + boxSize || tableEnd > mData.size()) return Error(Error::kFileFormat);
  uint8_t* entry = mData.data() + box + kStcoEntriesOffset;
  for (uint64_t i = 0; i < count; ++i, entry += 4) {
    // A negative delta works through unsigned wrap-around: -32 becomes 4294967264, and adding it
    // to 1000 leaves 968.
    writeBigEndian32(entry, readBigEndian32(entry) + static_cast<uint32_t>(delta));
  }
  return Error(Error::kNoError);
}

}  // namespace plenkor
