// The MPD reader's walk: libxml2's SAX2 callbacks dispatched through the table
// of the elements it knows, its messages routed to the engine's log, and the
// parse that builds the record tree.
#include "formats/DashMpdParser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "formats/DashMpdParserInternal.h"
#include "formats/DashMpdRecords.h"
#include "formats/DashMpdSegmentUrls.h"
#include "formats/DashMpdValidation.h"
#include "formats/ManifestDiagnostics.h"

namespace plenkor::mpd::reader {
namespace {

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
    {1, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc,
     kBaseUrlText},
    {1, "ProgramInformation", nullptr, onTree<programInformationStartElementFunc>, nullptr, nullptr,
     kNoText},
    {2, "AdaptationSet", nullptr, onTree<adaptationSetStartElementFunc>, nullptr, nullptr, kNoText},
    {2, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc,
     kBaseUrlText},
    {2, "Role", nullptr, onTree<roleStartElementFunc>, nullptr, nullptr, kNoText},
    {3, "SegmentDurations", nullptr, onTree<segmentDurationsStartElementFunc>, nullptr, nullptr,
     kNoText},
    {3, "EncodedSegmentDurations", nullptr, onTree<encodedSegmentDurationsStartElementFunc>,
     encodedSegmentDurationsEndElementFunc, encodedSegmentDurationsCharElementFunc,
     kEncodedDurationsText},
    {3, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc,
     kBaseUrlText},
    {3, "ContentProtection", nullptr, onTree<protectionStartElementFunc>, nullptr, nullptr,
     kNoText},
    {3, "Representation", nullptr, onTree<representationStartElementFunc>, nullptr, nullptr,
     kNoText},
    {3, "SegmentTemplate", nullptr, onTree<segmentTemplateStartElementFunc>, nullptr, nullptr,
     kNoText},
    {3, "InbandEventStream", nullptr, onTree<inbandEventStreamStartElementFunc>, nullptr, nullptr,
     kNoText},
    {3, "SupplementalProperty", nullptr, onTree<supplementalPropertyStartElementFunc>, nullptr,
     nullptr, kNoText},
    {4, "S", nullptr, onTree<segmentDurationStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "AudioChannelConfiguration", nullptr, onTree<audioChannelConfigurationStartElementFunc>,
     nullptr, nullptr, kNoText},
    {4, "BaseURL", nullptr, onTree<baseUrlStartElementFunc>, endText, baseUrlCharElementFunc,
     kBaseUrlText},
    {4, "SegmentList", nullptr, onTree<segmentListStartElementFunc>, nullptr, nullptr, kNoText},
    {4, "EncodedSegmentList", nullptr, onTree<encodedSegmentListStartElementFunc>,
     encodedSegmentListEndElementFunc, encodedSegmentListCharElementFunc, kEncodedRangesText},
    {4, "pssh", "cenc", onTree<psshStartElementFunc>, endText, psshCharElementFunc, kPsshText},
    {4, "groupId", "tvn-music", onTree<groupIdStartElementFunc>, endText, groupIdCharElementFunc,
     kGroupIdText},
    {4, "expires", "tvn-music", onTree<expiresStartElementFunc>, endText, expiresCharElementFunc,
     kExpiresText},
    {4, "SegmentTimeline", nullptr, onTree<segmentTimelineStartElementFunc>, nullptr, nullptr,
     kNoText},
    {4, "SupplementalProperty", nullptr, onTree<supplementalPropertyStartElementFunc>, nullptr,
     nullptr, kNoText},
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
  for (uint32_t i = kLevels.first[level];
       i < kLevels.first[level + 1] && root->status == STATUS_SUCCESS; ++i) {
    if (visit(kElementRows[i])) break;
  }
}

// The row of `level` that serves the element name, or null. At most one row
// of a level has a given name.
const ElementRow* rowFor(ParseState& state, uint32_t level, const xmlChar* localName,
                         const xmlChar* prefix) {
  if (level >= kDispatchedLevels) return nullptr;
  RowMemo& memo = state.rowMemos[level];
  if (memo.localName != localName || memo.prefix != prefix) {
    uint32_t row = kLevels.first[level];
    while (row < kLevels.first[level + 1] &&
           !rowMatches(kElementRows[row], asText(localName), asText(prefix))) {
      ++row;
    }
    memo = RowMemo{localName, prefix, row < kLevels.first[level + 1] ? row : kElementRowCount};
  }
  return memo.row < kElementRowCount ? &kElementRows[memo.row] : nullptr;
}

// ---------------------------------------------------------------------------
// SAX2 callbacks.

void onStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*,
                    int, const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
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
void reportParserMessage(void* context, const char* function, const char* label,
                         const char* message, va_list arguments) {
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
int32_t storeSegmentUrls(ParseState& state, PendingSegmentUrls* handOver) {
  if (handOver != nullptr) {
    *handOver = std::move(state.segmentUrls);
    return STATUS_SUCCESS;
  }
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

// The whole parse behind parseDashManifest.
int32_t parseManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags,
                      PendingSegmentUrls* urls) {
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
    if (result == STATUS_SUCCESS) result = storeSegmentUrls(state, urls);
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

}  // namespace
}  // namespace plenkor::mpd::reader

namespace plenkor::mpd {

int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags) {
  return reader::parseManifest(out, text, length, flags, nullptr);
}

int32_t parseDashManifest(DashMpd** out, const char* text, int32_t length, uint32_t flags,
                          PendingSegmentUrls* urls) {
  return reader::parseManifest(out, text, length, flags, urls);
}

}  // namespace plenkor::mpd
