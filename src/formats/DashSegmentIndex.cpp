/*
 * Answers per-segment questions (duration, start time, byte range) from a manifest's lists, held
 * either as decoded arrays or as hex text. Lookups in those lists prefer the array and otherwise
 * decode one fixed-width item, found by multiplication without scanning the text. The transcode
 * functions turn a whole text into an array, after which the same lookups read that array. Nothing
 * here locks, and transcoding frees the text, so it must not run beside a lookup on the same list.
 */
#include "formats/DashSegmentIndex.h"

#include <cstdlib>

#include "formats/IntegerText.h"

namespace plenkor::mpd {
namespace {

constexpr uint32_t kHexBase = 16;

// Item `item` of an encoded duration text; the caller has checked the index.
int32_t decodeDurationItem(const char* encoded, uint32_t encodedLength, uint32_t item,
                           uint32_t* out) {
  const uint64_t offset = static_cast<uint64_t>(item) * kEncodedDurationItemLength;
  // The parser keeps count within the text; a record altered by its owner
  // must still not make us read past the buffer.
  if (offset + kEncodedDurationItemLength > encodedLength) return STATUS_INVALID_ARG;
  const char* itemText = encoded + offset;
  // The ';' shows that the offset falls on an item boundary; the eight digits before it hold the
  // value, so "0000000A;" gives 10.
  if (itemText[kEncodedDurationItemLength - 1] != ';') return STATUS_MPD_INVALID_VALUE;
  return strtoui32(itemText, itemText + kEncodedDurationItemLength - 1, kHexBase, out);
}

// Releases the encoded text once its decoded array has taken its place.
void releaseEncoded(char** encoded, uint32_t* encodedLength) {
  std::free(*encoded);
  *encoded = nullptr;
  *encodedLength = 0;
}

}  // namespace

int32_t decodeRangeItem(const char* encoded, uint32_t encodedLength, uint32_t item,
                        MpdMediaRange* out) {
  constexpr uint32_t kBoundLength = 16;
  const uint64_t offset = static_cast<uint64_t>(item) * kEncodedRangeItemLength;
  if (encoded == nullptr) return STATUS_INTERNAL_ERROR;
  if (offset + kEncodedRangeItemLength > encodedLength) return STATUS_INVALID_ARG;
  const char* itemText = encoded + offset;
  if (itemText[kBoundLength] != '-' || itemText[kEncodedRangeItemLength - 1] != ';') {
    return STATUS_RANGE_MALFORMED;
  }
  MpdMediaRange range{};
  int32_t status = strtoui64(itemText, itemText + kBoundLength, kHexBase, &range.first);
  if (status != STATUS_SUCCESS) return status;
  const char* lastText = itemText + kBoundLength + 1;
  status = strtoui64(lastText, lastText + kBoundLength, kHexBase, &range.last);
  if (status != STATUS_SUCCESS) return status;
  // A range needs at least two bytes here: first equal to last is refused too. `out` is written
  // only after this check, so a failure leaves it as it was.
  if (range.first >= range.last) return STATUS_RANGE_NOT_ASCENDING;
  *out = range;
  return STATUS_SUCCESS;
}

int32_t getDuration(MpdSegmentDurations* list, uint32_t index, uint32_t* out) {
  if (list == nullptr || out == nullptr) return STATUS_NULL_ARG;
  if (index >= list->count) return STATUS_INVALID_ARG;
  if (list->durations != nullptr) {
    *out = list->durations[index];
    return STATUS_SUCCESS;
  }
  if (list->encoded == nullptr) return STATUS_INTERNAL_ERROR;
  return decodeDurationItem(list->encoded, list->encodedLength, index, out);
}

// Sums the first `count` durations, which is the start of segment `count`: with 4, 4 and 3, a
// count of 2 gives 8. A count beyond the list fails, and `out` then holds the partial sum.
int32_t getTimestamp(MpdSegmentDurations* list, uint32_t count, uint64_t* out) {
  if (out == nullptr) return STATUS_NULL_ARG;
  *out = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t duration = 0;
    const int32_t status = mpd::getDuration(list, i, &duration);
    if (status != STATUS_SUCCESS) return status;
    *out += duration;
  }
  return STATUS_SUCCESS;
}

