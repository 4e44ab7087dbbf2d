// What the sources of the metrics aggregator and its parts share: the text of
// their thread rule and the time arithmetic of their measures. Only those
// files include it.
#pragma once

#include "core/MonotonicClock.h"

#include <chrono>
#include <cstdint>

namespace plenkor {
namespace metrics_aggregator {

inline constexpr char kThreadMessage[] =
    "Updates to MetricsAggregator data members must occur on the application callback thread";

// Whole milliseconds, truncated toward zero.
inline int64_t millisBetween(MonotonicClock::Clock::time_point earlier,
                             MonotonicClock::Clock::time_point later) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(later - earlier).count();
}

}  // namespace metrics_aggregator
}  // namespace plenkor
