/*
 * Implements the generic event whose slots are plain attributes: each setter writes its value
 * under a fixed key, and a slot that is not set adds no attribute.
 */
#include "metrics/FlexEvent.h"

#include <cstdio>

namespace plenkor {

FlexEvent::FlexEvent(const std::string& flexEventName)
    : MetricsEvent("flexEvent"), mFlexEventName(flexEventName) {
  addAttribute("flexEventName", flexEventName);
}

// Gives the specific name, not the "flexEvent" action name that all these events share.
std::string FlexEvent::getName() const { return mFlexEventName; }

void FlexEvent::setFlexStr1(const std::string& value) { addAttribute("flexStr1", value); }
void FlexEvent::setFlexStr2(const std::string& value) { addAttribute("flexStr2", value); }
void FlexEvent::setFlexStr3(const std::string& value) { addAttribute("flexStr3", value); }
void FlexEvent::setFlexStr4(const std::string& value) { addAttribute("flexStr4", value); }

void FlexEvent::setFlexNum1(double value) { addAttribute("flexNum1", numberText(value)); }
void FlexEvent::setFlexNum2(double value) { addAttribute("flexNum2", numberText(value)); }
void FlexEvent::setFlexNum3(double value) { addAttribute("flexNum3", numberText(value)); }
void FlexEvent::setFlexNum4(double value) { addAttribute("flexNum4", numberText(value)); }

std::string FlexEvent::numberText(double value) {
  char text[64];
  // 17 significant digits let a double be read back exactly, at the price of texts such as
  // "0.10000000000000001" for 0.1. The longest results, about 24 characters, fit the buffer.
  std::snprintf(text, sizeof(text), "%.*g", 17, value);
  return text;
}

}  // namespace plenkor
