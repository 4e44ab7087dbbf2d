// What the source files of the MPD reader share: the limits of the record
// tree, the views of an element and its attributes, the state of one parse,
// the records elements attach to, and the handlers the element table names.
// Only those files include it.
#pragma once

#include <libxml/parser.h>

#include <plenkor/DashMpd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "formats/DashMpdSegmentUrls.h"
#include "formats/DashSegmentIndex.h"
#include "formats/IntegerText.h"

namespace plenkor::mpd::reader {

// ---------------------------------------------------------------------------
// Limits and initial sizes of the record tree.

constexpr int32_t kMinimumTextLength = 128;
constexpr uint32_t kMaxPeriods = 10;
constexpr uint32_t kMaxAdaptationSets = 1000;
constexpr uint32_t kMaxRepresentations = 30;
constexpr uint32_t kMaxProtections = 10;
constexpr uint32_t kMaxDescriptors = 10;
constexpr uint32_t kInitialTimelineEntries = 1024;
constexpr uint32_t kInitialDurations = 4096;
constexpr uint32_t kInitialRanges = 4096;
constexpr uint32_t kInitialEncodedDurationBytes = kInitialDurations * kEncodedDurationItemLength;
constexpr uint32_t kInitialEncodedRangeBytes = kInitialRanges * kEncodedRangeItemLength;
constexpr size_t kMaxByteRangeLength = 512;
constexpr uint32_t kDecimal = 10;
constexpr int kRequiredLibxmlVersion = 20904;

// Which element's character data is being collected (DashMpd::textTarget).
enum TextTarget : int32_t {
  kNoText = 0,
  kBaseUrlText = 1,
  kPsshText = 2,
  kEncodedDurationsText = 3,
  kEncodedRangesText = 4,
  kGroupIdText = 5,
  kExpiresText = 6,
};

// ---------------------------------------------------------------------------
// Diagnostics go to the engine's log as "<function>(): <text>".

void report(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline int printableLength(size_t length) {
  return static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
}

// ---------------------------------------------------------------------------
// Elements, attributes and text fields.

inline const char* asText(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// The first characters are compared inline: most names differ there.
inline bool equals(const char* text, const char* expected) {
  return text != nullptr && text[0] == expected[0] && std::strcmp(text, expected) == 0;
}

struct Attribute {
  const char* localName;
  const char* prefix;
  const char* uri;
  const char* value;  // not NUL-terminated
  size_t length;

  const char* end() const { return value + length; }
  bool valueIs(const char* expected) const {
    return length == std::strlen(expected) && std::memcmp(value, expected, length) == 0;
  }
  bool is(const char* name) const { return prefix == nullptr && equals(localName, name); }
  bool is(const char* wantedPrefix, const char* name) const {
    return equals(prefix, wantedPrefix) && equals(localName, name);
  }
};

struct Element {
  const char* localName;
  const char* prefix;
  int attributeCount;
  const xmlChar** attributes;  // five pointers per attribute

  Attribute attribute(int i) const {
    const xmlChar* const* a = attributes + 5 * i;
    return Attribute{asText(a[0]), asText(a[1]), asText(a[2]), asText(a[3]),
                     static_cast<size_t>(a[4] - a[3])};
  }

  // Calls visit(attribute) in document order until it returns a nonzero status.
  template <typename Visit>
  int32_t forEachAttribute(Visit visit) const {
    for (int i = 0; i < attributeCount; ++i) {
      const int32_t status = visit(attribute(i));
      if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
  }
};

// Copies an attribute value into a text field, cut at the field's capacity.
template <size_t N>
void copyText(char (&field)[N], const Attribute& attribute) {
  const size_t length = std::min(attribute.length, N - 1);
  std::memcpy(field, attribute.value, length);
  field[length] = '\0';
}

// Appends character data to a text field up to its capacity; the rest is dropped.
inline void appendText(char* field, size_t capacity, const char* text, size_t length) {
  const size_t used = strnlen(field, capacity - 1);
  const size_t taken = std::min(length, capacity - 1 - used);
  std::memcpy(field + used, text, taken);
  field[used + taken] = '\0';
}

inline int32_t readNumber(const Attribute& attribute, uint32_t* out) {
  return strtoui32(attribute.value, attribute.end(), kDecimal, out);
}

inline int32_t readFlag(const Attribute& attribute) {
  return attribute.valueIs("true") || attribute.valueIs("1") ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Allocation. Every growth is checked so that a count can never wrap.

template <typename T>
T* allocateRecord() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

template <typename T>
T* allocateArray(uint32_t count) {
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Makes room for one more entry when the array is full, doubling it.
template <typename T>
bool reserveOneMore(T** array, uint32_t count, uint32_t* capacity) {
  if (count < *capacity) return true;
  if (*capacity > std::numeric_limits<uint32_t>::max() / 2) return false;
  const uint32_t grown = *capacity == 0 ? 1 : *capacity * 2;
  void* resized = std::realloc(*array, static_cast<size_t>(grown) * sizeof(T));
  if (resized == nullptr) return false;
  *array = static_cast<T*>(resized);
  *capacity = grown;
  return true;
}

// Appends a chunk of encoded-list text, trimmed at both ends, growing the
// buffer to the larger of twice its capacity and the size needed.
bool appendEncoded(char** buffer, uint32_t* capacity, uint32_t* length, const char* text,
                   size_t size);

// ---------------------------------------------------------------------------
// What one parse works on: the tree it builds, and the segment URLs kept
// packed until the lists are complete.

// The row that served an element name at a level the last time. libxml2
// hands out names from its dictionary, one pointer per name for the whole
// parse, so a run of like elements (thousands of SegmentURL or S) finds its
// row without comparing names again.
struct RowMemo {
  const xmlChar* localName = nullptr;
  const xmlChar* prefix = nullptr;
  uint32_t row = 0;  // the row count when no row of the level serves the name
};

// Deeper elements are not dispatched (see the element table).
constexpr uint32_t kDispatchedLevels = 6;

// An attribute name that a handler of a long run of elements looks for:
// after its first match, libxml2's dictionary pointer for it settles it.
class AttributeName {
 public:
  explicit AttributeName(const char* name) : mName(name) {}

  bool matches(const Attribute& attribute) {
    if (attribute.localName == mSeen && attribute.prefix == nullptr) return true;
    if (!attribute.is(mName)) return false;
    mSeen = attribute.localName;
    return true;
  }

 private:
  const char* mName;
  const char* mSeen = nullptr;
};

struct ParseState {
  ParseState(DashMpd* tree, uint32_t parseFlags) : root(tree), flags(parseFlags) {}

  DashMpd* root;
  uint32_t flags;
  // The name of the element open at each dispatched level.
  const xmlChar* openNames[kDispatchedLevels] = {};
  PendingSegmentUrls segmentUrls;
  RowMemo rowMemos[kDispatchedLevels];
  // The list that SegmentURL elements go to, found once for a run of them:
  // only the start of another element can make another list the current one.
  MpdSegmentList* segmentUrlList = nullptr;
  bool segmentUrlListKnown = false;
  AttributeName mediaRangeName{"mediaRange"};
  AttributeName mediaName{"media"};
};

// ---------------------------------------------------------------------------
// The most recent record of each kind: elements attach to these, not to
// their XML parent.

inline MpdPeriod* currentPeriod(DashMpd* root) {
  MpdInfo* info = root->mpd;
  return info != nullptr && info->periodCount > 0 ? info->periods[info->periodCount - 1] : nullptr;
}

inline MpdAdaptationSet* currentAdaptationSet(DashMpd* root) {
  MpdPeriod* period = currentPeriod(root);
  return period != nullptr && period->adaptationSetCount > 0
             ? period->adaptationSets[period->adaptationSetCount - 1]
             : nullptr;
}

inline MpdRepresentation* currentRepresentation(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr && set->representationCount > 0
             ? set->representations[set->representationCount - 1]
             : nullptr;
}

inline MpdContentProtection* currentProtection(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr && set->contentProtectionCount > 0
             ? set->contentProtections[set->contentProtectionCount - 1]
             : nullptr;
}

inline MpdSegmentList* currentSegmentList(DashMpd* root) {
  MpdRepresentation* representation = currentRepresentation(root);
  return representation != nullptr ? representation->segmentList : nullptr;
}

inline MpdSegmentTemplate* currentTemplate(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr ? set->segmentTemplate : nullptr;
}

inline MpdSegmentTimeline* currentTimeline(DashMpd* root) {
  MpdSegmentTemplate* segmentTemplate = currentTemplate(root);
  return segmentTemplate != nullptr ? segmentTemplate->segmentTimeline : nullptr;
}

inline MpdSegmentDurations* currentDurations(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr ? set->segmentDurations : nullptr;
}

// Every record's baseUrl has the same capacity.
static_assert(sizeof(MpdInfo::baseUrl) == sizeof(MpdPeriod::baseUrl) &&
                  sizeof(MpdPeriod::baseUrl) == sizeof(MpdAdaptationSet::baseUrl) &&
                  sizeof(MpdAdaptationSet::baseUrl) == sizeof(MpdRepresentation::baseUrl),
              "baseUrl capacities differ");
constexpr size_t kBaseUrlCapacity = sizeof(MpdInfo::baseUrl);

// The baseUrl that a BaseURL element fills: that of the innermost current record.
inline char* baseUrlOwner(DashMpd* root) {
  if (MpdRepresentation* representation = currentRepresentation(root))
    return representation->baseUrl;
  if (MpdAdaptationSet* set = currentAdaptationSet(root)) return set->baseUrl;
  if (MpdPeriod* period = currentPeriod(root)) return period->baseUrl;
  if (MpdInfo* info = root->mpd) return info->baseUrl;
  return nullptr;
}

// A start handler answers nonzero when it took the element; on failure it sets
// the root's status, releases what it was building and answers 0.
inline int fail(DashMpd* root, int32_t status) {
  root->status = status;
  return 0;
}

// ---------------------------------------------------------------------------
// Durations and byte ranges.

int32_t readDuration(const char* function, const Attribute& attribute, const char* failureFormat,
                     uint64_t* out);

constexpr const char* kDurationFailure = "Failed to parse duration %.*s";

// "first-last" in decimal, first strictly below last.
int32_t parseByteRange(const Attribute& attribute, MpdMediaRange* out);

// ---------------------------------------------------------------------------
// The handlers the element table names. Start handlers are named as their
// diagnostics name them.

// MPD, its periods, adaptation sets and representations, their descriptors
// and content protection (DashMpdElements.cpp).
int mpdStartElementFunc(DashMpd* root, const Element& element);
int periodStartElementFunc(DashMpd* root, const Element& element);
int utcTimingStartElementFunc(DashMpd* root, const Element& element);
int baseUrlStartElementFunc(DashMpd* root, const Element& element);
int programInformationStartElementFunc(DashMpd* root, const Element& element);
int roleStartElementFunc(DashMpd* root, const Element& element);
int adaptationSetStartElementFunc(DashMpd* root, const Element& element);
int representationStartElementFunc(DashMpd* root, const Element& element);
int protectionStartElementFunc(DashMpd* root, const Element& element);
int psshStartElementFunc(DashMpd* root, const Element& element);
int groupIdStartElementFunc(DashMpd* root, const Element& element);
int expiresStartElementFunc(DashMpd* root, const Element& element);
int supplementalPropertyStartElementFunc(DashMpd* root, const Element& element);
int inbandEventStreamStartElementFunc(DashMpd* root, const Element& element);
int audioChannelConfigurationStartElementFunc(DashMpd* root, const Element& element);
void endText(DashMpd* root);
void baseUrlCharElementFunc(DashMpd* root, const char* text, size_t length);
void psshCharElementFunc(DashMpd* root, const char* text, size_t length);
void groupIdCharElementFunc(DashMpd* root, const char* text, size_t length);
void expiresCharElementFunc(DashMpd* root, const char* text, size_t length);

// The segment template, its timeline, and segment durations in plain and
// encoded form (DashMpdTemplateElements.cpp).
int segmentTemplateStartElementFunc(DashMpd* root, const Element& element);
int segmentTimelineStartElementFunc(DashMpd* root, const Element& element);
int timelineStartElementFunc(DashMpd* root, const Element& element);
int segmentDurationsStartElementFunc(DashMpd* root, const Element& element);
int encodedSegmentDurationsStartElementFunc(DashMpd* root, const Element& element);
int segmentDurationStartElementFunc(DashMpd* root, const Element& element);
void encodedSegmentDurationsEndElementFunc(DashMpd* root);
void encodedSegmentDurationsCharElementFunc(DashMpd* root, const char* text, size_t length);

// Segment lists in plain and encoded form, their URLs, and Initialization
// (DashMpdSegmentListElements.cpp).
int segmentListStartElementFunc(DashMpd* root, const Element& element);
int encodedSegmentListStartElementFunc(DashMpd* root, const Element& element);
int segmentUrlStartElementFunc(ParseState& state, const Element& element);
int initializationElementFunc(ParseState& state, const Element& element);
void encodedSegmentListEndElementFunc(DashMpd* root);
void encodedSegmentListCharElementFunc(DashMpd* root, const char* text, size_t length);

}  // namespace plenkor::mpd::reader
