// The name of one application configuration at the remote-configuration
// service, parsed from its text form
// "zop:<partition>:remote-config:<region>:<account>:appConfig:<id>".
#pragma once

#include <array>
#include <string>

namespace plenkor {

class BelvoZOP {
 public:
  // The partition of the service's cloud that this client talks to.
  static constexpr const char* kPartition = "plenkor";
  // The regions the service runs in.
  static constexpr std::array<const char*, 1> kSupportedRegions = {"zone1"};

  // Throws BelvoException "ZOP is invalid" unless the text has exactly the
  // seven components above, a supported region, a 12-digit account and an
  // 8-character id.
  explicit BelvoZOP(const std::string& text);

  // The canonical text; for every text that parses it is that same text.
  std::string toString() const;

  std::string getRegion() const { return mRegion; }
  std::string getAccount() const { return mAccount; }
  std::string getResourceType() const { return mResourceType; }
  std::string getResourceId() const { return mResourceId; }

 private:
  std::string mRegion;
  std::string mAccount;
  std::string mResourceType;
  std::string mResourceId;
};

}  // namespace plenkor
