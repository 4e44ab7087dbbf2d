/*
 * Turns the raw strings of a parsed MPD into absolute URLs, and its adaptation sets into the
 * traits a choice among them reads. The URL helpers share one path: a reference is resolved
 * against the base the caller gives, then checkedAbsoluteUrl accepts the result or throws
 * UnreadableManifest. The traits join the record tree with the layout read from the text, matched
 * by position.
 */
#include "formats/DashTranslationSupport.h"

#include "core/AbsoluteUri.h"
#include "core/UriResolution.h"
#include "formats/DASHParser.h"
#include "formats/DashMpdRecords.h"
#include "network/LogRedaction.h"

#include <cstring>

namespace plenkor::dashparse {

std::string trimmedUrl(const char* text) {
  // Replaced before trimming, so that white space written as a character reference is cut off as
  // well.
  std::string unescaped = DASHParser::unescapeUrl(text);
  const size_t first = unescaped.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return unescaped.substr(first, unescaped.find_last_not_of(" \t\r\n") - first + 1);
}

URI absoluteUrl(const std::string& base, const std::string& reference, const char* what) {
  return checkedAbsoluteUrl(reference.empty() ? base : resolveUriReference(base, reference), what);
}

URI absoluteUrl(UriResolver& resolver, const std::string& base, const std::string& reference,
                const char* what) {
  // `base` serves only an empty reference here; it must be the one the resolver was made from, or
  // the two cases would disagree.
  return checkedAbsoluteUrl(reference.empty() ? base : resolver.resolve(reference), what);
}

URI checkedAbsoluteUrl(const std::string& resolved, const char* what) {
  URI uri(resolved);
  if (!isAbsoluteUri(uri)) {
    throw UnreadableManifest(std::string(what) +
                             " is not an absolute URL: " + Http::loggableUrl(resolved));
  }
  return uri;
}

std::string nestedBaseUrl(std::string start, std::initializer_list<const char*> levels) {
  for (const char* level : levels) {
    const std::string reference = trimmedUrl(level);
    // A blank level leaves the base alone: from a start ending in "/a/", the levels "b/", "" and
    // "c/" lead to "/a/b/c/".
    if (!reference.empty()) start = resolveUriReference(start, reference);
  }
  return start;
}

}  // namespace plenkor::dashparse

namespace plenkor::dashparse {

const char kTrackTypeScheme[] = "tvn-music:trackType";

std::vector<DashAdaptationSetTraits> adaptationSetTraits(const MpdPeriod& period,
                                                         const DashPeriodLayout* layout) {
  const uint32_t setCount = mpd::validCount(period.adaptationSets, period.adaptationSetCount);
  std::vector<DashAdaptationSetTraits> traits;
  for (uint32_t a = 0; a < setCount; ++a) {
    // Added before the null check, so that traits[a] stands for adaptationSets[a] even when that
    // set is missing.
    DashAdaptationSetTraits& each = traits.emplace_back();
    const MpdAdaptationSet* set = period.adaptationSets[a];
    if (set == nullptr) {
      each.refusal = "is missing";
      continue;
    }
    const DashAdaptationSetLayout* setLayout =
        layout != nullptr && a < layout->adaptationSets.size() ? &layout->adaptationSets[a]
                                                               : nullptr;
    each.lang = set->lang;
    if (setLayout != nullptr) {
      each.roles = setLayout->roles;
      for (const DashRepresentationLayout& representation : setLayout->representations) {
        // The set's own language wins; otherwise the first non-empty one among its representations
        // is taken.
        if (!each.lang.empty()) break;
        if (representation.lang) each.lang = *representation.lang;
      }
    }
    const uint32_t count = mpd::validCount(set->representations, set->representationCount);
    const MpdRepresentation* first = count > 0 ? set->representations[0] : nullptr;
    std::string mimeType = set->mimeType;
    if (mimeType.empty() && first != nullptr) mimeType = first->mimeType;
    std::string codecs = setLayout != nullptr ? setLayout->codecs.value_or("") : std::string();
    // Only the first representation is asked, so its codecs decide the refusal for the whole set.
    if (codecs.empty() && first != nullptr) codecs = first->codecs;
    each.refusal = dashMediaRefusal(mimeType, codecs);
    const uint32_t properties =
        mpd::validCount(set->supplementalProperties, set->supplementalPropertyCount);
    // Stops at the first match; the scheme alone decides, whatever value the property has.
    for (uint32_t p = 0; p < properties && !each.serviceTier; ++p) {
      const MpdDescriptor* property = set->supplementalProperties[p];
      each.serviceTier =
          property != nullptr && std::strcmp(property->schemeIdUri, kTrackTypeScheme) == 0;
    }
  }
  return traits;
}

}  // namespace plenkor::dashparse
