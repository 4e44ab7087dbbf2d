#include "platform/audio/WavFileWriter.h"

#include "core/Clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace plenkor {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The sub-format identifiers of the extensible header: the format tag in the
// first two bytes followed by the fixed tail that every such identifier shares.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

bool writeAll(int fd, const void* bytes, size_t size, int& error) {
  const auto* data = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool writeAt(int fd, uint32_t value, off_t offset, int& error) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  ssize_t written;
  do {
    written = ::pwrite(fd, bytes, sizeof bytes, offset);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(sizeof bytes)) {
    error = written < 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool isWritableFormat(const WavFileWriter::Format& format) {
  if (format.sampleRate == 0 || format.channelCount == 0) return false;
  if (format.isFloat) return format.bitsPerSample == 32 || format.bitsPerSample == 64;
  return format.bitsPerSample == 8 || format.bitsPerSample == 16 || format.bitsPerSample == 24 ||
         format.bitsPerSample == 32;
}

}  // namespace

std::unique_ptr<WavFileWriter> WavFileWriter::create(const std::string& path, const Format& format,
                                                     int& error, const Clock& clock,
                                                     int64_t refreshNanos) {
  if (!isWritableFormat(format)) {
    error = EINVAL;
    return nullptr;
  }
  const uint16_t validBits = format.validBitsPerSample != 0
                                 ? std::min(format.validBitsPerSample, format.bitsPerSample)
                                 : format.bitsPerSample;
  const bool extensible = format.channelCount > 2 || validBits != format.bitsPerSample;
  const uint16_t blockAlign = static_cast<uint16_t>(format.channelCount * format.bitsPerSample / 8);

  std::vector<uint8_t> header;
  putTag(header, "RIFF");
  put32(header, 0);  // the size of what follows, set below once the header is complete
  putTag(header, "WAVE");
  putTag(header, "fmt ");
  put32(header, extensible ? 40 : 16);
  put16(header, extensible ? kTagExtensible : (format.isFloat ? kTagFloat : kTagPcm));
  put16(header, format.channelCount);
  put32(header, format.sampleRate);
  put32(header, format.sampleRate * blockAlign);
  put16(header, blockAlign);
  put16(header, format.bitsPerSample);
  if (extensible) {
    put16(header, 22);
    put16(header, validBits);
    put32(header, format.channelMask);
    put16(header, format.isFloat ? kTagFloat : kTagPcm);
    header.insert(header.end(), std::begin(kSubFormatTail), std::end(kSubFormatTail));
  }
  putTag(header, "data");
  const auto dataSizeOffset = static_cast<uint32_t>(header.size());
  put32(header, 0);
  const uint32_t riffSize = dataSizeOffset + 4 - 8;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  std::unique_ptr<WavFileWriter> writer(
      new WavFileWriter(fd, path, format, dataSizeOffset, clock, refreshNanos));
  writer->mFormat.validBitsPerSample = validBits;
  if (!writeAll(fd, header.data(), header.size(), error)) return nullptr;
  return writer;
}

WavFileWriter::WavFileWriter(int fd, std::string path, const Format& format,
                             uint32_t dataSizeOffset, const Clock& clock, int64_t refreshNanos)
    : mFd(fd),
      mPath(std::move(path)),
      mFormat(format),
      mDataSizeOffset(dataSizeOffset),
      mClock(clock),
      mRefreshNanos(refreshNanos),
      mPending(new uint8_t[kPendingCapacity]),
      mSizedAtNanos(mClock.monotonicNanos()) {}

WavFileWriter::~WavFileWriter() {
  int error = 0;
  flush(error);
  ::close(mFd);
}

uint32_t WavFileWriter::bytesPerFrame() const {
  return static_cast<uint32_t>(mFormat.channelCount) * mFormat.bitsPerSample / 8;
}

size_t WavFileWriter::roomInGathering() const {
  // A gathering ends where the file reaches a multiple of its capacity, so
  // that the writes after the header's start on the same boundaries as the
  // file's pages.
  const uint64_t end = mDataSizeOffset + 4 + mDataBytes;
  return kPendingCapacity - static_cast<size_t>(end % kPendingCapacity);
}

bool WavFileWriter::append(const void* bytes, size_t size, int& error) {
  mReserved = false;
  if (size == 0) return true;
  const auto* data = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    const size_t room = roomInGathering();
    const size_t piece = std::min(size, room);
    std::memcpy(mPending.get() + mPendingBytes, data, piece);
    mPendingBytes += piece;
    mDataBytes += piece;
    data += piece;
    size -= piece;
    if (piece == room && !writePending(error)) return false;
  }
  return refreshWhenDue(error);
}

