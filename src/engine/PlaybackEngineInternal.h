// What the play engine's source files and its job classes share and nothing
// else includes: small helpers.
#pragma once

#include "core/Error.h"
#include "core/MonotonicClock.h"

#include <plenkor/EngineError.h>

namespace plenkor {

namespace engine_internal {

inline MonotonicClock::Clock::time_point steadyNow() { return MonotonicClock::Clock::now(); }

inline EngineError engineError(Error::Code code) { return EngineError::fromError(Error(code)); }

}  // namespace engine_internal

}  // namespace plenkor
