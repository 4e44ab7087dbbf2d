// The fragment builder opened over a progressive download: adds the file's
// duration and a time seek to the base builder.
#pragma once

#include "audio/FragmentBuilder.h"

#include <cstdint>

namespace plenkor {

class ProgressiveFragmentBuilder : public FragmentBuilder {
 public:
  ProgressiveFragmentBuilder() = default;
  ~ProgressiveFragmentBuilder() override = default;

  // The format context's duration in ms (truncated); 0 when not open.
  int64_t getDurationMs() const;
  // Moves the demuxer to the last key point at or before the timestamp (in
  // the audio stream's time base), then flushes decoder, I/O and demuxer.
  // A failed seek is only logged.
  void seek(int64_t timestamp);
};

}  // namespace plenkor
