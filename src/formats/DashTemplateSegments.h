// The segments a DASH segment template describes on demand: from its
// SegmentTimeline, or from a fixed duration over the presentation's length,
// each with its number and its start in the template's timescale, and the
// URL the template gives each one.
#pragma once

#include "formats/DashSegmentLayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {

struct DashTemplateSegment {
  uint64_t number = 0;
  uint64_t time = 0;  // timescale units, as $Time$ names it
  uint64_t duration = 0;
};

// `mediaLeadIn` (in the template's timescale) is how far the media's own
// timeline runs ahead of the presentation: the segments that hold the
// presentation's end reach that much further.
// Throws std::runtime_error when the template describes no usable segment
// list (no timeline and no duration, no timescale, too many segments).
std::vector<DashTemplateSegment> templateSegments(const DashSegmentTemplateLayout& segmentTemplate,
                                                  uint64_t presentationDurationMs,
                                                  long double mediaLeadIn = 0.0L);

// The template with $Time$ (with or without a width) filled in and every
// other identifier left as it stands. Throws std::runtime_error for a
// $Time$ whose format cannot be used or a time too large to write.
std::string fillTemplateTime(const std::string& text, uint64_t time);

// The template with $Number$, $Time$ (either with a width), $RepresentationID$
// and $Bandwidth$ filled in. Throws std::runtime_error for a template that
// cannot be used.
std::string expandSegmentTemplate(const std::string& text, const DashTemplateSegment& segment,
                                  const std::string& representationId, uint32_t bandwidth);

}  // namespace plenkor
