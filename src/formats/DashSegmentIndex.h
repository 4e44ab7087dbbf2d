// Per-segment lookups over a parsed manifest's duration lists, segment
// templates and segment lists, in plain or encoded form: the library's own
// implementations behind the exported names of the same spelling.
#pragma once

#include <plenkor/DashMpd.h>

#include <cstdint>

namespace plenkor::mpd {

// Widths of one item of the encoded list texts.
constexpr uint32_t kEncodedDurationItemLength = 9;  // 8 hex digits and ';'
constexpr uint32_t kEncodedRangeItemLength = 34;    // 16 hex, '-', 16 hex, ';'

int32_t getDuration(MpdSegmentDurations* list, uint32_t index, uint32_t* out);
int32_t getTimestamp(MpdSegmentDurations* list, uint32_t count, uint64_t* out);
int32_t getDurationFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index, uint32_t* out);
int32_t getTimestampFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                 uint64_t* out);
int32_t getMediaRange(MpdSegmentList* list, uint32_t index, MpdMediaRange* out);
int32_t transcodeDurations(MpdSegmentDurations* list);
int32_t transcodeMediaRanges(MpdSegmentList* list);

// Decodes item `item` of an encoded range text (item 0 is the initialization
// range, item i + 1 media range i).
int32_t decodeRangeItem(const char* encoded, uint32_t encodedLength, uint32_t item,
                        MpdMediaRange* out);

}  // namespace plenkor::mpd
