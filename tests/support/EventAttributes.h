// Reading a metrics event's attributes in the metrics tests.
#pragma once

#include "metrics/MetricsEvent.h"

#include <map>
#include <string>

namespace plenkor {
namespace test {

constexpr char kAbsent[] = "<absent>";

inline std::string attribute(const MetricsEvent& event, const std::string& key) {
  const auto found = event.getAttributes().find(key);
  return found == event.getAttributes().end() ? kAbsent : found->second;
}

}  // namespace test
}  // namespace plenkor
