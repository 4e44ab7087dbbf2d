/*
 * Keeps fragments in a deque, filled at the back and consumed from the front, beside the end time
 * of the last one appended. Mutators change the deque first, then the end time where the back is
 * affected, and publish last, so that the event carries the new value. Null entries are tolerated:
 * searches and sums pass over them, and an end time taken from one is 0.
 */
#include "streaming/FragmentBuffer.h"

#include "streaming/FragmentBufferSizeChangedEvent.h"

#include <algorithm>

namespace plenkor {

FragmentBuffer::FragmentBuffer(const TrackURI& trackUri) : mTrackUri(trackUri) {}

Fragment::Ptr FragmentBuffer::front() const {
  return mFragments.empty() ? nullptr : mFragments.front();
}

Fragment::Ptr FragmentBuffer::back() const {
  return mFragments.empty() ? nullptr : mFragments.back();
}

bool FragmentBuffer::contains(int32_t index) const { return find(index) != nullptr; }

Fragment::Ptr FragmentBuffer::find(int32_t index) const {
  const auto found = std::find_if(
      mFragments.begin(), mFragments.end(),
      [index](const Fragment::Ptr& fragment) { return fragment && fragment->getIndex() == index; });
  return found == mFragments.end() ? nullptr : *found;
}

void FragmentBuffer::pushBack(const Fragment::Ptr& fragment) {
  mFragments.push_back(fragment);
  mBufferedEndMs = fragment ? fragment->getEndTimeMs() : 0;
  notifySizeChanged();
}

Fragment::Ptr FragmentBuffer::popFront() {
  if (mFragments.empty()) return nullptr;
  Fragment::Ptr fragment = std::move(mFragments.front());
  mFragments.pop_front();
  notifySizeChanged();
  return fragment;
}

Fragment::Ptr FragmentBuffer::popThrough(int32_t index, int64_t& removedMs) {
  removedMs = 0;
  Fragment::Ptr popped;
  // Each popFront publishes, so removing three fragments announces three changes. With 4, 5 and 6
  // held and 9 asked for, the buffer is emptied, 6 is returned and `removedMs` is the sum of all
  // three.
  while (!isEmpty()) {
    popped = popFront();
    if (popped) removedMs += popped->getDurationMs();
    if (popped && popped->getIndex() == index) break;
  }
  return popped;
}

Fragment::Ptr FragmentBuffer::popBack() {
  if (mFragments.empty()) return nullptr;
  Fragment::Ptr fragment = std::move(mFragments.back());
  mFragments.pop_back();
  // The end moves back to the new last fragment: with ends at 4000 and 8000, popping the second
  // leaves 4000.
  mBufferedEndMs =
      (mFragments.empty() || !mFragments.back()) ? 0 : mFragments.back()->getEndTimeMs();
  notifySizeChanged();
  return fragment;
}

void FragmentBuffer::replaceBack(const Fragment::Ptr& fragment) {
  if (mFragments.empty()) {
    pushBack(fragment);
    return;
  }
  mFragments.back() = fragment;
  mBufferedEndMs = fragment ? fragment->getEndTimeMs() : 0;
  notifySizeChanged();
}

void FragmentBuffer::clear() {
  mFragments.clear();
  mBufferedEndMs = 0;
  notifySizeChanged();
}

int64_t FragmentBuffer::getBufferedDurationMs() const {
  int64_t total = 0;
  for (const Fragment::Ptr& fragment : mFragments) {
    if (fragment) total += fragment->getDurationMs();
  }
  return total;
}

void FragmentBuffer::notifySizeChanged() const {
  FragmentBufferSizeChangedEvent::publish(mTrackUri.getSequenceId(), mBufferedEndMs);
}

}  // namespace plenkor
