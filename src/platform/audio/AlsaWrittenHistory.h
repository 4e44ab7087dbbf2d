// The last frames a stream wrote to its device, in a ring of fixed size:
// what a stop or a loss leaves unplayed is the newest part of it. The owner
// guards it (the stream's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plenkor {

class AlsaWrittenHistory {
 public:
  // Room for `capacityFrames` frames of `bytesPerFrame` bytes, empty.
  void reset(size_t capacityFrames, size_t bytesPerFrame);
  // Keeps `frames` frames at `data`, the newest last; of more than it holds,
  // the newest.
  void remember(const uint8_t* data, size_t frames);
  // The newest `frames` frames (at most all it holds), oldest first.
  std::vector<uint8_t> newest(size_t frames) const;
  // How many frames it holds.
  size_t frames() const { return mFrames; }
  // Holds nothing from now on.
  void forget() { mFrames = 0; }

 private:
  std::vector<uint8_t> mRing;
  size_t mBytesPerFrame = 0;
  size_t mEnd = 0;  // in bytes
  size_t mFrames = 0;
};

}  // namespace plenkor
