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

// A template's segments as runs of one duration each, so that a long track
// costs a run per timeline entry (one in all for a fixed duration) rather
// than a record per segment.
class DashTemplateTimeline {
 public:
  // `mediaLeadIn` (in the template's timescale) is how far the media's own
  // timeline runs ahead of the presentation: the segments that hold the
  // presentation's end reach that much further.
  // Throws std::runtime_error when the template describes no usable segment
  // list (no timeline and no duration, no timescale, too many segments).
  DashTemplateTimeline(const DashSegmentTemplateLayout& segmentTemplate,
                       uint64_t presentationDurationMs, long double mediaLeadIn = 0.0L);

  uint64_t count() const { return mCount; }
  // Segment `index` (from 0); past the count, those the last run's
  // duration goes on to give.
  DashTemplateSegment at(uint64_t index) const;
  // Calls `each` with every segment, in order, until it returns false.
  template <typename Each>
  void forEach(Each each) const {
    for (size_t r = 0; r < mRuns.size(); ++r) {
      const Run& run = mRuns[r];
      const uint64_t count = runCount(r);
      for (uint64_t k = 0; k < count; ++k) {
        if (!each(DashTemplateSegment{mFirstNumber + run.first + k, run.time + k * run.duration,
                                      run.duration}))
          return;
      }
    }
  }
  // The last segment of each run, where a run's number and time are largest.
  std::vector<DashTemplateSegment> runEnds() const;

 private:
  // Its segments run up to the next run's first, or to the count.
  struct Run {
    uint64_t time;
    uint64_t duration;
    uint64_t first;  // index of its first segment
  };
  void addRun(uint64_t time, uint64_t duration, uint64_t count);
  uint64_t runCount(size_t run) const {
    return (run + 1 < mRuns.size() ? mRuns[run + 1].first : mCount) - mRuns[run].first;
  }

  std::vector<Run> mRuns;
  uint64_t mCount = 0;
  uint64_t mFirstNumber = 1;
};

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
