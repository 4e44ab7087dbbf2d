/*
 * Supplies the ordering that HeaderMap looks names up by, so "content-type" and "Content-Type"
 * fall into one equal range.
 */
#include "network/HeaderMap.h"

#include <boost/algorithm/string/compare.hpp>
#include <boost/algorithm/string/predicate.hpp>

namespace plenkor {
namespace Http {

bool CaseInsensitiveLess::operator()(const std::string& left, const std::string& right) const {
  return boost::algorithm::ilexicographical_compare(left, right);
}

}  // namespace Http
}  // namespace plenkor
