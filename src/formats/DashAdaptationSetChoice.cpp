#include "formats/DashAdaptationSetChoice.h"

#include "config/SettingsKeys.h"

#include <algorithm>
#include <cctype>

namespace plenkor {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string primarySubtag(const std::string& lang) {
  return lowered(lang.substr(0, lang.find('-')));
}

bool hasRole(const DashAdaptationSetTraits& set, const std::string& role) {
  return std::find(set.roles.begin(), set.roles.end(), role) != set.roles.end();
}

// What tells two sets' audio apart: the language, and a role other than
// "main" (a set without a role is the main audio of its language).
std::string audioKey(const DashAdaptationSetTraits& set) {
  std::string role;
  for (const std::string& each : set.roles) {
    if (each != "main") {
      role = each;
      break;
    }
  }
  return lowered(set.lang) + '\n' + role;
}

bool matchesLanguage(const DashAdaptationSetTraits& set, const std::string& preferred) {
  if (set.lang.empty()) return false;
  if (lowered(set.lang) == lowered(preferred)) return true;
  // "en" asks for any English; "en-GB" only for that one or plain "en".
  return preferred.find('-') == std::string::npos && primarySubtag(set.lang) == lowered(preferred);
}

}  // namespace

std::vector<size_t> chooseAdaptationSets(const std::vector<DashAdaptationSetTraits>& sets,
                                         const std::string& preferredLanguage) {
  if (sets.empty()) return {};
  size_t chosen = sets.size();
  if (!preferredLanguage.empty()) {
    for (size_t i = 0; i < sets.size() && chosen == sets.size(); ++i) {
      if (matchesLanguage(sets[i], preferredLanguage)) chosen = i;
    }
  }
  for (size_t i = 0; i < sets.size() && chosen == sets.size(); ++i) {
    if (hasRole(sets[i], "main")) chosen = i;
  }
  if (chosen == sets.size()) chosen = 0;
  const std::string key = audioKey(sets[chosen]);
  std::vector<size_t> kept;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (audioKey(sets[i]) == key) kept.push_back(i);
  }
  return kept;
}

std::string preferredAudioLanguage() { return settings::kDeviceAudioLanguage.get(); }

}  // namespace plenkor
