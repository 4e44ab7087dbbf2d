// The metrics record of how many substitute identifiers the eligibility
// service returned.
#pragma once

#include "metrics/FlexEvent.h"

#include <cstdint>

namespace plenkor {

// "PlenkorSubstituteZelnCountEvent": "flexStr1" the engine's version,
// "flexNum1" the count. Logs one info line with both.
class SubstituteZelnCountEvent : public FlexEvent {
 public:
  explicit SubstituteZelnCountEvent(int64_t count);
};

}  // namespace plenkor
