#include "network/TimeFunctions.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <locale>
#include <sstream>

namespace plenkor {

namespace {

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

int64_t millisSinceEpoch(const boost::posix_time::ptime& time) {
  return (time - kEpoch).total_microseconds() / 1000;
}

int64_t parseHttpDateText(const std::string& text) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_input_facet;
  // The locale owns the facet from here on.
  auto* facet = new time_input_facet("%a, %d %b %Y %H %M %S %z");
  std::istringstream stream(text);
  stream.imbue(std::locale(std::locale::classic(), facet));
  ptime time(boost::posix_time::not_a_date_time);
  try {
    stream >> time;
  } catch (const std::exception&) {
    // A month name the facet does not know or a day out of range.
    time = ptime(boost::posix_time::not_a_date_time);
  }
  if (time.is_special()) return -1;
  return millisSinceEpoch(time);
}

}  // namespace

int64_t parseHttpDate(const std::string& text) { return parseHttpDateText(text); }

}  // namespace plenkor
