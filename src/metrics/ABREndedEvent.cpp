/*
 * Fills a FlexEvent with the play time, as a double, and three counters, each limited to 65535 by
 * its type.
 */
#include "metrics/ABREndedEvent.h"

namespace plenkor {

ABREndedEvent::ABREndedEvent(const std::string& text, int64_t playTime, uint16_t first,
                             uint16_t second, uint16_t third)
    : FlexEvent("PlenkorABREnded") {
  setFlexStr1(text);
  setFlexNum1(static_cast<double>(playTime));
  setFlexNum2(first);
  setFlexNum3(second);
  setFlexNum4(third);
}

}  // namespace plenkor
