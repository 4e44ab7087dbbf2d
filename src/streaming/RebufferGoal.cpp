#include "streaming/RebufferGoal.h"

#include <algorithm>
#include <chrono>

namespace plenkor {

namespace {

// A rebuffer ends this early (never later than its target) once the
// fragments arriving keep ahead of playback; the rest of the target is
// fetched while playing.
constexpr int64_t kRebufferResumeMs = 4000;

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void RebufferGoal::setClock(SteadyMsClock clock) { mSteadyMs = std::move(clock); }

int64_t RebufferGoal::nowMs() const { return mSteadyMs ? mSteadyMs() : steadyNowMs(); }

void RebufferGoal::begin(int64_t goalMs) {
  mTargetMs = goalMs;
  mFirstArrivalMs.reset();
  mArrivedMs = 0;
}

void RebufferGoal::end() { mTargetMs.reset(); }

void RebufferGoal::noteArrived(int64_t durationMs) {
  if (!mTargetMs) return;
  const int64_t now = nowMs();
  // The first one only starts the measure: when its request went out (during
  // the cut, perhaps) says nothing about the rate now.
  if (!mFirstArrivalMs) {
    mFirstArrivalMs = now;
    return;
  }
  mArrivedMs += std::max<int64_t>(durationMs, 0);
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
  if (!mFirstArrivalMs || mArrivedMs == 0) return false;
  const int64_t elapsed = nowMs() - *mFirstArrivalMs;
  // A tenth to spare, so that a rate just at real time does not resume only
  // to stall again.
  return mArrivedMs * 10 >= elapsed * 11;
}

}  // namespace plenkor
