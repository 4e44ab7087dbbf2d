/*
 * Keeps both raw ends rather than their difference, each converted to double for its slot.
 */
#include "metrics/NegativeIPDEvent.h"

namespace plenkor {

NegativeIPDEvent::NegativeIPDEvent(int64_t startMs, int64_t endMs, const std::string& step)
    : FlexEvent("PlenkorNegativeIPDEvent") {
  setFlexStr1(step);
  setFlexNum1(static_cast<double>(startMs));
  setFlexNum2(static_cast<double>(endMs));
}

}  // namespace plenkor
