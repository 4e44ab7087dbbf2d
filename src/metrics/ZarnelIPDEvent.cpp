/*
 * Stores the text unchanged and the value as a double.
 */
#include "metrics/ZarnelIPDEvent.h"

namespace plenkor {

ZarnelIPDEvent::ZarnelIPDEvent(int64_t value, const std::string& text)
    : FlexEvent("PlenkorZarnelIPDEvent") {
  setFlexStr1(text);
  setFlexNum1(static_cast<double>(value));
}

}  // namespace plenkor
