/*
 * Builds the epoch during static initialisation, so other files' static initialisers should not
 * rely on it.
 */
#include "storage/LoadTimeValues.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

namespace plenkor {

const boost::posix_time::ptime UnixEpoch(boost::gregorian::date(1970, 1, 1));

}  // namespace plenkor
