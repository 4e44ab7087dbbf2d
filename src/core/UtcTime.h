// The wall clock's reading as a calendar time.
#pragma once

#include "core/Clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace plenkor {

// UTC to the microsecond.
inline boost::posix_time::ptime utcTime(const Clock& clock) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return kEpoch + boost::posix_time::microseconds(clock.wallMicros());
}

// UTC to the whole second, the fraction dropped.
inline boost::posix_time::ptime utcTimeInSeconds(const Clock& clock) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return kEpoch + boost::posix_time::seconds(clock.wallSeconds());
}

}  // namespace plenkor
