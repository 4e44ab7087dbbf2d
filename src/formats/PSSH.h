// One Widevine protection-system header of a protected track, with what the
// service attached to it: the content tier and territory named by its group
// id, and the time its licence expires. Copied by value; a representation
// keeps a list of them.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>
#include <vector>

namespace plenkor {

class PSSH {
 public:
  PSSH() = default;
  // The manifest's three texts, any of them possibly empty. Throws the date
  // library's exception when the expiry text is not an ISO extended date and
  // time (a final "Z" allowed).
  PSSH(const std::string& data, const std::string& groupId, const std::string& expires);
  // A header without group information: no tier, no territory, no expiry.
  explicit PSSH(const std::string& data);

  const std::string& getData() const { return mData; }
  const std::string& getGroupKind() const { return mGroupKind; }
  const std::string& getTerritory() const { return mTerritory; }
  // Not-a-date-time when the manifest gave no expiry.
  const boost::posix_time::ptime& getExpiry() const { return mExpiry; }

  // Any group kind makes an entitlement header, also one naming no tier.
  bool isEntitlementPssh() const { return !mGroupKind.empty(); }
  static bool hasEntitlementPssh(const std::vector<PSSH>& list);
  bool isQuendralContent() const;
  bool isTolmirContent() const;
  bool isVeskaContent() const;

  bool operator==(const PSSH& other) const;
  bool operator!=(const PSSH& other) const { return !(*this == other); }

  // The first tier constant found in the group id, else the whole id.
  static std::string groupKindOf(const std::string& groupId);
  // What follows the group id's last ":"; the whole id without one.
  static std::string territoryOf(const std::string& groupId);
  // The time written, as UTC. Throws std::out_of_range (as the date
  // library's own exceptions are) for text of another shape than
  // "YYYY-MM-DDTHH:MM:SS[.fraction][Z]", for a date or time that does not
  // exist, and for a year before 1400.
  static boost::posix_time::ptime parseExpiry(const std::string& text);

  // Class version 0: data, group kind, expiry, territory. Instantiated for
  // Boost's binary archives.
  template <typename Archive>
  void serialize(Archive& archive, unsigned int version);

 private:
  std::string mData;
  std::string mGroupKind;
  std::string mTerritory;
  boost::posix_time::ptime mExpiry;
};

}  // namespace plenkor