// Walks the entries, each standing for r + 1 segments. With t=0, d=5, r=2 and then t=15, d=4, r=0,
// index 3 passes the first entry (segments 0 to 2), and the second gives 15 + 0 * 4 = 15.
int32_t getTimestampFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                 uint64_t* out) {
  if (segmentTemplate == nullptr || segmentTemplate->segmentTimeline == nullptr ||
      segmentTemplate->segmentTimeline->entries == nullptr || out == nullptr) {
    return STATUS_NULL_ARG;
  }
  const MpdSegmentTimeline& timeline = *segmentTemplate->segmentTimeline;
  uint64_t first = 0;  // number of the entry's first segment
  for (uint32_t i = 0; i < timeline.entryCount; ++i) {
    const MpdTimelineEntry& entry = timeline.entries[i];
    // Entries that end before the index were passed over, so `first` is at most `index` here and
    // the subtraction below does not wrap.
    if (first + entry.r >= index) {
      *out = entry.t + (index - first) * static_cast<uint64_t>(entry.d);
      return STATUS_SUCCESS;
    }
    first += static_cast<uint64_t>(entry.r) + 1;
  }
  return STATUS_INVALID_ARG;
}

int32_t getDurationFromTemplate(MpdSegmentTemplate* segmentTemplate, uint32_t index,
                                uint32_t* out) {
  if (segmentTemplate == nullptr || segmentTemplate->segmentTimeline == nullptr ||
      segmentTemplate->segmentTimeline->entries == nullptr || out == nullptr) {
    return STATUS_NULL_ARG;
  }
  const MpdSegmentTimeline& timeline = *segmentTemplate->segmentTimeline;
  uint64_t covered = 0;
  for (uint32_t i = 0; i < timeline.entryCount; ++i) {
    const MpdTimelineEntry& entry = timeline.entries[i];
    *out = entry.d;
    covered += static_cast<uint64_t>(entry.r) + 1;
    // Stops at the entry holding the index: if the first has r=2, covered is 3, so index 2 stops
    // there and index 3 goes on.
    if (covered > index) break;
  }
  return STATUS_SUCCESS;
}

int32_t getMediaRange(MpdSegmentList* list, uint32_t index, MpdMediaRange* out) {
  if (list == nullptr || out == nullptr) return STATUS_NULL_ARG;
  if (index >= list->rangeCount) return STATUS_INVALID_ARG;
  if (list->ranges != nullptr) {
    *out = list->ranges[index];
    return STATUS_SUCCESS;
  }
  return decodeRangeItem(list->encoded, list->encodedLength, index + 1, out);
}

// Decodes into a fresh array and swaps it in only when every item was read, so a failure leaves
// the list with its text. A list already decoded, or empty, is left alone and counts as success.
int32_t transcodeDurations(MpdSegmentDurations* list) {
  if (list == nullptr) return STATUS_NULL_ARG;
  if (list->durations != nullptr || list->count == 0) return STATUS_SUCCESS;
  if (list->encoded == nullptr) return STATUS_INTERNAL_ERROR;
  auto* durations = static_cast<uint32_t*>(std::calloc(list->count, sizeof(uint32_t)));
  if (durations == nullptr) return STATUS_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < list->count; ++i) {
    const int32_t status = decodeDurationItem(list->encoded, list->encodedLength, i, &durations[i]);
    if (status != STATUS_SUCCESS) {
      std::free(durations);
      return status;
    }
  }
  releaseEncoded(&list->encoded, &list->encodedLength);
  list->durations = durations;
  list->capacity = list->count;
  return STATUS_SUCCESS;
}

int32_t transcodeMediaRanges(MpdSegmentList* list) {
  if (list == nullptr) return STATUS_NULL_ARG;
  if (list->ranges != nullptr || list->rangeCount == 0) return STATUS_SUCCESS;
  auto* ranges = static_cast<MpdMediaRange*>(std::calloc(list->rangeCount, sizeof(MpdMediaRange)));
  if (ranges == nullptr) return STATUS_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < list->rangeCount; ++i) {
    int32_t status = decodeRangeItem(list->encoded, list->encodedLength, i + 1, &ranges[i]);
    // Each range must begin right after the one before: 0-99 is followed by 100. `i > 0` keeps the
    // first range, which has no predecessor, out of the test.
    if (status == STATUS_SUCCESS && i > 0 && ranges[i].first != ranges[i - 1].last + 1) {
      status = STATUS_RANGES_NOT_CONTIGUOUS;
    }
    if (status != STATUS_SUCCESS) {
      std::free(ranges);
      return status;
    }
  }
  releaseEncoded(&list->encoded, &list->encodedLength);
  list->ranges = ranges;
  list->rangeCapacity = list->rangeCount;
  return STATUS_SUCCESS;
}

}  // namespace plenkor::mpd
