// The fifteen functions the library exports with C linkage. Each forwards to
// the library's own implementation in namespace plenkor::mpd: calls made
// inside the library go there directly, so a host that defines a function of
// the same name (getDuration, strtoi32, ...) never replaces ours.
#include <plenkor/DashMpd.h>

#include "formats/DashMpdParser.h"
#include "formats/DashMpdRecords.h"
#include "formats/DashSegmentIndex.h"
#include "formats/IntegerText.h"

namespace plenkor {

extern "C" {

int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags) {
  // SegmentBase is the engine's own reading: the exported parser refuses it as it always did.
  return mpd::parseDashManifest(out, text, length, flags & ~mpd::kLeaveSegmentBaseFlag);
}

int32_t freeDashManifest(DashMpd* root) { return mpd::freeDashManifest(root); }

int32_t getDuration(MpdSegmentDurations* list, uint32_t index, uint32_t* out) {
  return mpd::getDuration(list, index, out);
}

int32_t getTimestamp(MpdSegmentDurations* list, uint32_t count, uint64_t* out) {
  return mpd::getTimestamp(list, count, out);
}

int32_t getDurationFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                uint32_t* out) {
  return mpd::getDurationFromTemplate(segmentTemplate, index, out);
}

int32_t getTimestampFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                 uint64_t* out) {
  return mpd::getTimestampFromTemplate(segmentTemplate, index, out);
}

int32_t getMediaRange(MpdSegmentList* list, uint32_t index, MpdMediaRange* out) {
  return mpd::getMediaRange(list, index, out);
}

int32_t transcodeDurations(MpdSegmentDurations* list) { return mpd::transcodeDurations(list); }

int32_t transcodeMediaRanges(MpdSegmentList* list) { return mpd::transcodeMediaRanges(list); }

int32_t strtoi32(const char* begin, const char* end, uint32_t base, int32_t* out) {
  return mpd::strtoi32(begin, end, base, out);
}

int32_t strtoi64(const char* begin, const char* end, uint32_t base, int64_t* out) {
  return mpd::strtoi64(begin, end, base, out);
}

int32_t strtoui32(const char* begin, const char* end, uint32_t base, uint32_t* out) {
  return mpd::strtoui32(begin, end, base, out);
}

int32_t strtoui64(const char* begin, const char* end, uint32_t base, uint64_t* out) {
  return mpd::strtoui64(begin, end, base, out);
}

int32_t ulltostr(uint64_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length) {
  return mpd::ulltostr(value, buffer, size, base, length);
}

int32_t ultostr(uint32_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length) {
  return mpd::ultostr(value, buffer, size, base, length);
}

}  // extern "C"

}  // namespace plenkor
