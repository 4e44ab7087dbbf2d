// The MPD reader's handlers of segment lists in plain and encoded form, their
// URLs and ranges, and Initialization (of a list, or of a SegmentBase).
#include "formats/DashMpdParserInternal.h"

#include "formats/DashMpdParser.h"
#include "formats/DashMpdRecords.h"

namespace plenkor::mpd::reader {
namespace {

// SegmentList and EncodedSegmentList share the owner and the duplicate rule.
int startSegmentList(DashMpd* root, const Element& element, const char* function, bool encoded) {
  MpdRepresentation* representation = currentRepresentation(root);
  if (representation == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  // A representation holds one list, whichever form it has. A second element of either form ends
  // in failure, and the first list stays attached.
  if (representation->segmentList != nullptr) {
    report(function, "Multiple %s and/or %s elements are defined", "SegmentList",
           "EncodedSegmentList");
    return fail(root, STATUS_MPD_DUPLICATE_SEGMENT_LIST);
  }
  // The record comes zeroed, so freeSegmentList can release it from any half-built state below:
  // pointers not yet set are null and are skipped.
  auto* list = allocateRecord<MpdSegmentList>();
  if (list == nullptr) {
    report(function, "Failed to allocate SegmentList object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  if (encoded) {
    // The buffer's contents are undefined, and the zero encodedLength marks it empty. ranges stays
    // null in this form, which is how segmentUrlStartElementFunc recognises a list that takes no
    // plain entries.
    list->encoded = static_cast<char*>(std::malloc(kInitialEncodedRangeBytes));
    if (list->encoded == nullptr) {
      report(function, "Failed to allocate media ranges array");
      freeSegmentList(list);
      return fail(root, STATUS_OUT_OF_MEMORY);
    }
    // Counted in bytes for the encoded form, but in entries for the plain form below. Growth code
    // must use the unit that matches the buffer it grows.
    list->rangeCapacity = kInitialEncodedRangeBytes;
  } else {
    list->ranges = allocateArray<MpdMediaRange>(kInitialRanges);
    if (list->ranges == nullptr) {
      report(function, "Failed to allocate media ranges array");
      freeSegmentList(list);
      return fail(root, STATUS_OUT_OF_MEMORY);
    }
    list->rangeCapacity = kInitialRanges;
    // The URL array is made when the parse is over (storeSegmentUrls).
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("timescale")) return readNumber(a, &list->timescale);
    if (a.is("duration")) return readNumber(a, &list->duration);
    return STATUS_SUCCESS;
  });
  // Nothing in the tree points to the list yet, so it has to be released here.
  if (status != STATUS_SUCCESS) {
    freeSegmentList(list);
    return fail(root, status);
  }
  // From here on the representation owns the list, and freeRepresentation releases it.
  representation->segmentList = list;
  if (encoded) root->textTarget = kEncodedRangesText;
  return 1;
}

int initializationStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr) return fail(root, STATUS_MPD_NO_SEGMENT_LIST);
  // Attributes are gathered in locals and stored only once all have been read, so a bad range
  // leaves the list's earlier initialization and sourceUrl unchanged.
  MpdMediaRange range{};
  bool hasRange = false;
  Attribute sourceUrl{};
  bool hasSourceUrl = false;
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("range")) {
      const int32_t rangeStatus = parseByteRange(a, &range);
      if (rangeStatus != STATUS_SUCCESS) {
        report(function,
               "Parsing initialization range failed with 0x%08x. Value of the range is %.*s",
               static_cast<unsigned>(rangeStatus), printableLength(a.length), a.value);
        return rangeStatus;
      }
      hasRange = true;
    } else if (a.is("sourceURL")) {
      sourceUrl = a;
      hasSourceUrl = true;
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) return fail(root, status);
  // An attribute that is absent leaves its field alone, so a second Initialization replaces only
  // what it names.
  if (hasRange) list->initialization = range;
  if (hasSourceUrl) copyText(list->sourceUrl, sourceUrl);
  return 1;
}

}  // namespace

int segmentListStartElementFunc(DashMpd* root, const Element& element) {
  return startSegmentList(root, element, __func__, false);
}

int encodedSegmentListStartElementFunc(DashMpd* root, const Element& element) {
  return startSegmentList(root, element, __func__, true);
}

