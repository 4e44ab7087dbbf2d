/*
 * Converts between the clear-key module's values and the texts it exchanges or stores: JSON
 * licence requests and licences, the certificate record, provisioning requests, Base64url and hex.
 * Writers and parsers come in pairs that must stay in step, since a licence written by makeLicence
 * is read back by parseLicence when a stored session is loaded. Binary key ids and keys travel
 * through the JSON as unpadded Base64url. Parsers answer nullopt for the whole text at the first
 * bad element, so callers get no partial result. The functions share no mutable state and need no
 * call order.
 */
#include "platform/drm/ClearKeyFormats.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace plenkor {
namespace cdm {
namespace ClearKeyFormats {

namespace {

// A character's position is its six-bit value; clearKeyUrlDigit is the inverse and must change
// with it.
constexpr char kClearKeyUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kClearKeyCertificateMagic[] = "plenkor-cdm-certificate/1\n";
constexpr size_t kClearKeyDeviceIdHexLength = 32;
constexpr size_t kClearKeyJwkKeySize = 16;

int clearKeyUrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Both members must decode to exactly 16 bytes, which is 22 Base64url characters without padding.
// A missing member, a non-string, bad text and a wrong length all give the same nullopt.
std::optional<std::string> decodeClearKeyJwkMember(const rapidjson::Value& object,
                                                   const char* name) {
  auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return std::nullopt;
  std::optional<std::string> bytes =
      base64UrlDecode(std::string(member->value.GetString(), member->value.GetStringLength()));
  if (!bytes || bytes->size() != kClearKeyJwkKeySize) return std::nullopt;
  return bytes;
}

// Licences and requests come from outside: parsed without recursion, so that
// deeply nested text cannot exhaust the thread's stack.
void parseWithoutRecursion(rapidjson::Document& document, const std::string& text) {
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
}

}  // namespace

std::string base64UrlEncode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Old high bits fall off the unsigned buffer as it shifts; only the lowest `bits` bits are still
  // pending, so the length of the input does not matter.
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kClearKeyUrlAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // Two or four bits remain when the input is not a multiple of three bytes; they are filled with
  // zero bits on the right.
  if (bits > 0) out.push_back(kClearKeyUrlAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::optional<std::string> base64UrlDecode(const std::string& text) {
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  // A remainder of one character carries only six bits and cannot form a byte. More than two '='
  // is refused, but the padding need not bring the length to a multiple of four.
  if (length % 4 == 1 || text.size() - length > 2) return std::nullopt;
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    const int digit = clearKeyUrlDigit(text[i]);
    if (digit < 0) return std::nullopt;
    buffer = (buffer << 6) | uint32_t(digit);
    bits += 6;
    // At most one byte is ready after each digit. Bits left at the end are dropped unchecked, so
    // "QQ" and "QR" both decode to "A".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string makeLicenceRequest(const std::vector<std::string>& keyIds, bool persistent) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("kids");
  writer.StartArray();
  for (const std::string& keyId : keyIds) writer.String(base64UrlEncode(keyId).c_str());
  writer.EndArray();
  writer.Key("type");
  writer.String(persistent ? "persistent-license" : "temporary");
  writer.EndObject();
  return buffer.GetString();
}

// Looser than parseLicence: ids may have any length and the list may be empty. The "type" member
// is not looked at.
std::optional<std::vector<std::string>> parseLicenceRequest(const std::string& text) {
  rapidjson::Document document;
  parseWithoutRecursion(document, text);
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  auto kids = document.FindMember("kids");
  if (kids == document.MemberEnd() || !kids->value.IsArray()) return std::nullopt;
  std::vector<std::string> keyIds;
  for (const rapidjson::Value& kid : kids->value.GetArray()) {
    if (!kid.IsString()) return std::nullopt;
    std::optional<std::string> bytes = base64UrlDecode(kid.GetString());
    if (!bytes) return std::nullopt;
    keyIds.push_back(*bytes);
  }
  return keyIds;
}

std::string makeLicence(const ClearKeyLicence& licence) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("keys");
  writer.StartArray();
  for (const auto& [keyId, key] : licence.keys) {
    writer.StartObject();
    writer.Key("kty");
    writer.String("oct");
    writer.Key("kid");
    writer.String(base64UrlEncode(keyId).c_str());
    writer.Key("k");
    writer.String(base64UrlEncode(key).c_str());
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("expiration");
  // Written even when it is 0, which parseLicence reads back as no expiry.
  writer.Int64(licence.expirationMs);
  writer.EndObject();
  return buffer.GetString();
}

std::optional<ClearKeyLicence> parseLicence(const std::string& text) {
  rapidjson::Document document;
  parseWithoutRecursion(document, text);
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  auto keys = document.FindMember("keys");
  // A licence without keys is refused here, so a parsed licence holds at least one.
  if (keys == document.MemberEnd() || !keys->value.IsArray() || keys->value.Empty()) {
    return std::nullopt;
  }
  ClearKeyLicence licence;
  for (const rapidjson::Value& jwk : keys->value.GetArray()) {
    if (!jwk.IsObject()) return std::nullopt;
    auto kty = jwk.FindMember("kty");
    if (kty == jwk.MemberEnd() || !kty->value.IsString() ||
        std::string(kty->value.GetString()) != "oct") {
      return std::nullopt;
    }
    std::optional<std::string> keyId = decodeClearKeyJwkMember(jwk, "kid");
    std::optional<std::string> key = decodeClearKeyJwkMember(jwk, "k");
    if (!keyId || !key) return std::nullopt;
    // When a key id occurs twice, the later entry wins.
    licence.keys[*keyId] = *key;
  }
  // An absent expiration keeps the default 0, meaning none. A present one must be a non-negative
  // integer; null or a fraction rejects the licence.
  auto expiration = document.FindMember("expiration");
  if (expiration != document.MemberEnd()) {
    if (!expiration->value.IsInt64() || expiration->value.GetInt64() < 0) return std::nullopt;
    licence.expirationMs = expiration->value.GetInt64();
  }
  return licence;
}

std::string makeCertificate(const std::string& deviceIdHex) {
  return kClearKeyCertificateMagic + deviceIdHex + "\n";
}

bool isCertificate(const std::string& record) {
  const std::string magic = kClearKeyCertificateMagic;
  // The exact length, 26 + 32 + 1 = 59 bytes, is checked first, so the comparisons and the
  // substring below stay within the record.
  if (record.size() != magic.size() + kClearKeyDeviceIdHexLength + 1) return false;
  if (record.compare(0, magic.size(), magic) != 0 || record.back() != '\n') return false;
  return isLowerHex(record.substr(magic.size(), kClearKeyDeviceIdHexLength));
}

// The JSON is wrapped in Base64url as a whole, which makes any device type usable in a URL
// whatever characters it contains.
std::string makeProvisioningRequest(const std::string& deviceType, const std::string& nonceHex) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("deviceType");
  writer.String(deviceType.c_str(), rapidjson::SizeType(deviceType.size()));
  writer.Key("nonce");
  writer.String(nonceHex.c_str());
  writer.EndObject();
  return base64UrlEncode(buffer.GetString());
}

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

bool isLowerHex(const std::string& text) {
  // Without this test the loop would accept an empty text as hex.
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ClearKeyFormats
}  // namespace cdm
}  // namespace plenkor
