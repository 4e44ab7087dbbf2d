// The fragments one track's prebuffer controller holds ahead of playback, in
// load order, with the end time of the last one appended. Every change of its
// contents is announced as "FragmentBuffer.SizeChanged". Main thread only.
#pragma once

#include "core/TrackURI.h"
#include "decode/Fragment.h"

#include <cstdint>
#include <deque>

namespace plenkor {

class FragmentBuffer {
 public:
  explicit FragmentBuffer(const TrackURI& trackUri);

  bool isEmpty() const { return mFragments.empty(); }
  uint32_t size() const { return static_cast<uint32_t>(mFragments.size()); }
  // Empty pointers when the buffer is empty.
  Fragment::Ptr front() const;
  Fragment::Ptr back() const;
  bool contains(int32_t index) const;
  // The buffered fragment with that index, left in place; empty when none is.
  Fragment::Ptr find(int32_t index) const;

  void pushBack(const Fragment::Ptr& fragment);
  // Leaves the buffered end where it is.
  Fragment::Ptr popFront();
  // Pops from the front up to and including the fragment with that index (or
  // all, when none has it) and returns the last one popped; `removedMs` is
  // the duration popped.
  Fragment::Ptr popThrough(int32_t index, int64_t& removedMs);
  Fragment::Ptr popBack();
  // Puts `fragment` in the place of the last one (the buffer is not empty).
  void replaceBack(const Fragment::Ptr& fragment);
  void clear();

  int64_t getBufferedDurationMs() const;
  int64_t getBufferedEndMs() const { return mBufferedEndMs; }

 private:
  void notifySizeChanged() const;

  TrackURI mTrackUri;
  std::deque<Fragment::Ptr> mFragments;
  int64_t mBufferedEndMs = 0;
};

}  // namespace plenkor
