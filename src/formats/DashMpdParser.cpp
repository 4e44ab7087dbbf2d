#include "formats/DashMpdParser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "formats/DashMpdRecords.h"
#include "formats/DashMpdSegmentUrls.h"
#include "formats/DashMpdValidation.h"
#include "formats/DashSegmentIndex.h"
#include "formats/IntegerText.h"
#include "formats/IsoDuration.h"
#include "formats/ManifestDiagnostics.h"

namespace plenkor::mpd {
namespace {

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
void report(const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatManifestDiagnostic(format, args);
  va_end(args);
  logManifestDiagnostic(function, text);
}

int printableLength(size_t length) {
  return static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
}

// ---------------------------------------------------------------------------
// Elements, attributes and text fields.

const char* asText(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// The first characters are compared inline: most names differ there.
bool equals(const char* text, const char* expected) {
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
    return Attribute{asText(a[0]), asText(a[1]), asText(a[2]), asText(a[3]), static_cast<size_t>(a[4] - a[3])};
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
void appendText(char* field, size_t capacity, const char* text, size_t length) {
  const size_t used = strnlen(field, capacity - 1);
  const size_t taken = std::min(length, capacity - 1 - used);
  std::memcpy(field + used, text, taken);
  field[used + taken] = '\0';
}

int32_t readNumber(const Attribute& attribute, uint32_t* out) {
  return strtoui32(attribute.value, attribute.end(), kDecimal, out);
}

int32_t readFlag(const Attribute& attribute) { return attribute.valueIs("true") || attribute.valueIs("1") ? 1 : 0; }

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

bool isTrimmedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Appends a chunk of encoded-list text, trimmed at both ends, growing the
// buffer to the larger of twice its capacity and the size needed.
bool appendEncoded(char** buffer, uint32_t* capacity, uint32_t* length, const char* text, size_t size) {
  while (size > 0 && isTrimmedSpace(text[0])) {
    ++text;
    --size;
  }
  while (size > 0 && isTrimmedSpace(text[size - 1])) --size;
  if (size == 0) return true;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  if (size > kMax - *length) return false;
  const uint32_t needed = *length + static_cast<uint32_t>(size);
  if (needed > *capacity) {
    const uint64_t doubled = static_cast<uint64_t>(*capacity) * 2;
    const uint32_t grown = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(doubled, needed), kMax));
    void* resized = std::realloc(*buffer, grown);
    if (resized == nullptr) return false;
    *buffer = static_cast<char*>(resized);
    *capacity = grown;
  }
  std::memcpy(*buffer + *length, text, size);
  *length = needed;
  return true;
}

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

MpdPeriod* currentPeriod(DashMpd* root) {
  MpdInfo* info = root->mpd;
  return info != nullptr && info->periodCount > 0 ? info->periods[info->periodCount - 1] : nullptr;
}

MpdAdaptationSet* currentAdaptationSet(DashMpd* root) {
  MpdPeriod* period = currentPeriod(root);
  return period != nullptr && period->adaptationSetCount > 0 ? period->adaptationSets[period->adaptationSetCount - 1]
                                                             : nullptr;
}

MpdRepresentation* currentRepresentation(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr && set->representationCount > 0 ? set->representations[set->representationCount - 1] : nullptr;
}

MpdContentProtection* currentProtection(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr && set->contentProtectionCount > 0 ? set->contentProtections[set->contentProtectionCount - 1]
                                                           : nullptr;
}

MpdSegmentList* currentSegmentList(DashMpd* root) {
  MpdRepresentation* representation = currentRepresentation(root);
  return representation != nullptr ? representation->segmentList : nullptr;
}

MpdSegmentTemplate* currentTemplate(DashMpd* root) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  return set != nullptr ? set->segmentTemplate : nullptr;
}

MpdSegmentTimeline* currentTimeline(DashMpd* root) {
  MpdSegmentTemplate* segmentTemplate = currentTemplate(root);
  return segmentTemplate != nullptr ? segmentTemplate->segmentTimeline : nullptr;
}

MpdSegmentDurations* currentDurations(DashMpd* root) {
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
char* baseUrlOwner(DashMpd* root) {
  if (MpdRepresentation* representation = currentRepresentation(root)) return representation->baseUrl;
  if (MpdAdaptationSet* set = currentAdaptationSet(root)) return set->baseUrl;
  if (MpdPeriod* period = currentPeriod(root)) return period->baseUrl;
  if (MpdInfo* info = root->mpd) return info->baseUrl;
  return nullptr;
}

// A start handler answers nonzero when it took the element; on failure it sets
// the root's status, releases what it was building and answers 0.
int fail(DashMpd* root, int32_t status) {
  root->status = status;
  return 0;
}

// ---------------------------------------------------------------------------
// Durations and byte ranges.

int32_t readDuration(const char* function, const Attribute& attribute, const char* failureFormat, uint64_t* out) {
  if (!parseIsoDuration(attribute.value, attribute.length, out)) {
    report(function, failureFormat, printableLength(attribute.length), attribute.value);
    return STATUS_MPD_INVALID_VALUE;
  }
  return STATUS_SUCCESS;
}

constexpr const char* kDurationFailure = "Failed to parse duration %.*s";

// Reads the decimal digits from p on, up to end or the first other
// character. Answers where they stop, or null when there are none or more
// than 19 (which could overflow and are left to the general conversion).
const char* readPlainDecimal(const char* p, const char* end, uint64_t* out) {
  constexpr ptrdiff_t kSafeDigits = 19;
  const char* const limit = end - p > kSafeDigits ? p + kSafeDigits : end;
  const char* const start = p;
  uint64_t value = 0;
  for (; p != limit; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  if (p == start || (p == limit && limit != end && static_cast<unsigned>(*p - '0') <= 9)) return nullptr;
  *out = value;
  return p;
}

// "first-last" in decimal, first strictly below last.
int32_t parseByteRange(const Attribute& attribute, MpdMediaRange* out) {
  if (attribute.length > kMaxByteRangeLength) return STATUS_RANGE_TOO_LONG;
  // Every segment of a list has a range, so the usual form (digits, "-",
  // digits) is read in one pass; anything else takes the general
  // conversions, which tell what is wrong with it.
  MpdMediaRange plain{};
  const char* afterFirst = readPlainDecimal(attribute.value, attribute.end(), &plain.first);
  if (afterFirst != nullptr && afterFirst != attribute.end() && *afterFirst == '-' &&
      readPlainDecimal(afterFirst + 1, attribute.end(), &plain.last) == attribute.end()) {
    if (plain.first >= plain.last) return STATUS_RANGE_NOT_ASCENDING;
    *out = plain;
    return STATUS_SUCCESS;
  }
  const char* separator = static_cast<const char*>(std::memchr(attribute.value, '-', attribute.length));
  if (separator == nullptr) return STATUS_RANGE_NO_SEPARATOR;
  if (separator == attribute.value) return STATUS_RANGE_MALFORMED;
  MpdMediaRange range{};
  int32_t status = strtoui64(attribute.value, separator, kDecimal, &range.first);
  if (status != STATUS_SUCCESS) return status;
  status = strtoui64(separator + 1, attribute.end(), kDecimal, &range.last);
  if (status != STATUS_SUCCESS) return status;
  if (range.first >= range.last) return STATUS_RANGE_NOT_ASCENDING;
  *out = range;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start handlers, one per known element. Each is named as its diagnostics
// name it.

int mpdStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  auto* info = allocateRecord<MpdInfo>();
  if (info == nullptr) {
    report(__func__, "Failed to allocate MPD object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("xsi", "schemaLocation")) {
      copyText(info->schemaLocation, a);
    } else if (a.is("type")) {
      info->type = a.valueIs("dynamic") ? 1 : 0;
    } else if (a.is("mediaPresentationDuration")) {
      return readDuration(function, a, kDurationFailure, &info->mediaPresentationDuration);
    } else if (a.is("minBufferTime")) {
      return readDuration(function, a, kDurationFailure, &info->minBufferTime);
    } else if (a.is("minimumUpdatePeriod")) {
      return readDuration(function, a, kDurationFailure, &info->minimumUpdatePeriod);
    } else if (a.is("suggestedPresentationDelay")) {
      return readDuration(function, a, kDurationFailure, &info->suggestedPresentationDelay);
    } else if (a.is("timeShiftBufferDepth")) {
      return readDuration(function, a, kDurationFailure, &info->timeShiftBufferDepth);
    } else if (a.is("maxSegmentDuration")) {
      return readDuration(function, a, "Failed to parse max segment duration %.*s", &info->maxSegmentDuration);
    } else if (a.is("availabilityStartTime")) {
      copyText(info->availabilityStartTime, a);
    } else if (a.is("profiles")) {
      copyText(info->profiles, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeMpdInfo(info);
    return fail(root, status);
  }
  root->mpd = info;
  return 1;
}

int periodStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  if (info->periodCount >= kMaxPeriods) {
    report(__func__, "Found more Period elements than expected %d", static_cast<int>(kMaxPeriods));
    return fail(root, STATUS_MPD_TOO_MANY_PERIODS);
  }
  auto* period = allocateRecord<MpdPeriod>();
  if (period == nullptr) {
    report(__func__, "Failed to allocate Period object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("start")) return readDuration(function, a, kDurationFailure, &period->start);
    if (a.is("id")) copyText(period->id, a);
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freePeriod(period);
    return fail(root, status);
  }
  info->periods[info->periodCount++] = period;
  return 1;
}

int utcTimingStartElementFunc(DashMpd* root, const Element& element) {
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("value")) copyText(info->utcTiming, a);
    return STATUS_SUCCESS;
  });
  return 1;
}

int baseUrlStartElementFunc(DashMpd* root, const Element&) {
  char* baseUrl = baseUrlOwner(root);
  if (baseUrl == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  baseUrl[0] = '\0';
  root->textTarget = kBaseUrlText;
  return 1;
}

int programInformationStartElementFunc(DashMpd* root, const Element&) {
  MpdInfo* info = root->mpd;
  if (info == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  auto* programInformation = allocateRecord<MpdProgramInformation>();
  if (programInformation == nullptr) {
    report(__func__, "Failed to allocate Program Information object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  freeProgramInformation(info->programInformation);
  info->programInformation = programInformation;
  return 1;
}

// Fills a descriptor from schemeIdUri and value.
void readDescriptor(const Element& element, MpdDescriptor* descriptor) {
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(descriptor->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(descriptor->value, a);
    }
    return STATUS_SUCCESS;
  });
}

int roleStartElementFunc(DashMpd* root, const Element& element) {
  MpdProgramInformation* programInformation = root->mpd != nullptr ? root->mpd->programInformation : nullptr;
  if (programInformation == nullptr) return fail(root, STATUS_MPD_NO_DESCRIPTOR_OWNER);
  if (programInformation->roleCount >= kMaxDescriptors) {
    report(__func__,
           "Unable to store Role object. The ProgramInformation element already contains the maximum number "
           "of Role elements");
    return 1;
  }
  auto* role = allocateRecord<MpdDescriptor>();
  if (role == nullptr) {
    report(__func__, "Failed to allocate Role object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  readDescriptor(element, role);
  programInformation->roles[programInformation->roleCount++] = role;
  return 1;
}

int adaptationSetStartElementFunc(DashMpd* root, const Element& element) {
  MpdPeriod* period = currentPeriod(root);
  if (period == nullptr) return fail(root, STATUS_MPD_NO_PARENT);
  if (period->adaptationSetCount >= kMaxAdaptationSets) {
    report(__func__, "Found more AdaptationSet elements than expected %d", static_cast<int>(kMaxAdaptationSets));
    return fail(root, STATUS_MPD_TOO_MANY_ADAPTATION_SETS);
  }
  auto* set = allocateRecord<MpdAdaptationSet>();
  if (set == nullptr) {
    report(__func__, "Failed to allocate AdaptationSet object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.prefix != nullptr || a.uri != nullptr) return STATUS_SUCCESS;
    if (a.is("group")) return readNumber(a, &set->group);
    if (a.is("subsegmentStartsWithSAP")) return readNumber(a, &set->subsegmentStartsWithSAP);
    if (a.is("startWithSAP")) return readNumber(a, &set->startWithSAP);
    if (a.is("segmentAlignment")) {
      set->segmentAlignment = readFlag(a);
    } else if (a.is("subsegmentAlignment")) {
      set->subsegmentAlignment = readFlag(a);
    } else if (a.is("bitstreamSwitching")) {
      set->bitstreamSwitching = readFlag(a);
    } else if (a.is("mimeType")) {
      copyText(set->mimeType, a);
    } else if (a.is("lang")) {
      copyText(set->lang, a);
    } else if (a.is("contentType")) {
      copyText(set->contentType, a);
    } else if (a.is("par")) {
      copyText(set->par, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeAdaptationSet(set);
    return fail(root, status);
  }
  period->adaptationSets[period->adaptationSetCount++] = set;
  return 1;
}

int representationStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->representationCount >= kMaxRepresentations) {
    report(__func__, "Found more Representation elements than expected %d", static_cast<int>(kMaxRepresentations));
    return fail(root, STATUS_MPD_TOO_MANY_REPRESENTATIONS);
  }
  auto* representation = allocateRecord<MpdRepresentation>();
  if (representation == nullptr) {
    report(__func__, "Failed to allocate Representation object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("audioSamplingRate")) return readNumber(a, &representation->audioSamplingRate);
    if (a.is("bandwidth")) return readNumber(a, &representation->bandwidth);
    if (a.is("width")) return readNumber(a, &representation->width);
    if (a.is("height")) return readNumber(a, &representation->height);
    if (a.is("startWithSAP")) return readNumber(a, &representation->startWithSAP);
    if (a.is("qualityRanking")) return readNumber(a, &representation->qualityRanking);
    if (a.is("id")) {
      copyText(representation->id, a);
    } else if (a.is("codecs")) {
      copyText(representation->codecs, a);
    } else if (a.is("codecPrivateData")) {
      copyText(representation->codecPrivateData, a);
    } else if (a.is("frameRate")) {
      copyText(representation->frameRate, a);
    } else if (a.is("sar")) {
      copyText(representation->sar, a);
    } else if (a.is("mimeType")) {
      copyText(representation->mimeType, a);
    }
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    freeRepresentation(representation);
    return fail(root, status);
  }
  set->representations[set->representationCount++] = representation;
  return 1;
}

int protectionStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->contentProtectionCount >= kMaxProtections) {
    report(__func__, "Found more Protection elements than expected %d", static_cast<int>(kMaxProtections));
    return fail(root, STATUS_MPD_TOO_MANY_PROTECTIONS);
  }
  auto* protection = allocateRecord<MpdContentProtection>();
  if (protection == nullptr) {
    report(__func__, "Failed to allocate Protection object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(protection->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(protection->value, a);
    } else if (a.is("cenc", "default_KID")) {
      copyText(protection->defaultKid, a);
    } else if (a.is("groupId")) {
      copyText(protection->groupId, a);
    } else if (a.is("expires")) {
      copyText(protection->expires, a);
    }
    return STATUS_SUCCESS;
  });
  set->contentProtections[set->contentProtectionCount++] = protection;
  return 1;
}

// pssh, groupId and expires: text elements of the current content protection.
int startProtectionText(DashMpd* root, char* field, TextTarget target) {
  field[0] = '\0';
  root->textTarget = target;
  return 1;
}

int psshStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->pssh, kPsshText);
}

int groupIdStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->groupId, kGroupIdText);
}

int expiresStartElementFunc(DashMpd* root, const Element&) {
  MpdContentProtection* protection = currentProtection(root);
  if (protection == nullptr) return fail(root, STATUS_MPD_NO_CONTENT_PROTECTION);
  return startProtectionText(root, protection->expires, kExpiresText);
}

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
    if (a.is("presentationTimeOffset")) return readNumber(a, &segmentTemplate->presentationTimeOffset);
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
  freeSegmentTimeline(segmentTemplate->segmentTimeline);
  segmentTemplate->segmentTimeline = timeline;
  return 1;
}

