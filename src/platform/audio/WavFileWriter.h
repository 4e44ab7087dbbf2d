// Writes a canonical RIFF/WAVE file: integer PCM or IEEE float, with the
// extensible header when there are more than two channels or the valid bits
// are fewer than the container holds. The header's sizes are brought up to
// date at most once per refresh interval while samples are appended, on
// flush and when the writer closes: a process that is killed leaves a valid
// file whose sizes lag its samples by at most one interval. Samples are
// gathered into large writes that start on the file's page boundaries: a
// device hands over a few milliseconds at a time, and the kernel's work for
// each write call and each partly written page outweighs the extra copy.
// What is gathered reaches the file with every refresh of the sizes, so the
// file itself lags by no more than its sizes do. A caller that makes the
// samples itself can reserve room at the end of the gathering, write them
// there and commit them, which spares it the copy that append makes.
#pragma once

#include "core/Clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class WavFileWriter {
 public:
  struct Format {
    bool isFloat = false;
    uint32_t sampleRate = 0;
    uint16_t channelCount = 0;
    uint16_t bitsPerSample = 0;  // container size
    uint16_t validBitsPerSample = 0;
    uint32_t channelMask = 0;
  };

  static constexpr int64_t kDefaultRefreshNanos = 500'000'000;
  // Creates (or truncates) the file and writes the header. Empty, with the
  // errno value in error, when the file cannot be written or the format is
  // not one a WAV file holds. The clock's monotonic time paces the refreshes
  // of the header's sizes; it must outlive the writer.
  static std::unique_ptr<WavFileWriter> create(const std::string& path, const Format& format,
                                               int& error, const Clock& clock = systemClock(),
                                               int64_t refreshNanos = kDefaultRefreshNanos);
  // Brings the header's sizes up to date and closes the file.
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // Appends sample bytes (whole frames); the header follows when the refresh
  // interval has passed. False, with the errno value in error, when a write
  // fails.
  bool append(const void* bytes, size_t size, int& error);
  // Appends `frames` frames of silence.
  bool appendSilence(uint32_t frames, int& error);
  // Brings the header's sizes up to date now (when they lag).
  bool flush(int& error);

  // Room for `size` sample bytes at the end of what is gathered, to be
  // written in place and then committed. One reservation at a time: a flush
  // meanwhile leaves it where it is, while reserving again, append and
  // appendSilence drop it.
  uint8_t* reserve(size_t size);
  // Closes the reservation: its first `size` bytes (whole frames, at most
  // what was reserved) are appended as they were written there, or as
  // silence. Zero bytes close it with nothing appended. False, with the errno
  // value in error, when a write fails (EINVAL: nothing was reserved).
  bool commit(size_t size, bool silent, int& error);

  const Format& format() const { return mFormat; }
  const std::string& path() const { return mPath; }
  uint32_t bytesPerFrame() const;

 private:
  WavFileWriter(int fd, std::string path, const Format& format, uint32_t dataSizeOffset,
                const Clock& clock, int64_t refreshNanos);
  bool updateSizes(int& error);
  bool refreshWhenDue(int& error);
  // Writes out what is gathered.
  bool writePending(int& error);
  // Bytes the current gathering takes before it is written out.
  size_t roomInGathering() const;
  // The byte that fills silence in this format.
  uint8_t silenceByte() const;

  // What a gathering holds at most before it is written out.
  static constexpr size_t kPendingCapacity = 256 * 1024;

  int mFd;
  std::string mPath;
  Format mFormat;
  uint32_t mDataSizeOffset;
  const Clock& mClock;
  int64_t mRefreshNanos;
  // Sample bytes appended, those gathered and not yet written included.
  uint64_t mDataBytes = 0;
  // Holds the gathering, and a reservation after it; it grows only for a
  // reservation larger than it.
  std::unique_ptr<uint8_t[]> mPending;
  size_t mPendingCapacity = kPendingCapacity;
  size_t mPendingBytes = 0;
  // Where the open reservation starts in mPending and how long it is; a
  // flush meanwhile may have moved the gathering's end away from it.
  size_t mReservedAt = 0;
  size_t mReservedBytes = 0;
  bool mReserved = false;
  // What the header says, and when it last said it.
  uint64_t mSizedBytes = 0;
  int64_t mSizedAtNanos = 0;
};

}  // namespace plenkor
