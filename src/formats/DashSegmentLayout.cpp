/*
 * Pulls the periods, adaptation sets, representations and their segment elements out of an MPD
 * text into plain layout structs. readPeriodLayouts walks the text with libxml2's streaming reader
 * and hands each element below the root, with the names of the elements around it, to
 * LayoutReading, which files it under the period, set or representation added last. Values stay at
 * the level where they were written; over combines an inner level with the one around it.
 * Malformed XML or another root yields an empty list, while a bad attribute value throws
 * std::runtime_error.
 */
#include "formats/DashSegmentLayout.h"

#include "formats/IsoDuration.h"

#include <libxml/xmlreader.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

struct ReaderReleaser {
  void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// Attribute texts are allocated by libxml2 and must go back through xmlFree.
struct TextReleaser {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// The element the reader stands on: its name and its attributes.
class Element {
 public:
  // attribute() answers for the element where the reader stands now, so an Element is good only
  // until the next read.
  Element(xmlTextReaderPtr reader, const char* name) : mReader(reader), mName(name) {}

  const char* name() const { return mName; }
  std::optional<std::string> attribute(const char* name) const {
    std::unique_ptr<xmlChar, TextReleaser> value(
        xmlTextReaderGetAttribute(mReader, reinterpret_cast<const xmlChar*>(name)));
    // A missing attribute gives no value; one written empty gives an empty string, which decimal
    // refuses.
    if (!value) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.get()));
  }

 private:
  xmlTextReaderPtr mReader;
  const char* mName;
};