int timelineStartElementFunc(DashMpd* root, const Element& element) {
  MpdSegmentTimeline* timeline = currentTimeline(root);
  if (timeline == nullptr) return fail(root, STATUS_MPD_INVALID_VALUE);
  MpdTimelineEntry entry{};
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
    entry.t = previous.t + (static_cast<uint64_t>(previous.r) + 1) * previous.d;
  }
  if (!reserveOneMore(&timeline->entries, timeline->entryCount, &timeline->entryCapacity)) {
    report(__func__, "Failed to allocate timeline array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  timeline->entries[timeline->entryCount++] = entry;
  return 1;
}

// SegmentDurations and EncodedSegmentDurations share the owner and the
// duplicate rule; `encoded` picks the form.
int startDurationList(DashMpd* root, const Element& element, const char* function, bool encoded) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->segmentDurations != nullptr) {
    report(function, "Multiple %s and/or %s elements are defined", "SegmentDurations", "EncodedSegmentDurations");
    return fail(root, STATUS_MPD_DUPLICATE_SEGMENT_DURATIONS);
  }
  auto* list = allocateRecord<MpdSegmentDurations>();
  if (list == nullptr) {
    report(function, "Failed to allocate SegmentDurations object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  if (encoded) {
    list->encoded = static_cast<char*>(std::malloc(kInitialEncodedDurationBytes));
    list->capacity = kInitialEncodedDurationBytes;
  } else {
    list->durations = allocateArray<uint32_t>(kInitialDurations);
    list->capacity = kInitialDurations;
  }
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
  set->segmentDurations = list;
  if (encoded) root->textTarget = kEncodedDurationsText;
  return 1;
}

