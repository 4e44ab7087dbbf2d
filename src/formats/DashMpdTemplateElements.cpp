// The MPD reader's handlers of the segment template, its timeline, and the
// segment durations in plain and encoded form.
#include "formats/DashMpdParserInternal.h"

#include "formats/DashMpdRecords.h"

namespace plenkor::mpd::reader {
namespace {

// SegmentDurations and EncodedSegmentDurations share the owner and the
// duplicate rule; `encoded` picks the form.
int startDurationList(DashMpd* root, const Element& element, const char* function, bool encoded) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  // Both forms are kept in the one segmentDurations field, so a set that holds a plain list
  // refuses an encoded one just as it refuses a second plain one.
  if (set->segmentDurations != nullptr) {
    report(function, "Multiple %s and/or %s elements are defined", "SegmentDurations",
           "EncodedSegmentDurations");
    return fail(root, STATUS_MPD_DUPLICATE_SEGMENT_DURATIONS);
  }
  auto* list = allocateRecord<MpdSegmentDurations>();
  if (list == nullptr) {
    report(function, "Failed to allocate SegmentDurations object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  if (encoded) {
    list->encoded = static_cast<char*>(std::malloc(kInitialEncodedDurationBytes));
    // The capacity counts bytes of text in this form and entries of the array in the plain one.
    list->capacity = kInitialEncodedDurationBytes;
  } else {
    list->durations = allocateArray<uint32_t>(kInitialDurations);
    list->capacity = kInitialDurations;
  }
  // Only the pointer of the chosen form was assigned above, so this test depends on the other one
  // being null in a fresh record.
  if (list->encoded == nullptr && list->durations == nullptr) {
    report(function, "Failed to allocate durations array");
    freeSegmentDurations(list);
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    return a.is("timescale") ? readNumber(a, &list->timescale) : STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeSegmentDurations(list);
    return fail(root, status);
  }
  // The set gets the list only once it is complete. Until here nothing but this function can reach
  // it, so each failure after its allocation has to free it.
  set->segmentDurations = list;
  // Text that follows belongs to the encoded list until its end handler puts the target back to
  // kNoText. A plain list takes its values from the attributes of child elements and asks for no
  // text.
  if (encoded) root->textTarget = kEncodedDurationsText;
  return 1;
}

}  // namespace

// A set takes one template, and a second is an error. The record is filled before it is attached,
// so a number that cannot be read leaves the set without a template instead of with half of one.
int segmentTemplateStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  if (set->segmentTemplate != nullptr) {
    report(__func__, "Multiple %s elements are defined", "SegmentTemplate");
    return fail(root, STATUS_MPD_DUPLICATE_SEGMENT_TEMPLATE);
  }
  auto* segmentTemplate = allocateRecord<MpdSegmentTemplate>();
  if (segmentTemplate == nullptr) {
    report(__func__, "Failed to allocate SegmenttEMPLATE object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("timescale")) return readNumber(a, &segmentTemplate->timescale);
    if (a.is("duration")) return readNumber(a, &segmentTemplate->duration);
    if (a.is("startNumber")) return readNumber(a, &segmentTemplate->startNumber);
    if (a.is("presentationTimeOffset"))
      return readNumber(a, &segmentTemplate->presentationTimeOffset);
    // Copying a text yields no status, so only the number attributes above can refuse the element.
    if (a.is("media")) {
      copyText(segmentTemplate->media, a);
    } else if (a.is("initialization")) {
      copyText(segmentTemplate->initialization, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeSegmentTemplate(segmentTemplate);
    return fail(root, status);
  }
  set->segmentTemplate = segmentTemplate;
  return 1;
}

// Attaches an empty timeline to the current template; timelineStartElementFunc then adds the
// entries one by one. The element's own attributes are not looked at.
int segmentTimelineStartElementFunc(DashMpd* root, const Element&) {
  MpdSegmentTemplate* segmentTemplate = currentTemplate(root);
  if (segmentTemplate == nullptr) return fail(root, STATUS_MPD_NO_SEGMENT_TEMPLATE);
  auto* timeline = allocateRecord<MpdSegmentTimeline>();
  if (timeline == nullptr) {
    report(__func__, "Failed to allocate SegmentTimeline object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  timeline->entries = allocateArray<MpdTimelineEntry>(kInitialTimelineEntries);
  if (timeline->entries == nullptr) {
    report(__func__, "Failed to allocate timelines array");
    freeSegmentTimeline(timeline);
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  timeline->entryCapacity = kInitialTimelineEntries;
  // A further timeline in the same template replaces the earlier one. The old one is freed only
  // now, when the new one is complete, so a failed allocation above leaves the template as it was.
  freeSegmentTimeline(segmentTemplate->segmentTimeline);
  segmentTemplate->segmentTimeline = timeline;
  return 1;
}

// Reads one entry into a local record and appends it last, so an attribute that cannot be read
// leaves the timeline unchanged.
int timelineStartElementFunc(DashMpd* root, const Element& element) {
  MpdSegmentTimeline* timeline = currentTimeline(root);
  if (timeline == nullptr) return fail(root, STATUS_MPD_INVALID_VALUE);
  MpdTimelineEntry entry{};
  // Tells a t that was given as 0 from one that was left out; entry.t is 0 in both cases.
  bool hasStart = false;
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("d")) return readNumber(a, &entry.d);
    if (a.is("r")) return readNumber(a, &entry.r);
    if (a.is("t")) {
      hasStart = true;
      return strtoui64(a.value, a.end(), kDecimal, &entry.t);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) return fail(root, status);
  // An entry without t starts where the one before it ended (the first one at
  // 0), so the record holds every entry's real start.
  if (!hasStart && timeline->entryCount > 0) {
    const MpdTimelineEntry& previous = timeline->entries[timeline->entryCount - 1];
    // r counts repeats after the first segment, so an entry covers r + 1 segments: after t=100,
    // d=50, r=2 the next one starts at 100 + 3 * 50 = 250. The cast comes before the addition so
    // that the sum and the product are worked out in 64 bits.
    entry.t = previous.t + (static_cast<uint64_t>(previous.r) + 1) * previous.d;
  }
  // Growing may move the array, so no reference into it, such as the one to the previous entry,
  // may be held across this call.
  if (!reserveOneMore(&timeline->entries, timeline->entryCount, &timeline->entryCapacity)) {
    report(__func__, "Failed to allocate timeline array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  timeline->entries[timeline->entryCount++] = entry;
  return 1;
}

int segmentDurationsStartElementFunc(DashMpd* root, const Element& element) {
  return startDurationList(root, element, __func__, false);
}

int encodedSegmentDurationsStartElementFunc(DashMpd* root, const Element& element) {
  return startDurationList(root, element, __func__, true);
}

// Appends one duration to a plain list. An entry without d is stored as 0 here and is refused
// later, when processSegmentDurations validates the list.
int segmentDurationStartElementFunc(DashMpd* root, const Element& element) {
  MpdSegmentDurations* list = currentDurations(root);
  // A list in encoded form has no array to receive a plain entry.
  if (list == nullptr || list->durations == nullptr) return fail(root, STATUS_MPD_INVALID_VALUE);
  uint32_t duration = 0;
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    return a.is("d") ? readNumber(a, &duration) : STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) return fail(root, status);
  if (!reserveOneMore(&list->durations, list->count, &list->capacity)) {
    report(__func__, "Failed to allocate durations array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  list->durations[list->count++] = duration;
  return 1;
}

void encodedSegmentDurationsEndElementFunc(DashMpd* root) {
  // The target is cleared before the checks below, so text after the element is not taken for
  // durations even when there is no encoded list.
  root->textTarget = kNoText;
  MpdSegmentDurations* list = currentDurations(root);
  if (list == nullptr || list->encoded == nullptr) return;
  // An uneven length is reported but does not fail the parse: the division below drops the
  // incomplete item at the end.
  if (list->encodedLength % kEncodedDurationItemLength != 0) {
    report(__func__,
           "Length of the encoded segment durations list %u is not evenly divisible by the length "
           "of each "
           "element %u ",
           list->encodedLength, kEncodedDurationItemLength);
  }
  list->count = list->encodedLength / kEncodedDurationItemLength;
}

// Appends to what is already there, so text that arrives in several calls is joined in order. The
// items are counted only in the end handler, when the length is final.
void encodedSegmentDurationsCharElementFunc(DashMpd* root, const char* text, size_t length) {
  MpdSegmentDurations* list = currentDurations(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (!appendEncoded(&list->encoded, &list->capacity, &list->encodedLength, text, length)) {
    report(__func__, "Failed to allocate durations array");
    // This handler returns nothing, so the failure is left in the root's status.
    root->status = STATUS_OUT_OF_MEMORY;
  }
}

}  // namespace plenkor::mpd::reader