uint8_t WavFileWriter::silenceByte() const {
  // Unsigned 8-bit samples are silent at their midpoint, every other format at zero.
  return (!mFormat.isFloat && mFormat.bitsPerSample == 8) ? 0x80 : 0x00;
}

bool WavFileWriter::appendSilence(uint32_t frames, int& error) {
  mReserved = false;
  const uint8_t fill = silenceByte();
  uint64_t remaining = static_cast<uint64_t>(frames) * bytesPerFrame();
  while (remaining > 0) {
    const size_t room = roomInGathering();
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, room));
    std::memset(mPending.get() + mPendingBytes, fill, piece);
    mPendingBytes += piece;
    mDataBytes += piece;
    remaining -= piece;
    if (piece == room && !writePending(error)) return false;
  }
  return refreshWhenDue(error);
}

uint8_t* WavFileWriter::reserve(size_t size) {
  if (mPendingBytes + size > mPendingCapacity) {
    // For a device whose blocks outgrow the gathering: room for a whole
    // gathering and such a block after it, so that only a larger block
    // grows it again.
    const size_t capacity = std::max(mPendingBytes, kPendingCapacity) + size;
    std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
    std::memcpy(larger.get(), mPending.get(), mPendingBytes);
    mPending = std::move(larger);
    mPendingCapacity = capacity;
  }
  mReserved = true;
  mReservedAt = mPendingBytes;
  mReservedBytes = size;
  return mPending.get() + mReservedAt;
}

bool WavFileWriter::commit(size_t size, bool silent, int& error) {
  if (!mReserved) {
    if (size == 0) return true;
    error = EINVAL;
    return false;
  }
  mReserved = false;
  size = std::min(size, mReservedBytes);
  if (size == 0) return true;
  uint8_t* const base = mPending.get();
  // A flush while the reservation was open wrote out what was gathered
  // before it; its bytes follow what is gathered now.
  if (mReservedAt != mPendingBytes) std::memmove(base + mPendingBytes, base + mReservedAt, size);
  if (silent) std::memset(base + mPendingBytes, silenceByte(), size);
  // The same gatherings, and so the same writes, as append makes of these
  // bytes; what passes the last boundary moves to the front.
  size_t start = 0;
  while (size > 0) {
    const size_t room = roomInGathering();
    const size_t piece = std::min(size, room);
    mPendingBytes += piece;
    mDataBytes += piece;
    size -= piece;
    if (piece == room) {
      const size_t gathered = mPendingBytes;
      // Gone either way, as in writePending.
      mPendingBytes = 0;
      if (!writeAll(mFd, base + start, gathered, error)) return false;
      start += gathered;
    }
  }
  if (start > 0 && mPendingBytes > 0) std::memmove(base, base + start, mPendingBytes);
  return refreshWhenDue(error);
}

bool WavFileWriter::writePending(int& error) {
  if (mPendingBytes == 0) return true;
  const size_t size = mPendingBytes;
  // Gone either way: after a failed write the writer is of no further use.
  mPendingBytes = 0;
  return writeAll(mFd, mPending.get(), size, error);
}

bool WavFileWriter::flush(int& error) {
  if (!writePending(error)) return false;
  return mSizedBytes == mDataBytes || updateSizes(error);
}

bool WavFileWriter::refreshWhenDue(int& error) {
  if (mClock.monotonicNanos() - mSizedAtNanos < mRefreshNanos) return true;
  return flush(error);
}

bool WavFileWriter::updateSizes(int& error) {
  // Sizes beyond what the 32-bit fields hold are written as their largest value.
  const uint64_t riffSize = mDataSizeOffset + 4 - 8 + mDataBytes;
  const auto clamp = [](uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
  };
  if (!writeAt(mFd, clamp(riffSize), 4, error) ||
      !writeAt(mFd, clamp(mDataBytes), static_cast<off_t>(mDataSizeOffset), error)) {
    return false;
  }
  mSizedBytes = mDataBytes;
  mSizedAtNanos = mClock.monotonicNanos();
  return true;
}

}  // namespace plenkor
