// The stored form of the entitlement session records: what a later run needs
// to reopen a persistent licence (the header, the module session id of the
// stored licence and its expiration), never the live session. The session
// factory's archive is the map of these records by group kind.
#pragma once

#include "drm/WidevineEntitlementSessionInfo.h"
#include "formats/PSSH.h"

// Before time_serialize.hpp, which calls split_free without declaring it.
#include <boost/serialization/split_free.hpp>

#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <string>

namespace boost {
namespace serialization {

// Of a record only what a later run can use: the header, the module session
// id of the stored licence and its expiration; never the live session.
template <typename Archive>
void save(Archive& archive, const plenkor::WidevineEntitlementSessionInfo& info,
          unsigned int /*version*/) {
  const plenkor::PSSH& pssh = info.getPssh();
  const std::string& cdmSessionId = info.getCdmSessionId();
  const boost::posix_time::ptime& expiration = info.getExpiration();
  archive << pssh << cdmSessionId << expiration;
}

template <typename Archive>
void load(Archive& archive, plenkor::WidevineEntitlementSessionInfo& info,
          unsigned int /*version*/) {
  plenkor::PSSH pssh;
  std::string cdmSessionId;
  boost::posix_time::ptime expiration;
  archive >> pssh >> cdmSessionId >> expiration;
  info = plenkor::WidevineEntitlementSessionInfo(pssh, nullptr);
  info.setCdmSessionId(cdmSessionId);
  info.setExpiration(expiration);
}

template <typename Archive>
void serialize(Archive& archive, plenkor::WidevineEntitlementSessionInfo& info,
               unsigned int version) {
  split_free(archive, info, version);
}

}  // namespace serialization
}  // namespace boost
