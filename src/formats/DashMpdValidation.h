// Checks that a parsed manifest carries what playback needs; converts the
// encoded duration and media-range lists to their decoded arrays on the way.
#pragma once

#include <plenkor/DashMpd.h>

#include <cstdint>

namespace plenkor::mpd {

// 0, STATUS_NULL_ARG, STATUS_MISSING_SEGMENT_MEDIA, a transcoding status or a
// validation code (0xD0000001 to 0xD0000035); stops at the first failure.
int32_t validateManifestObjectGraph(DashMpd* root);

}  // namespace plenkor::mpd
