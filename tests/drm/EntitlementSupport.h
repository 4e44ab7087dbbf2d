// Entitlement content for the DRM tests: one entitlement key per content
// tier, held by the tag's licence service, and per track a protection header
// that names the tier's group and carries the track's content key wrapped
// under the tier's key.
#pragma once

#include "formats/PSSH.h"
#include "platform/drm/CencCipher.h"
#include "platform/drm/PsshBox.h"

#include "CdmTestSupport.h"

#include <string>

namespace plenkor {
namespace entitlementtest {

// The tiers' entitlement key ids and keys, by the byte they repeat.
inline std::string entitlementKeyId(const std::string& tier) {
  if (tier == "QUENDRAL_CONTENT") return cdmtest::bytes16(0x11);
  if (tier == "VESKA_CONTENT") return cdmtest::bytes16(0x12);
  return cdmtest::bytes16(0x10);
}
inline std::string entitlementKey(const std::string& tier) {
  if (tier == "QUENDRAL_CONTENT") return cdmtest::bytes16(0x21);
  if (tier == "VESKA_CONTENT") return cdmtest::bytes16(0x22);
  return cdmtest::bytes16(0x20);
}

// A track's content key id and key.
inline std::string contentKeyId(int track) { return cdmtest::bytes16(uint8_t(0x30 + track)); }
inline std::string contentKey(int track) { return cdmtest::bytes16(uint8_t(0x50 + track)); }

// The header's Base64 text: the tier's entitlement key id in its header, the
// track's content key wrapped under the tier's key in its data.
inline std::string headerText(const std::string& tier, const std::string& keyId,
                              const std::string& key) {
  const std::string wrapped =
      cdm::CencCipher::wrapKey(entitlementKey(tier), key).value_or(std::string());
  return cdmtest::psshText({entitlementKeyId(tier)},
                           cdm::PsshBox::makeEntries({{keyId, entitlementKeyId(tier), wrapped}}));
}

// The bytes of a text of hex digit pairs.
inline std::string hexBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The MPD with its module header replaced by the given one, whose content
// protection element names the group: the content key wrapped under the
// group's entitlement key. Empty when the MPD carries no header.
inline std::string withGroupHeader(std::string mpd, const std::string& groupId,
                                   const std::string& text) {
  const size_t start = mpd.find("<cenc:pssh>");
  const size_t end = mpd.find("</cenc:pssh>");
  if (start == std::string::npos || end == std::string::npos || start == 0) return std::string();
  mpd.replace(start + 11, end - start - 11, text);
  const size_t elementEnd = mpd.rfind('>', start - 1);
  mpd.insert(elementEnd, " groupId=\"" + groupId + "\"");
  return mpd;
}

// The header of a track of the tier, sold in the territory.
inline PSSH header(const std::string& tier, int track, const std::string& territory = "US") {
  return PSSH(headerText(tier, contentKeyId(track), contentKey(track)),
              "urn:zarnel:group:" + tier + ":" + territory, "");
}

}  // namespace entitlementtest
}  // namespace plenkor
