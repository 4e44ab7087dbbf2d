#include "drm/WidevineClock.h"

#include "network/TimeFunctions.h"

namespace plenkor {

int64_t WidevineClock::now() { return mSource ? mSource() : currentTimeMillis(); }

}  // namespace plenkor
