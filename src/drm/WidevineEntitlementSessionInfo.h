// The record of one entitlement licence session: the protection header it
// was made for, the module session that holds the licence, the live session
// and the licence's expiry. The session factory keeps one per group kind and
// session type, stores the persistent ones and hands copies to the renewal.
// A plain value: copies share the live session.
#pragma once

#include "formats/PSSH.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class WidevineEntitlementSession;

class WidevineEntitlementSessionInfo {
 public:
  // The current UTC time. An empty clock reads the system's.
  using Clock = std::function<boost::posix_time::ptime()>;

  // An empty header, no module session id, no session, no expiry.
  WidevineEntitlementSessionInfo();
  // No module session id yet and no expiry.
  WidevineEntitlementSessionInfo(const PSSH& pssh,
                                 std::shared_ptr<WidevineEntitlementSession> session);

  const PSSH& getPssh() const { return pssh; }
  const std::string& getCdmSessionId() const { return cdmSessionId; }
  void setCdmSessionId(const std::string& id) { cdmSessionId = id; }
  const std::shared_ptr<WidevineEntitlementSession>& getSession() const { return session; }
  void setSession(std::shared_ptr<WidevineEntitlementSession> value) { session = std::move(value); }
  // Not-a-date-time until the module has reported one.
  const boost::posix_time::ptime& getExpiration() const { return expiration; }
  void setExpiration(const boost::posix_time::ptime& value) { expiration = value; }

  // Drops the session, the module session id and the expiry; keeps the header.
  void clear();
  // False without an expiry; true once the expiry lies before the current
  // UTC time in whole seconds (an expiry equal to it has not passed).
  bool isExpired(const Clock& clock = Clock()) const;

  // The clock's time, or the system's UTC time, cut to whole seconds. The
  // system clock throws std::runtime_error when the calendar time cannot be
  // converted.
  static boost::posix_time::ptime currentUtcTime(const Clock& clock);

 private:
  PSSH pssh;
  std::string cdmSessionId;
  // Never stored: a stored record is reopened by its module session id.
  std::shared_ptr<WidevineEntitlementSession> session;
  boost::posix_time::ptime expiration;
};

}  // namespace plenkor
