/*
 * Logs the count and engine version, then stores the same two values in the flex slots, so log
 * line and record agree.
 */
#include "metrics/SubstituteZelnCountEvent.h"

#include "core/Log.h"

namespace plenkor {

SubstituteZelnCountEvent::SubstituteZelnCountEvent(int64_t count)
    : FlexEvent("PlenkorSubstituteZelnCountEvent") {
  ENGINE_LOG(info) << "PlenkorSubstituteZelnCountEvent: "
                   << " number of substitue zelns: " << count
                   << ", zarnel library version: " << kApplicationVersion;
  setFlexStr1(kApplicationVersion);
  setFlexNum1(static_cast<double>(count));
}

}  // namespace plenkor
