/*
 * Answers the module's time queries by passing them to the engine clock.
 */
#include "drm/WidevineClock.h"

namespace plenkor {

int64_t WidevineClock::now() { return mClock.wallMillis(); }

}  // namespace plenkor
