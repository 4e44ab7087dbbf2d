#include "storage/LoadTimeValues.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

namespace plenkor {

namespace {

constexpr int32_t kDefaultDownloadFragmentMaxSize = 2097152;  // 2 MiB

}  // namespace

const boost::posix_time::ptime UnixEpoch(boost::gregorian::date(1970, 1, 1));

const int32_t downloadFragmentMaxSize = kDefaultDownloadFragmentMaxSize;

}  // namespace plenkor