int segmentUrlStartElementFunc(ParseState& state, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  DashMpd* root = state.root;
  // The flag is kept apart from the pointer because null is a valid answer too: a run of
  // SegmentURL elements without a list is looked up only once.
  if (!state.segmentUrlListKnown) {
    state.segmentUrlList = currentSegmentList(root);
    state.segmentUrlListKnown = true;
  }
  MpdSegmentList* list = state.segmentUrlList;
  // A list in encoded form has no arrays to receive a plain entry.
  if (list == nullptr || list->ranges == nullptr) {
    return fail(root, STATUS_MPD_NO_SEGMENT_LIST);
  }
  MpdMediaRange range{};
  bool hasRange = false;
  Attribute media{};
  bool hasMedia = false;
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (state.mediaRangeName.matches(a)) {
      const int32_t rangeStatus = parseByteRange(a, &range);
      if (rangeStatus != STATUS_SUCCESS) {
        report(function, "Parsing range failed with 0x%08x. Value of the range is %.*s",
               static_cast<unsigned>(rangeStatus), printableLength(a.length), a.value);
        return rangeStatus;
      }
      // Ranges must follow each other without gap or overlap: after 0-499 the next must start at
      // 500. The first range has nothing to be compared with, and an element without mediaRange
      // stores none, so the check looks back to the last range stored.
      if (list->rangeCount > 0) {
        const MpdMediaRange& previous = list->ranges[list->rangeCount - 1];
        if (range.first != previous.last + 1) {
          report(function,
                 "The value of the ranges are not contiguous. Previous range: %llu-%llu, current "
                 "range: %llu-%llu",
                 static_cast<unsigned long long>(previous.first),
                 static_cast<unsigned long long>(previous.last),
                 static_cast<unsigned long long>(range.first),
                 static_cast<unsigned long long>(range.last));
          return STATUS_RANGES_NOT_CONTIGUOUS;
        }
      }
      hasRange = true;
    } else if (state.mediaName.matches(a)) {
      // This copies only the view. The bytes still belong to the parser, so they must be packed by
      // add() before this handler returns.
      media = a;
      hasMedia = true;
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) return fail(root, status);
  // The range gets its room before the URL is kept, so a failure leaves the list as it was.
  if (hasRange && !reserveOneMore(&list->ranges, list->rangeCount, &list->rangeCapacity)) {
    report(function, "Failed to allocate ranges array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  // add() copies the text and raises list->urlCount itself, while list->urls stays null until
  // store(). The two counts may differ, since an element can carry only one of the attributes.
  if (hasMedia && !state.segmentUrls.add(list, media.value, media.length)) {
    report(function, "Failed to allocate urls array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  // The count rises only now, after both steps that can fail. The index fits because
  // reserveOneMore made room for it.
  if (hasRange) list->ranges[list->rangeCount++] = range;
  return 1;
}

// An Initialization inside a SegmentBase belongs to no segment list; where
// the caller reads SegmentBase itself it is left to that reading.
int initializationElementFunc(ParseState& state, const Element& element) {
  DashMpd* root = state.root;
  // The bounds on depth keep the index between 0 and 5. Answering 1 takes the element without
  // touching the tree; otherwise it would overwrite the initialization of the representation's
  // list, or fail with STATUS_MPD_NO_SEGMENT_LIST if there is none.
  if ((state.flags & kLeaveSegmentBaseFlag) != 0 && root->depth > 0 &&
      root->depth <= kDispatchedLevels && state.openNames[root->depth - 1] != nullptr &&
      equals(asText(state.openNames[root->depth - 1]), "SegmentBase")) {
    return 1;
  }
  return initializationStartElementFunc(root, element);
}

void encodedSegmentListEndElementFunc(DashMpd* root) {
  // Reset before the early return, so that later text is not collected for this list.
  root->textTarget = kNoText;
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr || list->encoded == nullptr) return;
  // A remainder is only reported. The division below rounds down, so an incomplete last item is
  // not counted.
  if (list->encodedLength % kEncodedRangeItemLength != 0) {
    report(__func__,
           "Length of the encoded media ranges list %u is not evenly divisible by the length of "
           "each element %u ",
           list->encodedLength, kEncodedRangeItemLength);
  }
  const uint32_t items = list->encodedLength / kEncodedRangeItemLength;
  // The first item is the initialization range and the rest are media ranges: five items give a
  // rangeCount of 4. The test for zero keeps an empty list from wrapping to the largest unsigned
  // value.
  list->rangeCount = items > 0 ? items - 1 : 0;
  // A failed decode does not fail the parse: the list is kept with a zeroed initialization range.
  // The media ranges stay in encoded form.
  if (decodeRangeItem(list->encoded, list->encodedLength, 0, &list->initialization) !=
      STATUS_SUCCESS) {
    report(__func__, "Failed extracting the init range from the encoded media ranges");
    list->initialization = MpdMediaRange{};
  }
}

// Text may arrive in several pieces, so each call appends to what is there. With no return value,
// running out of memory is signalled through root->status alone.
void encodedSegmentListCharElementFunc(DashMpd* root, const char* text, size_t length) {
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (!appendEncoded(&list->encoded, &list->rangeCapacity, &list->encodedLength, text, length)) {
    report(__func__, "Failed to allocate media ranges array");
    root->status = STATUS_OUT_OF_MEMORY;
  }
}

}  // namespace plenkor::mpd::reader
