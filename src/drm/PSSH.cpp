/*
 * Turns the texts of a protection header into comparable fields at construction: the group id
 * gives a tier and a territory, the expiry text a time.
 */
#include "drm/PSSH.h"

#include "core/Log.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace plenkor {

namespace {

// Searched in this order; the first one the group id contains names its tier.
const char* const kPsshTierConstants[] = {"VESKA_CONTENT", "QUENDRAL_CONTENT", "TOLMIR_CONTENT"};

}  // namespace

PSSH::PSSH(const std::string& data, const std::string& groupId, const std::string& expires)
    : mData(data),
      mGroupKind(groupKindOf(groupId)),
      mTerritory(territoryOf(groupId)),
      mExpiry(parseExpiry(expires)) {}

bool PSSH::operator==(const PSSH& other) const {
  return mData == other.mData && mGroupKind == other.mGroupKind &&
         mTerritory == other.mTerritory && mExpiry == other.mExpiry;
}

// An id naming no listed tier is kept whole, so two unknown groups still compare as different.
std::string PSSH::groupKindOf(const std::string& groupId) {
  if (groupId.empty()) return std::string();
  for (const char* tier : kPsshTierConstants) {
    if (groupId.find(tier) != std::string::npos) return tier;
  }
  ENGINE_LOG(warning) << "Unknown group id: " << groupId;
  return groupId;
}

// "VESKA_CONTENT:SE" gives "SE"; without a colon the whole id is the territory.
std::string PSSH::territoryOf(const std::string& groupId) {
  const size_t separator = groupId.rfind(':');
  return separator == std::string::npos ? groupId : groupId.substr(separator + 1);
}

// Empty text gives not_a_date_time. A trailing 'Z' is cut off before parsing.
boost::posix_time::ptime PSSH::parseExpiry(const std::string& text) {
  if (text.empty()) return boost::posix_time::ptime();
  std::string local = text;
  if (local.back() == 'Z') local.pop_back();
  return boost::posix_time::from_iso_extended_string(local);
}

}  // namespace plenkor
