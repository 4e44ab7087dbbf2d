// Values the download units fix once, when the library is loaded, and only
// read afterwards.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>

namespace plenkor {

// 1970-01-01 00:00:00, the origin of wall-clock milliseconds.
extern const boost::posix_time::ptime UnixEpoch;

// Subscription tier names reported by download metrics, in order of precedence.
constexpr char kSubscriptionTierVorantineHd[] = "VORANTINE_HD";
constexpr char kSubscriptionTierVorantine[] = "VORANTINE";
constexpr char kSubscriptionTierTavor[] = "TAVOR";
constexpr char kSubscriptionTierNone[] = "NONE";

// Response headers the progressive download handler looks up.
constexpr char kContentLengthHeader[] = "Content-Length";
constexpr char kContentRangeHeader[] = "Content-Range";

// Key words of the download store manager's key pages.
constexpr char kCompletedKeyWord[] = "completed";
constexpr char kKeySeparator[] = ".";
constexpr char kSubstituteKeyWord[] = "substitute";

}  // namespace plenkor
