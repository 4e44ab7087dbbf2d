#include "formats/AudioLanguage.h"

#include "config/SettingsKeys.h"
#include "core/StringConversions.h"

namespace plenkor {
namespace {

// Some manifests write "fr_FR".
std::string primarySubtag(const std::string& tag) {
  return asciiLowered(tag.substr(0, tag.find_first_of("-_")));
}

}  // namespace

LanguageMatch matchLanguage(const std::string& offered, const std::string& preferred) {
  if (offered.empty() || preferred.empty()) return LanguageMatch::kNone;
  if (asciiLowered(offered) == asciiLowered(preferred)) return LanguageMatch::kExact;
  const std::string primary = primarySubtag(offered);
  if (!primary.empty() && primary == primarySubtag(preferred)) return LanguageMatch::kPrimarySubtag;
  return LanguageMatch::kNone;
}

std::string preferredAudioLanguage() { return settings::kDeviceAudioLanguage.get(); }

}  // namespace plenkor
