#include "formats/DashSegmentLayout.h"

#include "formats/IsoDuration.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

struct DocumentReleaser {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

struct TextReleaser {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, TextReleaser> value(
      xmlGetNoNsProp(const_cast<xmlNode*>(node), reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

uint64_t decimal(const std::string& text, const char* element, const char* name) {
  if (text.empty() || text.size() > 20) {
    throw std::runtime_error(std::string(element) + "@" + name + " is not a number: " + text);
  }
  uint64_t value = 0;
  for (const char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw std::runtime_error(std::string(element) + "@" + name + " is not a number: " + text);
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> number(const xmlNode* node, const char* name) {
  const std::optional<std::string> text = attribute(node, name);
  if (!text) return std::nullopt;
  return decimal(*text, reinterpret_cast<const char*>(node->name), name);
}

std::vector<DashTimelineEntry> readTimeline(const xmlNode* timeline) {
  std::vector<DashTimelineEntry> entries;
  for (const xmlNode* s = timeline->children; s != nullptr; s = s->next) {
    if (!named(s, "S")) continue;
    DashTimelineEntry entry;
    entry.t = number(s, "t");
    entry.d = number(s, "d").value_or(0);
    if (const std::optional<std::string> r = attribute(s, "r")) {
      if (!r->empty() && (*r)[0] == '-') {
        if (*r != "-1") throw std::runtime_error("S@r is not a number: " + *r);
        entry.r = -1;
      } else {
        const uint64_t repeat = decimal(*r, "S", "r");
        if (repeat > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw std::runtime_error("S@r is too large: " + *r);
        }
        entry.r = static_cast<int64_t>(repeat);
      }
    }
    if (entry.d == 0) throw std::runtime_error("A SegmentTimeline entry has no duration");
    entries.push_back(entry);
  }
  return entries;
}

DashSegmentTemplateLayout readTemplate(const xmlNode* node) {
  DashSegmentTemplateLayout layout;
  layout.timescale = number(node, "timescale");
  layout.duration = number(node, "duration");
  layout.startNumber = number(node, "startNumber");
  layout.presentationTimeOffset = number(node, "presentationTimeOffset");
  layout.media = attribute(node, "media");
  layout.initialization = attribute(node, "initialization");
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (named(child, "SegmentTimeline")) layout.timeline = readTimeline(child);
  }
  return layout;
}

std::optional<DashByteRange> byteRange(const xmlNode* node, const char* name) {
  const std::optional<std::string> text = attribute(node, name);
  if (!text) return std::nullopt;
  const size_t dash = text->find('-');
  const char* element = reinterpret_cast<const char*>(node->name);
  if (dash == std::string::npos) {
    throw std::runtime_error(std::string(element) + "@" + name + " is not a byte range: " + *text);
  }
  DashByteRange range;
  range.first = decimal(text->substr(0, dash), element, name);
  range.last = decimal(text->substr(dash + 1), element, name);
  if (range.first > range.last) {
    throw std::runtime_error(std::string(element) + "@" + name +
                             " ends before it starts: " + *text);
  }
  return range;
}

DashSegmentBaseLayout readSegmentBase(const xmlNode* node) {
  DashSegmentBaseLayout layout;
  layout.timescale = number(node, "timescale");
  layout.presentationTimeOffset = number(node, "presentationTimeOffset");
  layout.indexRange = byteRange(node, "indexRange");
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (named(child, "Initialization")) layout.initialization = byteRange(child, "range");
  }
  return layout;
}

std::optional<uint64_t> durationMs(const xmlNode* node, const char* name) {
  const std::optional<std::string> text = attribute(node, name);
  if (!text) return std::nullopt;
  uint64_t ms = 0;
  if (!mpd::parseIsoDuration(text->data(), text->size(), &ms)) {
    throw std::runtime_error(std::string(reinterpret_cast<const char*>(node->name)) + "@" + name +
                             " is not a duration: " + *text);
  }
  return ms;
}

std::vector<std::string> readRoles(const xmlNode* node) {
  std::vector<std::string> roles;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (!named(child, "Role") || attribute(child, "schemeIdUri") != "urn:mpeg:dash:role:2011")
      continue;
    if (const std::optional<std::string> value = attribute(child, "value")) roles.push_back(*value);
  }
  return roles;
}

// The segment template and the segment base among a node's children.
template <typename Layout>
void readSegmentElements(const xmlNode* node, Layout& layout) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (named(child, "SegmentTemplate")) layout.segmentTemplate = readTemplate(child);
    if (named(child, "SegmentBase")) layout.segmentBase = readSegmentBase(child);
  }
}

}  // namespace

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

std::vector<DashPeriodLayout> readPeriodLayouts(const std::string& text) {
  std::vector<DashPeriodLayout> periods;
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return periods;
  // The text comes from outside: no network, no entity substitution, no DTD,
  // libxml2's size limits kept, and no report to the process's error stream.
  std::unique_ptr<xmlDoc, DocumentReleaser> document(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document) return periods;
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr || !named(root, "MPD")) return periods;
  for (const xmlNode* periodNode = root->children; periodNode != nullptr;
       periodNode = periodNode->next) {
    if (!named(periodNode, "Period")) continue;
    DashPeriodLayout period;
    readSegmentElements(periodNode, period);
    period.startMs = durationMs(periodNode, "start");
    period.durationMs = durationMs(periodNode, "duration");
    for (const xmlNode* setNode = periodNode->children; setNode != nullptr;
         setNode = setNode->next) {
      if (!named(setNode, "AdaptationSet")) continue;
      DashAdaptationSetLayout set;
      readSegmentElements(setNode, set);
      set.roles = readRoles(setNode);
      for (const xmlNode* node = setNode->children; node != nullptr; node = node->next) {
        if (!named(node, "Representation")) continue;
        DashRepresentationLayout representation;
        readSegmentElements(node, representation);
        set.representations.push_back(std::move(representation));
      }
      period.adaptationSets.push_back(std::move(set));
    }
    periods.push_back(std::move(period));
  }
  return periods;
}

}  // namespace plenkor
