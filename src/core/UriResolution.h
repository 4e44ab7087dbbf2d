// Relative references made whole against the address of the document that
// holds them ("../media/seg-1.m4s" in https://cdn/a/b/list.mpd is
// https://cdn/a/media/seg-1.m4s), by the generic URI syntax's algorithm.
#pragma once

#include <string>

namespace plenkor {

// The reference resolved against base. A reference with a scheme stands for
// itself (its dot segments removed); with an empty base the reference is
// answered as it stands, so the caller's check for an absolute address
// still decides.
std::string resolveUriReference(const std::string& base, const std::string& reference);

}  // namespace plenkor
