// What the DASH parser's on-demand and live roads share: the owner of a
// parsed record tree, the fault a translation raises for a manifest it
// cannot read, and the URL and layout helpers of every level.
#pragma once

#include "core/URI.h"
#include "core/UriResolution.h"
#include "formats/DashAdaptationSetChoice.h"
#include "formats/DashSegmentLayout.h"

#include <plenkor/DashMpd.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor::dashparse {

// The adaptation-set property that names the service's track type ("SD" or
// "HD").
extern const char kTrackTypeScheme[];

struct TreeReleaser {
  void operator()(DashMpd* root) const { freeDashManifest(root); }
};
using ParsedTree = std::unique_ptr<DashMpd, TreeReleaser>;

// Raised for a manifest the translation cannot read; reported as
// kManifestParsingFailed with its text.
class UnreadableManifest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text trimmed of white space, its character references replaced.
std::string trimmedUrl(const char* text);

// A segment address of an on-demand manifest, resolved against the base
// around it; one that still names no place by itself cannot be fetched (the
// catalogue's manifests come without an address of their own).
URI absoluteUrl(const std::string& base, const std::string& reference, const char* what);
// The same for the many references of one list, through a resolver of `base`.
URI absoluteUrl(UriResolver& resolver, const std::string& base, const std::string& reference,
                const char* what);
// `resolved` as a URI; throws UnreadableManifest naming `what` when it is not
// absolute.
URI checkedAbsoluteUrl(const std::string& resolved, const char* what);

// The inner level's layout over the outer one, either possibly absent.
template <typename Layout>
std::optional<Layout> innerLayout(const std::optional<Layout>& own,
                                  const std::optional<Layout>& outer) {
  if (!own) return outer;
  return outer ? own->over(*outer) : *own;
}

// What the choice among a period's adaptation sets reads of each: its
// language (its own or its representations'), its roles, whether the engine
// can play it and whether it is one of the service's tiers. `layout`, where
// the text was read for it, holds what the records do not (null: nothing).
std::vector<DashAdaptationSetTraits> adaptationSetTraits(const MpdPeriod& period,
                                                         const DashPeriodLayout* layout);

// The BaseURL texts of the levels, outermost first, each resolved against
// the one around it, the outermost against `start`.
std::string nestedBaseUrl(std::string start, std::initializer_list<const char*> levels);

}  // namespace plenkor::dashparse
