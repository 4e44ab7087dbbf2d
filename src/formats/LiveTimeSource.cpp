/*
 * Turns the UTCTiming elements of an MPD into a flat list of time sources. readLiveTimeSources()
 * parses the text and walks the root's children; liveTimeSourcesOf() maps each element's scheme
 * through a fixed table and splits its value where the scheme allows a list. An element that
 * yields no source adds nothing and does not stop the ones after it.
 */
#include "formats/LiveTimeSource.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "formats/DASHParser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <sstream>

namespace plenkor {

namespace {

struct TimingDocumentReleaser {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

struct TimingTextReleaser {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// A missing attribute reads as an empty string. libxml2 returns an allocated copy, which the
// releaser frees once its text is in the result.
std::string timingAttribute(const xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, TimingTextReleaser> value(
      xmlGetNoNsProp(const_cast<xmlNode*>(node), reinterpret_cast<const xmlChar*>(name)));
  return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

bool isElement(const xmlNode* node, const char* name) {
  // The type is checked first because other node types also use these fields. The name is the
  // local one, without a namespace prefix.
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

struct UtcTimingScheme {
  const char* name;  // after "urn:mpeg:dash:utc:", before ":<year>"
  LiveTimeSource::Kind kind;
  bool listed;  // the value may list several, separated by white space
};

constexpr UtcTimingScheme kUtcTimingSchemes[] = {
    {"direct", LiveTimeSource::Kind::kDirect, false},
    {"http-head", LiveTimeSource::Kind::kHttpHead, true},
    {"http-iso", LiveTimeSource::Kind::kHttpIso, true},
    {"http-xsdate", LiveTimeSource::Kind::kHttpIso, true},
    {"http-ntp", LiveTimeSource::Kind::kHttpNtp, true},
    {"ntp", LiveTimeSource::Kind::kNtp, true},
    {"sntp", LiveTimeSource::Kind::kNtp, true},
};

const UtcTimingScheme* utcTimingSchemeOf(const std::string& schemeIdUri) {
  static const std::string kPrefix = "urn:mpeg:dash:utc:";
  if (schemeIdUri.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
  const std::string rest = schemeIdUri.substr(kPrefix.size());
  for (const UtcTimingScheme& each : kUtcTimingSchemes) {
    const std::string name = each.name;
    // The whole rest must match: "http-xsdate:2014" finds its row, while "sntp:2014" is not taken
    // for "ntp".
    if (rest == name + ":2014" || rest == name + ":2012") return &each;
  }
  return nullptr;
}

}  // namespace

std::vector<LiveTimeSource> liveTimeSourcesOf(const std::string& schemeIdUri,
                                              const std::string& value) {
  if (schemeIdUri.empty()) {
    if (value.empty()) return {};
    return {{LiveTimeSource::Kind::kHttpIso, DASHParser::unescapeUrl(value)}};
  }
  const UtcTimingScheme* scheme = utcTimingSchemeOf(schemeIdUri);
  if (scheme == nullptr) {
    ENGINE_LOG(warning) << "A UTCTiming of the unknown scheme " << Masked::text(schemeIdUri)
                        << " is skipped";
    return {};
  }
  if (!scheme->listed) return {{scheme->kind, value}};
  std::vector<LiveTimeSource> sources;
  std::istringstream words(value);
  std::string one;
  while (words >> one) {
    // An NTP server is a host and not a URL, so its text stays as written.
    sources.push_back({scheme->kind, scheme->kind == LiveTimeSource::Kind::kNtp
                                         ? one
                                         : DASHParser::unescapeUrl(one)});
  }
  return sources;
}

std::optional<std::vector<LiveTimeSource>> readLiveTimeSources(const std::string& text) {
  // xmlReadMemory() takes the size as an int, so a longer text is refused before the cast.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<xmlDoc, TimingDocumentReleaser> document(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(document.get());
  if (root == nullptr || !isElement(root, "MPD")) return std::nullopt;
  std::vector<LiveTimeSource> sources;
  // Only direct children of the MPD are looked at; a UTCTiming nested deeper is not found.
  for (const xmlNode* node = root->children; node != nullptr; node = node->next) {
    if (!isElement(node, "UTCTiming")) continue;
    for (LiveTimeSource& each :
         liveTimeSourcesOf(timingAttribute(node, "schemeIdUri"), timingAttribute(node, "value"))) {
      sources.push_back(std::move(each));
    }
  }
  // Empty here means a readable MPD that names no source, unlike the nullopt returned above.
  return sources;
}

}  // namespace plenkor
