// The MPD reader: libxml2 SAX2 callbacks driven by a table of the elements it
// knows, building the plain record tree of <plenkor/DashMpd.h>.
#pragma once

#include <plenkor/DashMpd.h>

#include <cstdint>

namespace plenkor::mpd {

// Flags bit 0: validate the finished tree.
constexpr uint32_t kValidateManifestFlag = 1;
// Bit 1, for the engine's own reading only (the exported function never
// passes it on): the Initialization of a SegmentBase is left alone rather
// than refused for want of a segment list; the engine reads SegmentBase
// itself.
constexpr uint32_t kLeaveSegmentBaseFlag = 2;

class PendingSegmentUrls;

// The library's own implementation behind the exported parseDashManifest.
int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags);

// The engine's own reading: the URLs of plain segment lists are handed over
// packed in `urls` rather than written into the records' 513-byte fields,
// which for a long list would be many times the text's size. Each list's
// `urls` stays null; its `urlCount` counts them as usual.
int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags,
                          PendingSegmentUrls* urls);

}  // namespace plenkor::mpd
