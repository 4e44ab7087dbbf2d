// The live road of the DASH parser: every period of a live MPD, the
// adaptation set of its language, that set's segment template (at any level,
// with or without a timeline) and its representations, made into a
// LiveManifest's periods with the timing its fragments are found by.
#pragma once

#include "core/TrackURI.h"
#include "formats/DashSegmentLayout.h"
#include "formats/LiveManifest.h"
#include "formats/LiveTimeSource.h"

#include <plenkor/DashMpd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor::dashparse {

// The live road's refusals: the manifest cannot describe its fragments.
struct LiveOutcome {
  std::shared_ptr<LiveManifest> manifest;
  std::string refusal;
};

inline LiveOutcome refuseLive(const std::string& reason) { return {nullptr, reason}; }

// `layouts` are the text's periods; `layoutProblem` why they could not be
// read (the record tree may still hold all a period needs).
LiveOutcome translateLive(const MpdInfo& info, const TrackURI& uri, const std::string& manifestUrl,
                          const std::vector<DashPeriodLayout>& layouts,
                          const std::string& layoutProblem,
                          std::optional<std::vector<LiveTimeSource>> timeSources);

}  // namespace plenkor::dashparse
