// The metrics event of a stall: the render side ran out of frames.
#pragma once

#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

// "PlenkorDriverStall" with the current track's URI scheme ("unknown" when
// none is given) and whether the stall is put down to the network ("NETWORK")
// or not ("CPU").
class DriverStallEvent : public FlexEvent {
 public:
  DriverStallEvent(const std::string& scheme, bool network);
};

}  // namespace plenkor
