#include "streaming/RebufferGoal.h"

#include <algorithm>
#include <chrono>

namespace plenkor {

namespace {

// A rebuffer ends this early (never later than its target) once the
// fragments arriving keep ahead of playback; the rest of the target is
// fetched while playing.
constexpr int64_t kRebufferResumeMs = 4000;

// The arrivals a rebuffer keeps: the first, and the latest after it.
constexpr size_t kArrivalsKept = 32;

}  // namespace

int64_t RebufferGoal::nowMs() const { return mClock->monotonicMillis(); }

void RebufferGoal::begin(int64_t goalMs) {
  mTargetMs = goalMs;
  mArrivals.clear();
}

void RebufferGoal::end() { mTargetMs.reset(); }

void RebufferGoal::noteArrived(int64_t durationMs) {
  if (!mTargetMs) return;
  // Only the latest few tell the pace; a long rebuffer keeps no more.
  if (mArrivals.size() >= kArrivalsKept) mArrivals.erase(mArrivals.begin() + 1);
  mArrivals.push_back(Arrival{nowMs(), std::max<int64_t>(durationMs, 0)});
}

bool RebufferGoal::isReached(int64_t bufferedMs, int64_t loadTargetMs) const {
  // What the loader will fetch at most ends the wait as the goal does.
  return mTargetMs && bufferedMs >= std::min(*mTargetMs, loadTargetMs);
}

bool RebufferGoal::canResumeEarly(int64_t bufferedMs) const {
  return mTargetMs && bufferedMs >= std::min(*mTargetMs, kRebufferResumeMs) &&
         isArrivalAheadOfPlayback();
}

bool RebufferGoal::isArrivalAheadOfPlayback() const {
  const int64_t now = nowMs();
  // Each arrival only starts a measure: when its request went out (during
  // the cut, perhaps) says nothing about the rate now. Counted from the
  // first, one arrival after it tells; from a later one, two must, so that
  // one quick fragment among slow ones does not resume only to stall again.
  int64_t arrivedMs = 0;
  for (size_t from = mArrivals.size(); from-- > 0;) {
    const size_t after = mArrivals.size() - 1 - from;
    if (after > 0 && (from == 0 || after >= 2)) {
      // A tenth to spare, so that a rate just at real time does not resume
      // only to stall again.
      if (arrivedMs * 10 >= (now - mArrivals[from].atMs) * 11) return true;
    }
    arrivedMs += mArrivals[from].durationMs;
  }
  return false;
}

}  // namespace plenkor
