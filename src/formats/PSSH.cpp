/*
 * Turns the manifest's texts for one protection header into a value that can be compared and
 * stored. The group id is read twice, once for its tier and once for its territory, and the expiry
 * text becomes a UTC time or an exception. The tier queries search the group kind worked out at
 * construction, not the original id. Serialization uses one field list for both writing and
 * reading.
 */
#include "formats/PSSH.h"

#include "core/IsoTime.h"
#include "core/Log.h"
#include "storage/LoadTimeValues.h"
#include "storage/StoredRecordArchive.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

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

PSSH::PSSH(const std::string& data) : mData(data) {}

bool PSSH::hasEntitlementPssh(const std::vector<PSSH>& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const PSSH& pssh) { return pssh.isEntitlementPssh(); });
}

bool PSSH::isQuendralContent() const {
  return mGroupKind.find("QUENDRAL_CONTENT") != std::string::npos;
}

bool PSSH::isTolmirContent() const {
  return mGroupKind.find("TOLMIR_CONTENT") != std::string::npos;
}

bool PSSH::isVeskaContent() const { return mGroupKind.find("VESKA_CONTENT") != std::string::npos; }

bool PSSH::operator==(const PSSH& other) const {
  return mData == other.mData && mGroupKind == other.mGroupKind && mTerritory == other.mTerritory &&
         mExpiry == other.mExpiry;
}

std::string PSSH::groupKindOf(const std::string& groupId) {
  // No group id is an ordinary case, so it gives an empty kind without a warning, and the header
  // does not count as an entitlement one.
  if (groupId.empty()) return std::string();
  for (const char* tier : kPsshTierConstants) {
    if (groupId.find(tier) != std::string::npos) return tier;
  }
  ENGINE_LOG(warning) << "Unknown group id: " << groupId;
  // Keeping the unknown id leaves the kind non-empty, which is what isEntitlementPssh() tests.
  return groupId;
}

std::string PSSH::territoryOf(const std::string& groupId) {
  try {
    const size_t separator = groupId.rfind(':');
    // "a:VESKA_CONTENT:GB" gives "GB". An id that ends in ":" gives an empty territory, as substr
    // accepts a start equal to the length.
    return separator == std::string::npos ? groupId : groupId.substr(separator + 1);
  } catch (const std::exception& error) {
    ENGINE_LOG(warning) << "Unable to parse territory id from group id: " << groupId
                        << ", exception: " << error.what();
    return std::string();
  }
}

boost::posix_time::ptime PSSH::parseExpiry(const std::string& text) {
  // The default ptime is not-a-date-time, which stands for no expiry; only text that is present
  // but malformed throws.
  if (text.empty()) return boost::posix_time::ptime();
  const std::optional<int64_t> sinceEpochUs = parseIsoExtendedUtcTimeUs(text);
  if (!sinceEpochUs) throw std::out_of_range("not an ISO extended date and time: " + text);
  const boost::posix_time::ptime expiry =
      UnixEpoch + boost::posix_time::microseconds(*sinceEpochUs);
  // The date library's calendar starts in 1400; an earlier time could not be
  // stored.
  static const boost::posix_time::ptime kEarliest(boost::gregorian::date(1400, 1, 1));
  if (expiry < kEarliest) throw std::out_of_range("year before 1400 in expiry: " + text);
  return expiry;
}

template <typename Archive>
void PSSH::serialize(Archive& archive, unsigned int /*version*/) {
  // The archives are binary and carry no field names, so this order is the stored format. It
  // differs from the members' order, with expiry before territory, and changing it would make
  // existing records unreadable.
  archive& mData;
  archive& mGroupKind;
  archive& mExpiry;
  archive& mTerritory;
}

// The template's body is visible only in this source file, so each archive type used elsewhere
// needs its instantiation here, or linking fails.
template void PSSH::serialize(boost::archive::binary_oarchive&, unsigned int);
template void PSSH::serialize(boost::archive::binary_iarchive&, unsigned int);
template void PSSH::serialize(StoredRecordArchive&, unsigned int);

}  // namespace plenkor
