/*
 * Times a scope with two readings of the monotonic clock, one at construction and one at
 * destruction, so setting the wall clock does not distort the logged difference.
 */
#include "downloads/ScopedTimer.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <utility>

namespace plenkor {

ScopedTimer::ScopedTimer(std::string label, std::string function)
    : mLabel(std::move(label)), mStart(systemClock().monotonic()), mFunction(std::move(function)) {}

ScopedTimer::~ScopedTimer() {
  // The cast drops fractions: 1.9 ms is logged as 1 ms.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(systemClock().monotonic() - mStart);
  ENGINE_LOG(info) << mLabel << " completed in " << elapsed.count() << " ms";
}

}  // namespace plenkor
