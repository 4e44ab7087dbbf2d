// The texts the clear-key module exchanges with the licence and provisioning
// services, and the records it keeps in the host's storage.
//
//   licence request  {"kids":["<b64url>",...],"type":"temporary"|"persistent-license"}
//   licence          {"keys":[{"kty":"oct","kid":"<b64url>","k":"<b64url>"}],"expiration":<ms, 0
//   none>} certificate      "plenkor-cdm-certificate/1\n" <32 lower-case hex digits> "\n"
//
// Base64url is unpadded on output; padding is accepted on input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace cdm {

struct ClearKeyLicence {
  std::map<std::string, std::string> keys;  // key id -> key, 16 bytes each
  int64_t expirationMs = 0;
};

namespace ClearKeyFormats {

std::string base64UrlEncode(const std::string& bytes);
// Empty when the text is not Base64url.
std::optional<std::string> base64UrlDecode(const std::string& text);

std::string makeLicenceRequest(const std::vector<std::string>& keyIds, bool persistent);
// The key ids of a request; empty when it is not one.
std::optional<std::vector<std::string>> parseLicenceRequest(const std::string& text);

std::string makeLicence(const ClearKeyLicence& licence);
// Empty for anything but a JWK set of 16-byte octet keys with an optional
// non-negative expiration.
std::optional<ClearKeyLicence> parseLicence(const std::string& text);

std::string makeCertificate(const std::string& deviceIdHex);
bool isCertificate(const std::string& record);

// A provisioning request for the device type: URL-safe text.
std::string makeProvisioningRequest(const std::string& deviceType, const std::string& nonceHex);

// Lower-case hex of the bytes.
std::string toHex(const std::string& bytes);
bool isLowerHex(const std::string& text);

}  // namespace ClearKeyFormats
}  // namespace cdm
}  // namespace plenkor
