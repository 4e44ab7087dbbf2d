// A prebuffer controller's rebuffer: the goal set when the reader found the
// buffer empty, and whether it is met. It is met once the buffer holds the goal
// (or what the loader fetches at most), and earlier, from a few seconds on,
// once the fragments arriving keep ahead of playback; their arrival is timed
// on an injected monotonic clock. The pace is that of the latest arrivals: a
// fragment that arrived just before the network went quiet must not make
// those after the silence look slow. Main thread only, as its controller.
#pragma once

#include "core/Clock.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace plenkor {

class RebufferGoal {
 public:
  // Arrivals are timed on the clock's monotonic time (the machine's until
  // set); it must outlive this.
  void setClock(const Clock& clock) { mClock = &clock; }
  // Now on the arrival clock, in ms.
  int64_t nowMs() const;

  // Starts a rebuffer towards `goalMs`; arrivals are timed afresh.
  void begin(int64_t goalMs);
  void end();
  // The goal while a rebuffer runs.
  const std::optional<int64_t>& target() const { return mTargetMs; }

  // A fragment of `durationMs` has been buffered; counted only while a
  // rebuffer runs.
  void noteArrived(int64_t durationMs);
  // The buffer holds the goal, or `loadTargetMs` when that is less.
  bool isReached(int64_t bufferedMs, int64_t loadTargetMs) const;
  // Playback may resume before the goal: the buffer holds a few seconds and
  // arrival keeps ahead of playback.
  bool canResumeEarly(int64_t bufferedMs) const;

 private:
  // True once fragments arrive faster than they play: measured from the
  // first one buffered since the rebuffer began, or from any later one with
  // at least two after it.
  bool isArrivalAheadOfPlayback() const;

  struct Arrival {
    int64_t atMs;
    int64_t durationMs;
  };

  const Clock* mClock = &systemClock();
  std::optional<int64_t> mTargetMs;
  // The fragments buffered since the rebuffer began, oldest first.
  std::vector<Arrival> mArrivals;
};

}  // namespace plenkor
