// The adaptive-bitrate summary of a track that stopped being current.
#pragma once

#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "PlenkorABREnded": "flexStr1" the text (the track's URI scheme), "flexNum1"
// the accumulated play time, "flexNum2" to "flexNum4" the track's three
// counters in the order given.
class ABREndedEvent : public FlexEvent {
 public:
  ABREndedEvent(const std::string& text, int64_t playTime, uint16_t first, uint16_t second,
                uint16_t third);
};

}  // namespace plenkor
