#include "drm/WidevineClock.h"

#include "core/Clock.h"

namespace plenkor {

int64_t WidevineClock::now() { return mSource ? mSource() : systemClock().wallMillis(); }

}  // namespace plenkor
