// Field-by-field comparison of two parsed manifest trees.
#pragma once

#include <plenkor/DashMpd.h>

#include <string>

namespace plenkor::testing {

// Empty when the trees hold equal values; otherwise names the first field
// that differs (a path such as "periods[0].adaptationSets[1].lang").
std::string firstDifference(const DashMpd* a, const DashMpd* b);

}  // namespace plenkor::testing
