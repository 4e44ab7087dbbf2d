/*
 * Keeps bytes in a ring and reads the newest back in time order; mEnd is where the next byte goes
 * and, once the ring is full, also where the oldest one lies.
 */
#include "platform/audio/AlsaWrittenHistory.h"

#include <algorithm>

namespace plenkor {

void AlsaWrittenHistory::reset(size_t capacityFrames, size_t bytesPerFrame) {
  mRing.assign(capacityFrames * bytesPerFrame, 0);
  mBytesPerFrame = bytesPerFrame;
  mEnd = 0;
  mFrames = 0;
}

void AlsaWrittenHistory::remember(const uint8_t* data, size_t frames) {
  // An empty ring is also the state before the first reset, when mBytesPerFrame is 0 and the
  // division below would be by zero.
  if (mRing.empty() || frames == 0) return;
  const size_t capacityFrames = mRing.size() / mBytesPerFrame;
  if (frames > capacityFrames) {
    data += (frames - capacityFrames) * mBytesPerFrame;
    frames = capacityFrames;
  }
  size_t bytes = frames * mBytesPerFrame;
  while (bytes > 0) {
    const size_t run = std::min(bytes, mRing.size() - mEnd);
    std::copy(data, data + run, mRing.begin() + static_cast<std::ptrdiff_t>(mEnd));
    data += run;
    bytes -= run;
    mEnd = (mEnd + run) % mRing.size();
  }
  mFrames = std::min(capacityFrames, mFrames + frames);
}

std::vector<uint8_t> AlsaWrittenHistory::newest(size_t frames) const {
  frames = std::min(frames, mFrames);
  std::vector<uint8_t> newest(frames * mBytesPerFrame);
  if (newest.empty()) return newest;
  // Counts back from mEnd; the ring size is added first because the subtraction is unsigned. With
  // an 80-byte ring, mEnd at 16 and 32 bytes wanted, start is 64: 16 bytes come from the tail,
  // then 16 from the front.
  const size_t start = (mEnd + mRing.size() - newest.size()) % mRing.size();
  const size_t firstRun = std::min(newest.size(), mRing.size() - start);
  std::copy(mRing.begin() + static_cast<std::ptrdiff_t>(start),
            mRing.begin() + static_cast<std::ptrdiff_t>(start + firstRun), newest.begin());
  std::copy(mRing.begin(), mRing.begin() + static_cast<std::ptrdiff_t>(newest.size() - firstRun),
            newest.begin() + static_cast<std::ptrdiff_t>(firstRun));
  return newest;
}

}  // namespace plenkor
