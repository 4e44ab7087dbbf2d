// The module's init data: one version-1 'pssh' box of our system id. Its
// header lists the key ids a licence must carry; for entitlement content its
// data holds entries of (content key id, entitlement key id, content key
// wrapped under the entitlement key, RFC 3394), 16 + 16 + 24 bytes each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace cdm {

struct WrappedKeyEntry {
  std::string contentKeyId;      // 16 bytes
  std::string entitlementKeyId;  // 16 bytes
  std::string wrappedKey;        // 24 bytes
};

class PsshBox {
 public:
  static constexpr size_t kKeyIdSize = 16;
  static constexpr size_t kWrappedKeySize = 24;
  static constexpr size_t kEntrySize = 2 * kKeyIdSize + kWrappedKeySize;
  // The system id that names our module, 16 bytes.
  static const std::string& systemId();

  // False for anything but exactly one version-1 box of our system id.
  static bool parse(const std::string& bytes, PsshBox* box);
  static std::string make(const std::vector<std::string>& keyIds, const std::string& data = {});
  // The data payload of entitlement content.
  static std::string makeEntries(const std::vector<WrappedKeyEntry>& entries);

  const std::vector<std::string>& keyIds() const { return mKeyIds; }
  const std::string& data() const { return mData; }
  // False when the data is empty or not whole entries.
  bool entries(std::vector<WrappedKeyEntry>* entries) const;

 private:
  std::vector<std::string> mKeyIds;
  std::string mData;
};

}  // namespace cdm
}  // namespace plenkor
