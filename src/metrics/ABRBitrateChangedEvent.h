// The metrics record of a bitrate span that ended.
#pragma once

#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "PlenkorABRBitrateChanged": "flexStr1" the text (the track's URI scheme),
// "flexNum1" the play time at the bitrate being left, "flexNum2" that bitrate.
class ABRBitrateChangedEvent : public FlexEvent {
 public:
  ABRBitrateChangedEvent(const std::string& text, int64_t playTime, int32_t bitrate);
};

}  // namespace plenkor
