#include "services/PemKeyText.h"

#include <cstring>

namespace plenkor {

const char kPemRsaPrivateKeyHeader[] = "-----BEGIN RSA PRIVATE KEY-----\n";
const char kPemRsaPrivateKeyFooter[] = "-----END RSA PRIVATE KEY-----\n";

namespace {
constexpr size_t kPemLineLength = 64;
}  // namespace

bool hasPemHeader(const std::string& key) {
  const size_t headerLength = std::strlen(kPemRsaPrivateKeyHeader);
  return key.size() >= headerLength && key.compare(0, headerLength, kPemRsaPrivateKeyHeader) == 0;
}

std::string wrapPem(const std::string& key) {
  std::string out = kPemRsaPrivateKeyHeader;
  out.reserve(out.size() + key.size() + key.size() / kPemLineLength + 1 +
              std::strlen(kPemRsaPrivateKeyFooter));
  for (size_t offset = 0; offset < key.size(); offset += kPemLineLength) {
    out.append(key, offset, kPemLineLength);
    out += '\n';
  }
  out += kPemRsaPrivateKeyFooter;
  return out;
}

}  // namespace plenkor
