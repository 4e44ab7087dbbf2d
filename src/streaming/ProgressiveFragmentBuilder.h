// The fragment builder opened over a progressive download: adds the file's
// duration and a time seek to the base builder.
#pragma once

#include "decode/FragmentBuilder.h"

#include <cstdint>

struct AVPacket;

namespace plenkor {

class ProgressiveFragmentBuilder : public FragmentBuilder {
 public:
  ProgressiveFragmentBuilder() = default;
  ~ProgressiveFragmentBuilder() override = default;

  // The format context's duration in ms (truncated); 0 when not open.
  int64_t getDurationMs() const;
  // The most bytes one audio packet of the open file can take: an
  // uncompressed codec frame of 32-bit samples, at the least its block size.
  int64_t getPacketSizeBound() const;
  // Where the audio stream ends, in its time base: its start plus its
  // duration (else the container's, rescaled); 0 when neither is known.
  int64_t getStreamEndTicks() const;
  // Whether a packet just read holds all its bytes when the input ended at
  // `arrivedEnd`: one that stops short of it does; one that reaches it does
  // only when the container's index gives it that very position and size.
  bool isWholePacket(const AVPacket& packet, int64_t arrivedEnd) const;
  // Where the audio stream's last packet ends in the input, when the
  // container's index lists every packet of the stream (as an MP4 sample
  // table does); 0 when it does not, as for an index built while reading.
  int64_t getIndexedMediaEnd() const;
  // Moves the demuxer to the last key point at or before the timestamp (in
  // the audio stream's time base), then flushes decoder, I/O and demuxer.
  // A failed seek is only logged.
  void seek(int64_t timestamp);
  // The most bytes FFmpeg reads to recognise the file and learn its streams
  // (0: FFmpeg's own limit). Taken by the next open.
  void setProbeSize(int64_t bytes) { mProbeSize = bytes; }

 protected:
  void addOpenOptions(AVDictionary** options) const override;

 private:
  int64_t mProbeSize = 0;
};

}  // namespace plenkor
