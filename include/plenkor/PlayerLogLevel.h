// Severity of the engine's log records as the host sees them.
#pragma once

#include <cstdint>

namespace plenkor {

// Trace to Fatal carry the engine's severities of the same number; Configured
// asks the engine to follow the severities of its settings file.
enum class PlayerLogLevel : std::int32_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warning = 3,
  Error = 4,
  Fatal = 5,
  Configured = 6,
};

}  // namespace plenkor
