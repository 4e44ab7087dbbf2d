#include "storage/SegmentSeal.h"

#include <openssl/evp.h>

#include <cstdio>
#include <utility>

namespace plenkor {

namespace {

constexpr char kSealPrefix[] = "sha256:";
constexpr size_t kDigestHexLength = 64;
constexpr char kDamagedSuffix[] = ":damaged";

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return std::string();
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>(digest[i]));
    hex += pair;
  }
  return hex;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

SegmentSeal SegmentSeal::of(const std::string& bytes) {
  return SegmentSeal(bytes.size(), sha256Hex(bytes));
}

std::optional<SegmentSeal> SegmentSeal::parse(const std::string& entry) {
  const std::string prefix(kSealPrefix);
  if (entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const size_t digestEnd = prefix.size() + kDigestHexLength;
  if (entry.size() <= digestEnd + 1 || entry[digestEnd] != ':') return std::nullopt;
  std::string digest = entry.substr(prefix.size(), kDigestHexLength);
  for (const char c : digest) {
    if (!isLowerHex(c)) return std::nullopt;
  }
  const std::string suffix(kDamagedSuffix);
  const bool damaged = entry.size() > digestEnd + 1 + suffix.size() &&
                       entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0;
  const size_t lengthEnd = damaged ? entry.size() - suffix.size() : entry.size();
  uint64_t length = 0;
  for (size_t i = digestEnd + 1; i < lengthEnd; ++i) {
    const char c = entry[i];
    if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return SegmentSeal(length, std::move(digest), damaged);
}

SegmentSeal SegmentSeal::markedDamaged() const { return SegmentSeal(mLength, mDigest, true); }

std::string SegmentSeal::toString() const {
  return std::string(kSealPrefix) + mDigest + ":" + std::to_string(mLength) +
         (mDamaged ? kDamagedSuffix : "");
}

bool SegmentSeal::matches(const std::string& bytes) const {
  return bytes.size() == mLength && !mDigest.empty() && sha256Hex(bytes) == mDigest;
}

}  // namespace plenkor
