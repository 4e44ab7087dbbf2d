// The generic metrics event with four text and four number slots.
#pragma once

#include "metrics/MetricsEvent.h"

#include <string>

namespace plenkor {

// Its action name is always "flexEvent"; the kind of event is its flex event
// name, carried both here and in the attribute "flexEventName".
class FlexEvent : public MetricsEvent {
 public:
  explicit FlexEvent(const std::string& flexEventName);

  std::string getName() const override;

  void setFlexStr1(const std::string& value);
  void setFlexStr2(const std::string& value);
  void setFlexStr3(const std::string& value);
  void setFlexStr4(const std::string& value);
  // Integer measurements are passed as doubles too; the text has up to 17
  // significant digits, so 42.0 becomes "42".
  void setFlexNum1(double value);
  void setFlexNum2(double value);
  void setFlexNum3(double value);
  void setFlexNum4(double value);

  // The "%.17g" text of a number ("nan", "-inf" and the like for the others).
  static std::string numberText(double value);

 private:
  std::string mFlexEventName;
};

}  // namespace plenkor
