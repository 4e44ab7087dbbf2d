/*
 * Fills the two text fields of a stall metric from scheme and cause.
 */
#include "audio/DriverStallEvent.h"

namespace plenkor {

DriverStallEvent::DriverStallEvent(const std::string& scheme, bool network)
    : FlexEvent("PlenkorDriverStall") {
  setFlexStr1(scheme.empty() ? "unknown" : scheme);
  setFlexStr2(network ? "NETWORK" : "CPU");
}

}  // namespace plenkor
