// The metrics record of one track's initial playback delay.
#pragma once

#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "PlenkorZarnelIPDEvent": "flexStr1" the text (the stream type), "flexNum1"
// the value (the delay in milliseconds).
class ZarnelIPDEvent : public FlexEvent {
 public:
  ZarnelIPDEvent(int64_t value, const std::string& text);
};

}  // namespace plenkor
