#include "formats/PSSH.h"

#include "core/Log.h"
#include "storage/StoredRecordArchive.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <exception>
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
  return std::any_of(list.begin(), list.end(), [](const PSSH& pssh) { return pssh.isEntitlementPssh(); });
}

bool PSSH::isQuendralContent() const { return mGroupKind.find("QUENDRAL_CONTENT") != std::string::npos; }

bool PSSH::isTolmirContent() const { return mGroupKind.find("TOLMIR_CONTENT") != std::string::npos; }

bool PSSH::isVeskaContent() const { return mGroupKind.find("VESKA_CONTENT") != std::string::npos; }

bool PSSH::operator==(const PSSH& other) const {
  return mData == other.mData && mGroupKind == other.mGroupKind &&
         mTerritory == other.mTerritory && mExpiry == other.mExpiry;
}

std::string PSSH::groupKindOf(const std::string& groupId) {
  if (groupId.empty()) return std::string();
  for (const char* tier : kPsshTierConstants) {
    if (groupId.find(tier) != std::string::npos) return tier;
  }
  ENGINE_LOG(warning) << "Unknown group id: " << groupId;
  return groupId;
}

std::string PSSH::territoryOf(const std::string& groupId) {
  try {
    const size_t separator = groupId.rfind(':');
    return separator == std::string::npos ? groupId : groupId.substr(separator + 1);
  } catch (const std::exception& error) {
    ENGINE_LOG(warning) << "Unable to parse territory id from group id: " << groupId
                        << ", exception: " << error.what();
    return std::string();
  }
}

boost::posix_time::ptime PSSH::parseExpiry(const std::string& text) {
  if (text.empty()) return boost::posix_time::ptime();
  std::string local = text;
  if (local.back() == 'Z') local.pop_back();
  // The date library reads each field with arithmetic that overflows on long
  // runs of digits: only the ISO extended shape reaches it.
  if (!hasIsoExtendedShape(local)) throw std::out_of_range("not an ISO extended date and time: " + text);
  return boost::posix_time::from_iso_extended_string(local);
}

bool PSSH::hasIsoExtendedShape(const std::string& text) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";  // then optionally "." and 1 to 9 digits
  const size_t fixed = sizeof(kShape) - 1;
  if (text.size() < fixed) return false;
  for (size_t i = 0; i < fixed; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  if (text.size() == fixed) return true;
  const size_t fraction = text.size() - fixed - 1;
  if (text[fixed] != '.' || fraction == 0 || fraction > 9) return false;
  return std::all_of(text.begin() + fixed + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename Archive>
void PSSH::serialize(Archive& archive, unsigned int /*version*/) {
  archive& mData;
  archive& mGroupKind;
  archive& mExpiry;
  archive& mTerritory;
}

template void PSSH::serialize(boost::archive::binary_oarchive&, unsigned int);
template void PSSH::serialize(boost::archive::binary_iarchive&, unsigned int);
template void PSSH::serialize(StoredRecordArchive&, unsigned int);

}  // namespace plenkor
