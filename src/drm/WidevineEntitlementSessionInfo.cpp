/*
 * Resets licence records and judges their expiry against a given clock.
 */
#include "drm/WidevineEntitlementSessionInfo.h"

#include "core/UtcTime.h"
#include "drm/WidevineEntitlementSession.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <utility>

namespace plenkor {

WidevineEntitlementSessionInfo::WidevineEntitlementSessionInfo() = default;

WidevineEntitlementSessionInfo::WidevineEntitlementSessionInfo(
    const PSSH& pssh, std::shared_ptr<WidevineEntitlementSession> session)
    : pssh(pssh), session(std::move(session)) {}

void WidevineEntitlementSessionInfo::clear() {
  session.reset();
  cdmSessionId.clear();
  // A default ptime is not-a-date-time, so isExpired answers false for a cleared record.
  expiration = boost::posix_time::ptime();
}

bool WidevineEntitlementSessionInfo::isExpired(const Clock& clock) const {
  if (expiration.is_not_a_date_time()) return false;
  // With an expiry of 12:00:05, a clock at 12:00:05.9 is cut to 12:00:05 and gives false; 12:00:06
  // gives true.
  return expiration < currentUtcTime(clock);
}

boost::posix_time::ptime WidevineEntitlementSessionInfo::currentUtcTime(const Clock& clock) {
  return utcTimeInSeconds(clock);
}

}  // namespace plenkor
