// The record of one entitlement licence session: the protection header it
// was made for, the module session that holds the licence, the live session
// and the licence's expiry. The session factory keeps one per group kind and
// session type, stores the persistent ones and hands copies to the renewal.
// A plain value: copies share the live session.
#pragma once

#include "core/Clock.h"
#include "formats/PSSH.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <memory>
#include <string>

namespace plenkor {

class WidevineEntitlementSession;

class WidevineEntitlementSessionInfo {
 public:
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
  bool isExpired(const Clock& clock = systemClock()) const;

  // The clock's UTC time, cut to whole seconds.
  static boost::posix_time::ptime currentUtcTime(const Clock& clock);

 private:
  PSSH pssh;
  std::string cdmSessionId;
  // Never stored: a stored record is reopened by its module session id.
  std::shared_ptr<WidevineEntitlementSession> session;
  boost::posix_time::ptime expiration;
};

}  // namespace plenkor
