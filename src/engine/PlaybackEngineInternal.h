// What the source files of PlaybackEngine share and nothing else includes:
// the engine's liveness token and small helpers.
#pragma once

#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "engine/PlaybackEngine.h"

#include <plenkor/EngineError.h>

#include <shared_mutex>

namespace plenkor {

struct PlaybackEngine::Liveness {
  // Shared while a handler or task uses the engine, exclusive while the
  // destructor ends it; never held while the host is called.
  std::shared_mutex mutex;
  PlaybackEngine* engine;
};

namespace engine_internal {

inline PlaybackEngine::SteadyTime steadyNow() { return MonotonicClock::Clock::now(); }

inline EngineError engineError(Error::Code code) { return EngineError::fromError(Error(code)); }

}  // namespace engine_internal

}  // namespace plenkor
