// The three slots in which the failure events carry an Error.
#pragma once

#include "core/Error.h"
#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

// "flexStr1" the caller's text, "flexStr2" the error's code name, "flexStr3"
// its scope name.
inline void setErrorSlots(FlexEvent& event, const std::string& text, const Error& error) {
  event.setFlexStr1(text);
  event.setFlexStr2(error.getCodeName());
  event.setFlexStr3(error.getScopeName());
}

}  // namespace plenkor
