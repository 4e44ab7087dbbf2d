// The metrics record of an initial-playback-delay measurement whose end lies
// before its start.
#pragma once

#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "PlenkorNegativeIPDEvent": "flexStr1" the measuring step, "flexNum1" the
// start and "flexNum2" the end, both in milliseconds of the steady clock.
class NegativeIPDEvent : public FlexEvent {
 public:
  NegativeIPDEvent(int64_t startMs, int64_t endMs, const std::string& step);
};

}  // namespace plenkor
