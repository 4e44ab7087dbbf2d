// Writes a canonical RIFF/WAVE file: integer PCM or IEEE float, with the
// extensible header when there are more than two channels or the valid bits
// are fewer than the container holds. The header's sizes are brought up to
// date after every append, so the file is complete whenever it is read.
#pragma once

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

  // Creates (or truncates) the file and writes the header. Empty, with the
  // errno value in error, when the file cannot be written or the format is
  // not one a WAV file holds.
  static std::unique_ptr<WavFileWriter> create(const std::string& path, const Format& format,
                                               int& error);
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // Appends sample bytes (whole frames) and updates the header. False, with
  // the errno value in error, when the write fails.
  bool append(const void* bytes, size_t size, int& error);
  // Appends `frames` frames of silence.
  bool appendSilence(uint32_t frames, int& error);

  const Format& format() const { return mFormat; }
  const std::string& path() const { return mPath; }
  uint64_t dataBytes() const { return mDataBytes; }
  uint32_t bytesPerFrame() const;

 private:
  WavFileWriter(int fd, std::string path, const Format& format, uint32_t dataSizeOffset);
  bool updateSizes(int& error);

  int mFd;
  std::string mPath;
  Format mFormat;
  uint32_t mDataSizeOffset;
  uint64_t mDataBytes = 0;
};

}  // namespace plenkor
