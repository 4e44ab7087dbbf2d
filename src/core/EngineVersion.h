// The engine's own version, as reported to the service and in metrics.
#pragma once

namespace plenkor {

inline constexpr char kEngineVersion[] = "3.2.1.136";

}  // namespace plenkor
