// The language the listener asked for, and how well an offered language
// tag answers it. Tags are compared without case; a tag and the same tag
// with a region ("fr" and "fr-FR") name the same language both ways, as do
// a language's three-letter codes and its two-letter one ("fre", "fra" and
// "fr"), though a tag written exactly as asked answers better.
#pragma once

#include <string>

namespace plenkor {

enum class LanguageMatch { kNone = 0, kPrimarySubtag = 1, kExact = 2 };

LanguageMatch matchLanguage(const std::string& offered, const std::string& preferred);

// The setting "zarnel.device.audioLanguage"; empty when none is set.
std::string preferredAudioLanguage();

}  // namespace plenkor