int segmentDurationsStartElementFunc(DashMpd* root, const Element& element) {
  return startDurationList(root, element, __func__, false);
}

int encodedSegmentDurationsStartElementFunc(DashMpd* root, const Element& element) {
  return startDurationList(root, element, __func__, true);
}

int segmentDurationStartElementFunc(DashMpd* root, const Element& element) {
  MpdSegmentDurations* list = currentDurations(root);
  // A list in encoded form has no array to receive a plain entry.
  if (list == nullptr || list->durations == nullptr) return fail(root, STATUS_MPD_INVALID_VALUE);
  uint32_t duration = 0;
  const int32_t status = element.forEachAttribute(
      [&](const Attribute& a) -> int32_t { return a.is("d") ? readNumber(a, &duration) : STATUS_SUCCESS; });
  if (status != STATUS_SUCCESS) return fail(root, status);
  if (!reserveOneMore(&list->durations, list->count, &list->capacity)) {
    report(__func__, "Failed to allocate durations array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  list->durations[list->count++] = duration;
  return 1;
}

int supplementalPropertyStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_DESCRIPTOR_OWNER);
  MpdRepresentation* representation = currentRepresentation(root);
  MpdDescriptor** list =
      representation != nullptr ? representation->supplementalProperties : set->supplementalProperties;
  uint32_t* count =
      representation != nullptr ? &representation->supplementalPropertyCount : &set->supplementalPropertyCount;
  if (*count >= kMaxDescriptors) {
    report(__func__,
           "Unable to store SupplementalProperty object. The AdaptationSet element already contains the maximum "
           "number of SupplementalProperty elements");
    return 1;
  }
  auto* property = allocateRecord<MpdDescriptor>();
  if (property == nullptr) {
    report(__func__, "Failed to allocate SupplementalProperty object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  readDescriptor(element, property);
  list[(*count)++] = property;
  return 1;
}

int inbandEventStreamStartElementFunc(DashMpd* root, const Element& element) {
  MpdAdaptationSet* set = currentAdaptationSet(root);
  if (set == nullptr) return fail(root, STATUS_MPD_NO_ADAPTATION_SET);
  if (set->inbandEventStream != nullptr) {
    report(__func__, "Multiple %s elements are defined", "InbandEventStream");
    return fail(root, STATUS_MPD_DUPLICATE_INBAND_EVENT_STREAM);
  }
  auto* stream = allocateRecord<MpdInbandEventStream>();
  if (stream == nullptr) {
    report(__func__, "Failed to allocate InbandEventStreamEnd object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("value")) return strtoi32(a.value, a.end(), kDecimal, &stream->value);
    if (a.is("schemeIdUri")) copyText(stream->schemeIdUri, a);
    return STATUS_SUCCESS;
  });
  if (status != STATUS_SUCCESS) {
    std::free(stream);
    return fail(root, status);
  }
  set->inbandEventStream = stream;
  return 1;
}

int audioChannelConfigurationStartElementFunc(DashMpd* root, const Element& element) {
  MpdRepresentation* representation = currentRepresentation(root);
  if (representation == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  if (representation->audioChannelConfiguration != nullptr) {
    report(__func__, "Multiple %s elements are defined", "AudioChannelConfiguration");
    return fail(root, STATUS_MPD_DUPLICATE_AUDIO_CHANNEL_CONFIGURATION);
  }
  auto* configuration = allocateRecord<MpdAudioChannelConfiguration>();
  if (configuration == nullptr) {
    report(__func__, "Failed to allocate AudioChannelConfiguration object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("schemeIdUri")) {
      copyText(configuration->schemeIdUri, a);
    } else if (a.is("value")) {
      copyText(configuration->value, a);
    }
    return STATUS_SUCCESS;
  });
  representation->audioChannelConfiguration = configuration;
  return 1;
}

// SegmentList and EncodedSegmentList share the owner and the duplicate rule.
int startSegmentList(DashMpd* root, const Element& element, const char* function, bool encoded) {
  MpdRepresentation* representation = currentRepresentation(root);
  if (representation == nullptr) return fail(root, STATUS_MPD_NO_OWNER);
  if (representation->segmentList != nullptr) {
    report(function, "Multiple %s and/or %s elements are defined", "SegmentList", "EncodedSegmentList");
    return fail(root, STATUS_MPD_DUPLICATE_SEGMENT_LIST);
  }
  auto* list = allocateRecord<MpdSegmentList>();
  if (list == nullptr) {
    report(function, "Failed to allocate SegmentList object");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  if (encoded) {
    list->encoded = static_cast<char*>(std::malloc(kInitialEncodedRangeBytes));
    if (list->encoded == nullptr) {
      report(function, "Failed to allocate media ranges array");
      freeSegmentList(list);
      return fail(root, STATUS_OUT_OF_MEMORY);
    }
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
  if (status != STATUS_SUCCESS) {
    freeSegmentList(list);
    return fail(root, status);
  }
  representation->segmentList = list;
  if (encoded) root->textTarget = kEncodedRangesText;
  return 1;
}

int segmentListStartElementFunc(DashMpd* root, const Element& element) {
  return startSegmentList(root, element, __func__, false);
}

int encodedSegmentListStartElementFunc(DashMpd* root, const Element& element) {
  return startSegmentList(root, element, __func__, true);
}

int segmentUrlStartElementFunc(ParseState& state, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  DashMpd* root = state.root;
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
      if (list->rangeCount > 0) {
        const MpdMediaRange& previous = list->ranges[list->rangeCount - 1];
        if (range.first != previous.last + 1) {
          report(function,
                 "The value of the ranges are not contiguous. Previous range: %llu-%llu, current range: %llu-%llu",
                 static_cast<unsigned long long>(previous.first), static_cast<unsigned long long>(previous.last),
                 static_cast<unsigned long long>(range.first), static_cast<unsigned long long>(range.last));
          return STATUS_RANGES_NOT_CONTIGUOUS;
        }
      }
      hasRange = true;
    } else if (state.mediaName.matches(a)) {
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
  if (hasMedia && !state.segmentUrls.add(list, media.value, media.length)) {
    report(function, "Failed to allocate urls array");
    return fail(root, STATUS_OUT_OF_MEMORY);
  }
  if (hasRange) list->ranges[list->rangeCount++] = range;
  return 1;
}

int initializationStartElementFunc(DashMpd* root, const Element& element) {
  const char* const function = __func__;  // __func__ inside a lambda names the lambda
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr) return fail(root, STATUS_MPD_NO_SEGMENT_LIST);
  MpdMediaRange range{};
  bool hasRange = false;
  Attribute sourceUrl{};
  bool hasSourceUrl = false;
  const int32_t status = element.forEachAttribute([&](const Attribute& a) -> int32_t {
    if (a.is("range")) {
      const int32_t rangeStatus = parseByteRange(a, &range);
      if (rangeStatus != STATUS_SUCCESS) {
        report(function, "Parsing initialization range failed with 0x%08x. Value of the range is %.*s",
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
  if (hasRange) list->initialization = range;
  if (hasSourceUrl) copyText(list->sourceUrl, sourceUrl);
  return 1;
}

// An Initialization inside a SegmentBase belongs to no segment list; where
// the caller reads SegmentBase itself it is left to that reading.
int initializationElementFunc(ParseState& state, const Element& element) {
  DashMpd* root = state.root;
  if ((state.flags & kLeaveSegmentBaseFlag) != 0 && root->depth > 0 && root->depth <= kDispatchedLevels &&
      state.openNames[root->depth - 1] != nullptr &&
      equals(asText(state.openNames[root->depth - 1]), "SegmentBase")) {
    return 1;
  }
  return initializationStartElementFunc(root, element);
}

// ---------------------------------------------------------------------------
// End handlers: called for the element named in their row.

void endText(DashMpd* root) { root->textTarget = kNoText; }

void encodedSegmentDurationsEndElementFunc(DashMpd* root) {
  root->textTarget = kNoText;
  MpdSegmentDurations* list = currentDurations(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (list->encodedLength % kEncodedDurationItemLength != 0) {
    report(__func__,
           "Length of the encoded segment durations list %u is not evenly divisible by the length of each "
           "element %u ",
           list->encodedLength, kEncodedDurationItemLength);
  }
  list->count = list->encodedLength / kEncodedDurationItemLength;
}

void encodedSegmentListEndElementFunc(DashMpd* root) {
  root->textTarget = kNoText;
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (list->encodedLength % kEncodedRangeItemLength != 0) {
    report(__func__,
           "Length of the encoded media ranges list %u is not evenly divisible by the length of each element %u ",
           list->encodedLength, kEncodedRangeItemLength);
  }
  const uint32_t items = list->encodedLength / kEncodedRangeItemLength;
  list->rangeCount = items > 0 ? items - 1 : 0;
  if (decodeRangeItem(list->encoded, list->encodedLength, 0, &list->initialization) != STATUS_SUCCESS) {
    report(__func__, "Failed extracting the init range from the encoded media ranges");
    list->initialization = MpdMediaRange{};
  }
}

// ---------------------------------------------------------------------------
// Character handlers: called while their row's text target is being collected.

void baseUrlCharElementFunc(DashMpd* root, const char* text, size_t length) {
  char* baseUrl = baseUrlOwner(root);
  if (baseUrl != nullptr) appendText(baseUrl, kBaseUrlCapacity, text, length);
}

void psshCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->pssh, sizeof(protection->pssh), text, length);
}

void groupIdCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->groupId, sizeof(protection->groupId), text, length);
}

void expiresCharElementFunc(DashMpd* root, const char* text, size_t length) {
  if (MpdContentProtection* protection = currentProtection(root))
    appendText(protection->expires, sizeof(protection->expires), text, length);
}

void encodedSegmentDurationsCharElementFunc(DashMpd* root, const char* text, size_t length) {
  MpdSegmentDurations* list = currentDurations(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (!appendEncoded(&list->encoded, &list->capacity, &list->encodedLength, text, length)) {
    report(__func__, "Failed to allocate durations array");
    root->status = STATUS_OUT_OF_MEMORY;
  }
}

void encodedSegmentListCharElementFunc(DashMpd* root, const char* text, size_t length) {
  MpdSegmentList* list = currentSegmentList(root);
  if (list == nullptr || list->encoded == nullptr) return;
  if (!appendEncoded(&list->encoded, &list->rangeCapacity, &list->encodedLength, text, length)) {
    report(__func__, "Failed to allocate media ranges array");
    root->status = STATUS_OUT_OF_MEMORY;
  }
}

// ---------------------------------------------------------------------------
// The element table: which element may appear at which depth and who serves
// it. Rows are sorted by level and no row's index is below its level, so a
// search for depth d can start at row d.

using StartHandler = int (*)(ParseState&, const Element&);
using EndHandler = void (*)(DashMpd*);
using CharHandler = void (*)(DashMpd*, const char*, size_t);

// Most start handlers need only the tree.
template <int (*Handler)(DashMpd*, const Element&)>
int onTree(ParseState& state, const Element& element) {
  return Handler(state.root, element);
}

struct ElementRow {
  uint32_t level;
  const char* name;
  const char* prefix;  // compared only when set
  StartHandler start;
  EndHandler end;  // null: the end only needs the name check
  CharHandler characters;
  TextTarget textTarget;  // the target whose text `characters` collects
};

constexpr ElementRow kElementRows[] = {
    {0, "MPD", nullptr, onTree<mpdStartElementFunc>, nullptr, nullptr, kNoText},
    {1, "Period", nullptr, onTree<periodStartElementFunc>, nullptr, nullptr, kNoText},
    {1, "UTCTiming", nullptr, onTree<utcTimingStartElementFunc>, nullptr, nullptr, kNoText},
    {1, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc, kBaseUrlText},
    {1, "ProgramInformation", nullptr, onTree<programInformationStartElementFunc>, nullptr, nullptr, kNoText},
    {2, "AdaptationSet", nullptr, onTree<adaptationSetStartElementFunc>, nullptr, nullptr, kNoText},
    {2, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc, kBaseUrlText},
    {2, "Role", nullptr, onTree<roleStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "SegmentDurations", nullptr, onTree<segmentDurationsStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "EncodedSegmentDurations", nullptr, onTree<encodedSegmentDurationsStartElementFunc>,
     encodedSegmentDurationsEndElementFunc, encodedSegmentDurationsCharElementFunc, kEncodedDurationsText},
    {3, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc, kBaseUrlText},
    {3, "ContentProtection", nullptr, onTree<protectionStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "Representation", nullptr, onTree<representationStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "SegmentTemplate", nullptr, onTree<segmentTemplateStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "InbandEventStream", nullptr, onTree<inbandEventStreamStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "SupplementalProperty", nullptr, onTree<supplementalPropertyStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "S", nullptr, onTree<segmentDurationStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "AudioChannelConfiguration", nullptr, onTree<audioChannelConfigurationStartElementFunc>, nullptr, nullptr,
     kNoText},
    {4, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc, kBaseUrlText},
    {4, "SegmentList", nullptr, onTree<segmentListStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "EncodedSegmentList", nullptr, onTree<encodedSegmentListStartElementFunc>, encodedSegmentListEndElementFunc,
     encodedSegmentListCharElementFunc, kEncodedRangesText},
    {4, "pssh", "cenc", onTree<psshStartElementFunc>, endText, psshCharElementFunc, kPsshText},
    {4, "groupId", "tvn-music", onTree<groupIdStartElementFunc>, endText, groupIdCharElementFunc, kGroupIdText},
    {4, "expires", "tvn-music", onTree<expiresStartElementFunc>, endText, expiresCharElementFunc, kExpiresText},
    {4, "SegmentTimeline", nullptr, onTree<segmentTimelineStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "SupplementalProperty", nullptr, onTree<supplementalPropertyStartElementFunc>, nullptr, nullptr, kNoText},
    {5, "SegmentURL", nullptr, segmentUrlStartElementFunc, nullptr, nullptr, kNoText},
    {5, "Initialization", nullptr, initializationElementFunc, nullptr, nullptr, kNoText},
    {5, "S", nullptr, onTree<timelineStartElementFunc>, nullptr, nullptr, kNoText},
};
constexpr uint32_t kElementRowCount = sizeof(kElementRows) / sizeof(kElementRows[0]);
static_assert(kElementRowCount == 29, "the element table has 29 rows");

bool rowMatches(const ElementRow& row, const char* localName, const char* prefix) {
  return equals(localName, row.name) && (row.prefix == nullptr || equals(prefix, row.prefix));
}

// The index of the first row of each level, kElementRowCount past the last
// level: the rows of a level are found without walking over the lower ones.
struct LevelIndex {
  uint32_t first[kElementRowCount + 1] = {};
  uint32_t levelCount = 0;
};

constexpr LevelIndex makeLevelIndex() {
  LevelIndex index;
  for (uint32_t i = 0; i < kElementRowCount; ++i) {
    while (index.levelCount <= kElementRows[i].level) index.first[index.levelCount++] = i;
  }
  index.first[index.levelCount] = kElementRowCount;
  return index;
}

constexpr LevelIndex kLevels = makeLevelIndex();
static_assert(kLevels.levelCount == 6 && kLevels.first[5] == 26, "rows are sorted by level");

static_assert(kLevels.levelCount == kDispatchedLevels, "one memo per dispatched level");

// Visits the rows of `level` while no handler has failed, until visit
// answers true.
template <typename Visit>
void forEachRowOfLevel(DashMpd* root, uint32_t level, Visit visit) {
  if (level >= kLevels.levelCount) return;
  for (uint32_t i = kLevels.first[level]; i < kLevels.first[level + 1] && root->status == STATUS_SUCCESS; ++i) {
    if (visit(kElementRows[i])) break;
  }
}

// The row of `level` that serves the element name, or null. At most one row
// of a level has a given name.
const ElementRow* rowFor(ParseState& state, uint32_t level, const xmlChar* localName, const xmlChar* prefix) {
  if (level >= kDispatchedLevels) return nullptr;
  RowMemo& memo = state.rowMemos[level];
  if (memo.localName != localName || memo.prefix != prefix) {
    uint32_t row = kLevels.first[level];
    while (row < kLevels.first[level + 1] && !rowMatches(kElementRows[row], asText(localName), asText(prefix))) {
      ++row;
    }
    memo = RowMemo{localName, prefix, row < kLevels.first[level + 1] ? row : kElementRowCount};
  }
  return memo.row < kElementRowCount ? &kElementRows[memo.row] : nullptr;
}

// ---------------------------------------------------------------------------
// SAX2 callbacks.

void onStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*, int,
                    const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
  auto& state = *static_cast<ParseState*>(context);
  DashMpd* root = state.root;
  // Only the row of the element's name can take it; the others answer 0.
  const ElementRow* row = rowFor(state, root->depth, localName, prefix);
  if (row == nullptr || row->start != segmentUrlStartElementFunc) state.segmentUrlListKnown = false;
  if (root->depth < kDispatchedLevels) state.openNames[root->depth] = localName;
  if (row != nullptr && root->status == STATUS_SUCCESS) {
    row->start(state, Element{asText(localName), asText(prefix), attributeCount, attributes});
  }
  ++root->depth;
}

void onEndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*) {
  auto& state = *static_cast<ParseState*>(context);
  DashMpd* root = state.root;
  if (root->depth == 0) return;
  const ElementRow* row = rowFor(state, root->depth - 1, localName, prefix);
  if (row != nullptr && row->end != nullptr && root->status == STATUS_SUCCESS) row->end(root);
  --root->depth;
}

void onCharacters(void* context, const xmlChar* text, int length) {
  DashMpd* root = static_cast<ParseState*>(context)->root;
  // Only the text elements collect characters, and only while their target is set.
  if (root->textTarget == kNoText || root->depth == 0 || length <= 0) return;
  forEachRowOfLevel(root, root->depth - 1, [&](const ElementRow& row) {
    if (row.characters == nullptr || root->textTarget != row.textTarget) return false;
    row.characters(root, asText(text), static_cast<size_t>(length));
    return true;
  });
}

// libxml2 reports with a printf template and its arguments. The full message
// is logged and kept in the root (cut to its field). The root keeps the
// finished text rather than the template: libxml2 hands every message to a
// callback of ours as the template "%s" with the finished text as its
// argument, so the template alone says nothing.
void reportParserMessage(void* context, const char* function, const char* label, const char* message,
                         va_list arguments) {
  va_list forRecord;
  va_copy(forRecord, arguments);
  const std::string text = formatManifestDiagnostic(message, arguments);
  if (auto* state = static_cast<ParseState*>(context)) {
    std::vsnprintf(state->root->message, sizeof(state->root->message), message, forRecord);
  }
  va_end(forRecord);
  logManifestDiagnostic(function, std::string(label) + ": " + text);
}

void errorFunc(void* context, const char* message, ...) {
  va_list arguments;
  va_start(arguments, message);
  reportParserMessage(context, __func__, "Parsing error", message, arguments);
  va_end(arguments);
}

void warningFunc(void* context, const char* message, ...) {
  va_list arguments;
  va_start(arguments, message);
  reportParserMessage(context, __func__, "Parsing warning", message, arguments);
  va_end(arguments);
}

// What libxml2 reports outside the SAX context (encoding conversion and input
// errors, messages of a document with no context yet) reaches the same log
// and the same root message as a parse error.
void structuredFunc(void* context, xmlErrorPtr error) {
  if (error == nullptr || error->message == nullptr) return;
  const bool warning = error->level == XML_ERR_WARNING;
  if (warning) {
    warningFunc(context, "%s", error->message);
  } else {
    errorFunc(context, "%s", error->message);
  }
}

// libxml2 writes what no handler takes to the process's standard error; while
// a manifest is parsed on this thread, its generic and structured handlers are
// ours (libxml2 keeps them per thread), and the previous ones come back after.
class ParserErrorRoute {
 public:
  explicit ParserErrorRoute(ParseState* state)
      : mGeneric(xmlGenericError),
        mGenericContext(xmlGenericErrorContext),
        mStructured(xmlStructuredError),
        mStructuredContext(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(state, errorFunc);
    xmlSetStructuredErrorFunc(state, structuredFunc);
  }
  ~ParserErrorRoute() {
    xmlSetGenericErrorFunc(mGenericContext, mGeneric);
    xmlSetStructuredErrorFunc(mStructuredContext, mStructured);
  }
  ParserErrorRoute(const ParserErrorRoute&) = delete;
  ParserErrorRoute& operator=(const ParserErrorRoute&) = delete;

 private:
  xmlGenericErrorFunc mGeneric;
  void* mGenericContext;
  xmlStructuredErrorFunc mStructured;
  void* mStructuredContext;
};

// Runs the SAX parse over the text with options of our own: the manifest comes
// from outside, so the process-wide defaults (which another libxml2 user may
// have changed) must not decide whether entities are substituted, DTDs loaded,
// the network used or size limits lifted. Returns 0 for a well-formed
// document, as libxml2's own memory parse does.
int runSaxParse(xmlSAXHandler* handler, ParseState* state, const char* text, int length) {
  const ParserErrorRoute route(state);
  xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(text, length);
  if (context == nullptr) return -1;
  if (context->sax != nullptr) xmlFree(context->sax);
  context->sax = handler;
  context->userData = state;
  context->options = 0;
  xmlCtxtUseOptions(context, XML_PARSE_NONET);
  xmlParseDocument(context);
  const int result = context->wellFormed ? 0 : (context->errNo != 0 ? context->errNo : -1);
  context->sax = nullptr;  // ours, on the stack
  if (context->myDoc != nullptr) {
    xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context);
  return result;
}

// Gives every plain segment list its URL array once the parse is over: the
// URLs kept for it, or an empty array with the first capacity.
int32_t storeSegmentUrls(ParseState& state) {
  if (!state.segmentUrls.store()) {
    report("segmentUrlStartElementFunc", "Failed to allocate urls array");
    return STATUS_OUT_OF_MEMORY;
  }
  MpdInfo* info = state.root->mpd;
  if (info == nullptr) return STATUS_SUCCESS;
  for (uint32_t p = 0; p < info->periodCount; ++p) {
    MpdPeriod* period = info->periods[p];
    for (uint32_t a = 0; a < period->adaptationSetCount; ++a) {
      MpdAdaptationSet* set = period->adaptationSets[a];
      for (uint32_t r = 0; r < set->representationCount; ++r) {
        MpdSegmentList* list = set->representations[r]->segmentList;
        if (list == nullptr || list->ranges == nullptr || list->urls != nullptr) continue;
        if (!allocateUrlArray(list, 0)) {
          report("segmentListStartElementFunc", "Failed to allocate media urls array");
          return STATUS_OUT_OF_MEMORY;
        }
      }
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags) {
  if (out == nullptr || text == nullptr) return STATUS_NULL_ARG;
  if (length < kMinimumTextLength) return STATUS_INVALID_ARG;
  auto* root = allocateRecord<DashMpd>();
  if (root == nullptr) return STATUS_OUT_OF_MEMORY;

  xmlCheckVersion(kRequiredLibxmlVersion);
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof(handler));
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStartElement;
  handler.endElementNs = onEndElement;
  handler.characters = onCharacters;
  handler.warning = warningFunc;
  handler.error = errorFunc;

  ParseState state(root, flags);
  int32_t result = STATUS_SUCCESS;
  if (runSaxParse(&handler, &state, text, length) != 0) {
    result = STATUS_PARSER_ERROR;
  } else {
    result = root->status;
    if (result == STATUS_SUCCESS) result = storeSegmentUrls(state);
    if (result == STATUS_SUCCESS && (flags & kValidateManifestFlag) != 0) {
      result = validateManifestObjectGraph(root);
    }
  }
  if (result != STATUS_SUCCESS) {
    mpd::freeDashManifest(root);
    *out = nullptr;
  } else {
    *out = root;
  }
  return result;
}

}  // namespace plenkor::mpd