// Takes plain digits only: no sign, blank or empty text. 20 digits are enough for the largest
// uint64_t; longer text is refused even if it only has leading zeros.
uint64_t decimal(const std::string& text, const char* element, const char* name) {
  if (text.empty() || text.size() > 20) {
    throw std::runtime_error(std::string(element) + "@" + name + " is not a number: " + text);
  }
  uint64_t value = 0;
  for (const char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so the value cannot wrap. With 1844674407370955161 read so
    // far, a 5 still fits and gives the largest uint64_t, while a 6 is refused.
    if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw std::runtime_error(std::string(element) + "@" + name + " is not a number: " + text);
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> number(const Element& element, const char* name) {
  const std::optional<std::string> text = element.attribute(name);
  if (!text) return std::nullopt;
  return decimal(*text, element.name(), name);
}

// Reads one S element. t may be missing and then stays unset; d is required, since a missing or
// zero d is refused at the end.
DashTimelineEntry readTimelineEntry(const Element& s) {
  DashTimelineEntry entry;
  entry.t = number(s, "t");
  entry.d = number(s, "d").value_or(0);
  if (const std::optional<std::string> r = s.attribute("r")) {
    if (!r->empty() && (*r)[0] == '-') {
      // In DASH a negative count repeats the entry up to the next one or the period's end; -1 is
      // the only one accepted.
      if (*r != "-1") throw std::runtime_error("S@r is not a number: " + *r);
      entry.r = -1;
    } else {
      const uint64_t repeat = decimal(*r, "S", "r");
      // Checked before the cast, as a larger count would turn negative and could pass for the -1
      // case.
      if (repeat > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error("S@r is too large: " + *r);
      }
      entry.r = static_cast<int64_t>(repeat);
    }
  }
  if (entry.d == 0) throw std::runtime_error("A SegmentTimeline entry has no duration");
  return entry;
}

DashSegmentTemplateLayout readTemplate(const Element& element) {
  DashSegmentTemplateLayout layout;
  layout.timescale = number(element, "timescale");
  layout.duration = number(element, "duration");
  layout.startNumber = number(element, "startNumber");
  layout.presentationTimeOffset = number(element, "presentationTimeOffset");
  layout.media = element.attribute("media");
  layout.initialization = element.attribute("initialization");
  return layout;
}

std::optional<DashByteRange> byteRange(const Element& element, const char* name) {
  const std::optional<std::string> text = element.attribute(name);
  if (!text) return std::nullopt;
  // "0-863" splits into 0 and 863. A missing bound or a second dash leaves text that decimal
  // refuses; equal bounds mean one byte and pass.
  const size_t dash = text->find('-');
  if (dash == std::string::npos) {
    throw std::runtime_error(std::string(element.name()) + "@" + name +
                             " is not a byte range: " + *text);
  }
  DashByteRange range;
  range.first = decimal(text->substr(0, dash), element.name(), name);
  range.last = decimal(text->substr(dash + 1), element.name(), name);
  if (range.first > range.last) {
    throw std::runtime_error(std::string(element.name()) + "@" + name +
                             " ends before it starts: " + *text);
  }
  return range;
}

// The initialization range comes from a child element and is filled in later by
// LayoutReading::onElement.
DashSegmentBaseLayout readSegmentBase(const Element& element) {
  DashSegmentBaseLayout layout;
  layout.timescale = number(element, "timescale");
  layout.presentationTimeOffset = number(element, "presentationTimeOffset");
  layout.indexRange = byteRange(element, "indexRange");
  return layout;
}

std::optional<uint64_t> durationMs(const Element& element, const char* name) {
  const std::optional<std::string> text = element.attribute(name);
  if (!text) return std::nullopt;
  uint64_t ms = 0;
  if (!mpd::parseIsoDuration(text->data(), text->size(), &ms)) {
    throw std::runtime_error(std::string(element.name()) + "@" + name +
                             " is not a duration: " + *text);
  }
  return ms;
}

// The levels that hold segment elements, by their depth below the MPD.
enum Level { kPeriodLevel = 1, kAdaptationSetLevel = 2, kRepresentationLevel = 3 };

// Reads the layout element by element: a tree of the whole text would take
// many times its size, where the layout keeps a few numbers per segment.
class LayoutReading {
 public:
  explicit LayoutReading(std::vector<DashPeriodLayout>& periods) : mPeriods(periods) {}

  // `path`: the names of the open elements from the root down to `element`.
  void onElement(const std::vector<std::string>& path, const Element& element) {
    // The root has depth 0, so a Period directly under the MPD has depth 1.
    const size_t depth = path.size() - 1;
    const std::string& name = path.back();
    if (depth == 1 && name == "Period") {
      DashPeriodLayout& period = mPeriods.emplace_back();
      period.startMs = durationMs(element, "start");
      period.durationMs = durationMs(element, "duration");
      return;
    }
    if (depth == 2 && path[1] == "Period" && name == "AdaptationSet") {
      // Children find their parent with back(), so a set must be added when its start tag is met,
      // before its contents.
      mPeriods.back().adaptationSets.emplace_back().codecs = element.attribute("codecs");
      return;
    }
    if (depth == 3 && isLevel(path, kAdaptationSetLevel) && name == "Role") {
      // A Role without schemeIdUri is skipped too, as an empty optional differs from the text.
      if (element.attribute("schemeIdUri") != "urn:mpeg:dash:role:2011") return;
      if (std::optional<std::string> value = element.attribute("value")) {
        mPeriods.back().adaptationSets.back().roles.push_back(std::move(*value));
      }
      return;
    }
    if (depth == 3 && isLevel(path, kAdaptationSetLevel) && name == "Representation") {
      mPeriods.back().adaptationSets.back().representations.emplace_back().lang =
          element.attribute("lang");
      return;
    }
    // The segment elements of a level and their children.
    for (const Level level : {kPeriodLevel, kAdaptationSetLevel, kRepresentationLevel}) {
      // The depth test comes first: it ensures that the path reaches past the level, both for
      // isLevel and for the lookup that follows.
      if (depth <= static_cast<size_t>(level) || !isLevel(path, level)) continue;
      const std::string& segment = path[static_cast<size_t>(level) + 1];
      // Depth below the segment element itself. For
      // MPD/Period/AdaptationSet/SegmentTemplate/SegmentTimeline/S the depth is 5 and the level 2,
      // so this gives 2.
      const size_t below = depth - static_cast<size_t>(level) - 1;
      if (segment == "SegmentTemplate") {
        std::optional<DashSegmentTemplateLayout>& layout = templateOf(level);
        // The element's start tag comes before its children's, so the layout is set by the time
        // the deeper cases use it.
        if (below == 0) layout = readTemplate(element);
        if (below == 1 && name == "SegmentTimeline") {
          layout->timeline = std::make_shared<std::vector<DashTimelineEntry>>();
        }
        if (below == 2 && path[path.size() - 2] == "SegmentTimeline" && name == "S") {
          layout->timeline->push_back(readTimelineEntry(element));
        }
        return;
      }
      if (segment == "SegmentBase") {
        std::optional<DashSegmentBaseLayout>& layout = baseOf(level);
        if (below == 0) layout = readSegmentBase(element);
        if (below == 1 && name == "Initialization") {
          layout->initialization = byteRange(element, "range");
        }
        return;
      }
    }
  }

 private:
  // Compares names from index 1, as readPeriodLayouts has already checked the root.
  static bool isLevel(const std::vector<std::string>& path, Level level) {
    static const char* const kNames[] = {"MPD", "Period", "AdaptationSet", "Representation"};
    for (size_t i = 1; i <= static_cast<size_t>(level); ++i) {
      if (path[i] != kNames[i]) return false;
    }
    return true;
  }

  // Returns the slot of the newest element at that level. Call it only after isLevel held for the
  // level: then the enclosing elements were added and back() has something to return.
  std::optional<DashSegmentTemplateLayout>& templateOf(Level level) {
    DashPeriodLayout& period = mPeriods.back();
    if (level == kPeriodLevel) return period.segmentTemplate;
    DashAdaptationSetLayout& set = period.adaptationSets.back();
    if (level == kAdaptationSetLevel) return set.segmentTemplate;
    return set.representations.back().segmentTemplate;
  }

  std::optional<DashSegmentBaseLayout>& baseOf(Level level) {
    DashPeriodLayout& period = mPeriods.back();
    if (level == kPeriodLevel) return period.segmentBase;
    DashAdaptationSetLayout& set = period.adaptationSets.back();
    if (level == kAdaptationSetLevel) return set.segmentBase;
    return set.representations.back().segmentBase;
  }

  std::vector<DashPeriodLayout>& mPeriods;
};

}  // namespace

// Fills only what this level leaves out: with timescale 48000 here and 1000 outside, 48000 stays.
DashSegmentTemplateLayout DashSegmentTemplateLayout::over(
    const DashSegmentTemplateLayout& outer) const {
  DashSegmentTemplateLayout merged = *this;
  if (!merged.timescale) merged.timescale = outer.timescale;
  // A duration and a timeline describe the same thing: the one given here
  // hides the other of the level around it.
  if (!merged.duration && !merged.timeline) merged.duration = outer.duration;
  if (!merged.startNumber) merged.startNumber = outer.startNumber;
  if (!merged.presentationTimeOffset) merged.presentationTimeOffset = outer.presentationTimeOffset;
  if (!merged.media) merged.media = outer.media;
  if (!merged.initialization) merged.initialization = outer.initialization;
  // Asks for this level's own duration, because merged.duration may by now come from outside. If
  // neither is given here, both are taken over from the outer level.
  if (!merged.timeline && !duration) merged.timeline = outer.timeline;
  return merged;
}

DashSegmentBaseLayout DashSegmentBaseLayout::over(const DashSegmentBaseLayout& outer) const {
  DashSegmentBaseLayout merged = *this;
  if (!merged.timescale) merged.timescale = outer.timescale;
  if (!merged.presentationTimeOffset) merged.presentationTimeOffset = outer.presentationTimeOffset;
  if (!merged.indexRange) merged.indexRange = outer.indexRange;
  if (!merged.initialization) merged.initialization = outer.initialization;
  return merged;
}

namespace {

template <typename Each>
void forEachTemplate(DashPeriodLayout& period, Each each) {
  if (period.segmentTemplate) each(*period.segmentTemplate);
  for (DashAdaptationSetLayout& set : period.adaptationSets) {
    if (set.segmentTemplate) each(*set.segmentTemplate);
    for (DashRepresentationLayout& representation : set.representations) {
      if (representation.segmentTemplate) each(*representation.segmentTemplate);
    }
  }
}

}  // namespace

// Drops only the layout's own hold: a template made by over shares the vector and keeps it alive.
void releaseTimelines(DashPeriodLayout& period) {
  forEachTemplate(period, [](DashSegmentTemplateLayout& layout) { layout.timeline.reset(); });
}

std::vector<DashPeriodLayout> readPeriodLayouts(const std::string& text) {
  std::vector<DashPeriodLayout> periods;
  // The reader takes the size as an int, so longer text is not read at all.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return periods;
  // The text comes from outside: no network, no entity substitution, no DTD,
  // libxml2's size limits kept, and no report to the process's error stream.
  std::unique_ptr<xmlTextReader, ReaderReleaser> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return periods;
  LayoutReading reading(periods);
  std::vector<std::string> path;
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) continue;
    const int depth = xmlTextReaderDepth(reader.get());
    const xmlChar* localName = xmlTextReaderConstLocalName(reader.get());
    // Leaves status at 1, so the check after the loop returns an empty list.
    if (depth < 0 || localName == nullptr) break;
    const char* name = reinterpret_cast<const char*>(localName);
    // Cuts the path back to the ancestors of this element. After MPD/Period/AdaptationSet, a
    // second AdaptationSet at depth 2 keeps MPD and Period.
    path.resize(static_cast<size_t>(depth));
    path.emplace_back(name);
    if (depth == 0) {
      if (path[0] != "MPD") return {};
      continue;
    }
    reading.onElement(path, Element(reader.get(), name));
  }
  // Text that is not well-formed gives nothing, as it did before any of it was read.
  if (status != 0) return {};
  // A timeline grown entry by entry holds up to twice the room it fills.
  for (DashPeriodLayout& period : periods) {
    forEachTemplate(period, [](DashSegmentTemplateLayout& layout) {
      if (layout.timeline) layout.timeline->shrink_to_fit();
    });
  }
  return periods;
}

}  // namespace plenkor
