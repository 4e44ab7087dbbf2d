/*
 * Fills a FlexEvent from the constructor's arguments; the play time becomes a double, exact up to
 * 2^53.
 */
#include "metrics/ABRBitrateChangedEvent.h"

namespace plenkor {

ABRBitrateChangedEvent::ABRBitrateChangedEvent(const std::string& text, int64_t playTime,
                                               int32_t bitrate)
    : FlexEvent("PlenkorABRBitrateChanged") {
  setFlexStr1(text);
  setFlexNum1(static_cast<double>(playTime));
  setFlexNum2(bitrate);
}

}  // namespace plenkor
