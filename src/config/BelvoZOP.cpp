/*
 * Parses a resource name by splitting it at colons and testing the components in one condition,
 * then stores the four that the getters return. toString() joins these with the fixed scheme,
 * partition and service, which the constructor has already matched, so the text comes back
 * unchanged.
 */
#include "config/BelvoZOP.h"

#include "config/BelvoException.h"

#include <algorithm>
#include <vector>

namespace plenkor {

namespace {

constexpr const char* kScheme = "zop";
constexpr const char* kService = "remote-config";
constexpr const char* kResourceType = "appConfig";
constexpr size_t kComponentCount = 7;
constexpr size_t kAccountLength = 12;
constexpr size_t kResourceIdLength = 8;

// n colons give n + 1 components, empty ones included.
std::vector<std::string> splitAtColons(const std::string& text) {
  std::vector<std::string> components;
  size_t begin = 0;
  for (;;) {
    const size_t colon = text.find(':', begin);
    // For the last component colon is npos, and substr limits the oversized count to the end of
    // the text: "a::b" gives "a", "" and "b".
    components.push_back(text.substr(begin, colon - begin));
    if (colon == std::string::npos) return components;
    begin = colon + 1;
  }
}

bool isSupportedRegion(const std::string& region) {
  // The std::string operand makes == compare characters; two plain const char* would compare
  // addresses.
  return std::any_of(BelvoZOP::kSupportedRegions.begin(), BelvoZOP::kSupportedRegions.end(),
                     [&region](const char* supported) { return region == supported; });
}

bool isAccount(const std::string& account) {
  return account.size() == kAccountLength &&
         std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BelvoZOP::BelvoZOP(const std::string& text) {
  const std::vector<std::string> parts = splitAtColons(text);
  // The count comes first because && stops there on a mismatch, and the indexing after it needs
  // all seven parts.
  const bool valid = parts.size() == kComponentCount && parts[0] == kScheme &&
                     parts[1] == kPartition && parts[2] == kService &&
                     isSupportedRegion(parts[3]) && isAccount(parts[4]) &&
                     parts[5] == kResourceType && parts[6].size() == kResourceIdLength;
  if (!valid) throw BelvoException("ZOP is invalid");
  mRegion = parts[3];
  mAccount = parts[4];
  mResourceType = parts[5];
  mResourceId = parts[6];
}

std::string BelvoZOP::toString() const {
  return std::string(kScheme) + ":" + kPartition + ":" + kService + ":" + mRegion + ":" + mAccount +
         ":" + mResourceType + ":" + mResourceId;
}

}  // namespace plenkor
