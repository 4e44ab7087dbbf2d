/*
 * Reduces a parsed master playlist to the distinct playlists worth fetching for audio. It first
 * settles one rendition for the middle entry, by language and then by the playlist's own flags,
 * and afterwards looks for its counterpart in the group of each entry. Groups are lists of
 * pointers into the master playlist's renditions, so they hold only while that playlist is alive
 * and unchanged.
 */
#include "formats/HlsAudioRenditions.h"

#include "core/Log.h"
#include "formats/AudioLanguage.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace plenkor {
namespace {

// Compares without regard to case, so "en-US" equals "en-us". The sizes are compared first because
// std::equal would otherwise read past a shorter `b`. The casts matter because std::tolower is
// undefined for negative char values.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

using Group = std::vector<const AudioRendition*>;

// Empty when the variant has no group id or when no rendition carries that id. The caller then
// lets the variant play its own playlist.
Group groupOf(const MediaPlaylist& master, size_t variant) {
  Group group;
  if (variant >= master.variantAudioGroups.size()) return group;
  const std::string& id = master.variantAudioGroups[variant];
  if (id.empty()) return group;
  for (const AudioRendition& rendition : master.audioRenditions) {
    if (rendition.groupId == id) group.push_back(&rendition);
  }
  return group;
}

template <typename Accepts>
const AudioRendition* firstWhere(const Group& group, Accepts accepts) {
  for (const AudioRendition* rendition : group) {
    if (accepts(*rendition)) return rendition;
  }
  return nullptr;
}

// The rendition of `group` by the listener's language, then the group's own
// preference.
const AudioRendition* chooseRendition(const Group& group, const std::string& preferred) {
  if (group.empty()) return nullptr;
  // One full pass per kind of match, so an exact match late in the group wins over a primary
  // subtag match that stands before it.
  for (const LanguageMatch wanted : {LanguageMatch::kExact, LanguageMatch::kPrimarySubtag}) {
    if (preferred.empty()) break;
    if (const AudioRendition* found = firstWhere(group, [&](const AudioRendition& rendition) {
          return matchLanguage(rendition.language, preferred) == wanted;
        })) {
      return found;
    }
  }
  if (const AudioRendition* found =
          firstWhere(group, [](const AudioRendition& rendition) { return rendition.isDefault; }))
    return found;
  if (const AudioRendition* found =
          firstWhere(group, [](const AudioRendition& rendition) { return rendition.autoselect; }))
    return found;
  return group.front();
}

// In another group, the rendition of the language (and, where there is one,
// the name) chosen for the middle variant.
const AudioRendition* matchingRendition(const Group& group, const AudioRendition& chosen) {
  // Names are compared exactly, languages without regard to case. If no rendition has both, the
  // first of the same language will do.
  if (const AudioRendition* found = firstWhere(group, [&](const AudioRendition& rendition) {
        return sameText(rendition.language, chosen.language) && rendition.name == chosen.name;
      })) {
    return found;
  }
  return firstWhere(group, [&](const AudioRendition& rendition) {
    return sameText(rendition.language, chosen.language);
  });
}

}  // namespace

std::vector<HlsVariantChoice> hlsAudioVariants(const MediaPlaylist& master,
                                               const std::string& preferredLanguage) {
  const size_t count = master.entries.size();
  std::vector<HlsVariantChoice> variants;
  if (count == 0) return variants;
  const Group middleGroup = groupOf(master, count / 2);
  const AudioRendition* middle = chooseRendition(middleGroup, preferredLanguage);
  if (middle != nullptr) {
    ENGINE_LOG(info) << "HLS audio rendition \"" << middle->name << "\" (language \""
                     << middle->language << "\") of group \"" << middle->groupId << "\" is played";
  }
  for (size_t i = 0; i < count; ++i) {
    const PlaylistEntry entry = master.entries[i];
    const Group group = groupOf(master, i);
    const AudioRendition* rendition = nullptr;
    // Without a rendition for the middle entry, the entries all keep their own playlists. An entry
    // without a group keeps its own as well, even when the middle one has a rendition.
    if (middle != nullptr && !group.empty()) {
      rendition = matchingRendition(group, *middle);
      if (rendition == nullptr) {
        ENGINE_LOG(warning) << "HLS variant " << i + 1 << " has no audio of language \""
                            << middle->language << "\" and is left out";
        continue;
      }
    }
    const URI uri = rendition != nullptr && rendition->uri ? *rendition->uri : entry.uri;
    const uint32_t bandwidth = static_cast<uint32_t>(entry.bandwidth);
    const auto same = std::find_if(variants.begin(), variants.end(), [&](const auto& each) {
      return each.uri.toString() == uri.toString();
    });
    if (same != variants.end()) {
      // Entries of 1200000 and 800000 that share one audio playlist become a single choice of
      // 800000, in the place of the first.
      same->bandwidth = std::min(same->bandwidth, bandwidth);
      continue;
    }
    variants.push_back({bandwidth, uri});
  }
  return variants;
}

}  // namespace plenkor
