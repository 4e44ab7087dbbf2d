// Request and response headers.
#pragma once

#include <map>
#include <string>

namespace plenkor {
namespace Http {

// Orders header names without regard to case: each character is compared
// after upper-casing with the global locale, and a proper prefix sorts first.
struct CaseInsensitiveLess {
  bool operator()(const std::string& left, const std::string& right) const;
};

// Names equal ignoring case count as one name; the values under one name keep
// the order in which they were added (multimap insertion appends to the end of
// an equal range).
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

}  // namespace Http
}  // namespace plenkor
