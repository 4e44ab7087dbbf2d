// The playlists an audio player takes from a master playlist. A variant
// whose AUDIO group lists renditions plays the rendition chosen there (its
// own playlist where the rendition names none): the language asked for by
// the setting "zarnel.device.audioLanguage" (matched as DASH sets are, see
// AudioLanguage.h), else the DEFAULT=YES one, else an AUTOSELECT=YES one,
// else the group's first. Every variant keeps the language chosen for the
// middle one (the one the fetch decides by); a variant whose group does not
// have it is left out, so that a switch of quality never changes what is
// heard. Variants that come to the same playlist are offered once.
#pragma once

#include "core/URI.h"
#include "formats/M3U8Parser.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {

struct HlsVariantChoice {
  uint32_t bandwidth = 0;
  URI uri;
};

// The variants in the master playlist's order; `preferredLanguage` may be
// empty.
std::vector<HlsVariantChoice> hlsAudioVariants(const MediaPlaylist& master,
                                               const std::string& preferredLanguage);

}  // namespace plenkor
