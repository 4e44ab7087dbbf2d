#include "formats/DashTemplateSegments.h"

#include "core/Masked.h"
#include "formats/UrlTemplate.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace plenkor {

namespace {

// The segments are worked out when asked for and cost no memory each;
// more than a year of two-second segments would be a manifest written to
// keep the engine counting.
constexpr uint64_t kMaxSegments = 20000000;

// How many of time, time + duration, ... lie before `until`.
uint64_t segmentsBefore(uint64_t time, uint64_t duration, long double until) {
  const long double first = static_cast<long double>(time);
  if (!(first < until)) return 0;
  if (duration == 0 || (until - first) / static_cast<long double>(duration) >
                           static_cast<long double>(kMaxSegments)) {
    return kMaxSegments + 1;
  }
  const long double d = static_cast<long double>(duration);
  uint64_t count = static_cast<uint64_t>((until - first) / d);
  // The division's rounding: the count is where the comparison says.
  while (count > 0 && !(first + static_cast<long double>(count - 1) * d < until)) --count;
  while (first + static_cast<long double>(count) * d < until) ++count;
  return count;
}

}  // namespace

// "$Time%05d$" -> the time with that width; every other identifier stays for
// the common template reader.
std::string fillTemplateTime(const std::string& text, uint64_t time) {
  std::string result;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find('$', at);
    const size_t close = open == std::string::npos ? std::string::npos : text.find('$', open + 1);
    if (close == std::string::npos) break;
    const std::string token = text.substr(open + 1, close - open - 1);
    result += text.substr(at, open - at);
    if (token == "Time" || token.rfind("Time%", 0) == 0) {
      // The width is read as the common reader reads that of $Number$.
      const UrlTemplate width = parseUrlTemplate("$Number" + token.substr(4) + "$");
      if (!width.problem.empty() || width.parts.size() != 1) {
        throw std::runtime_error("the identifier $" + Masked::text(token).str() +
                                 "$ has a format other than %0<width>d");
      }
      if (time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error("a segment time is too large");
      }
      result += formatTemplateNumber(static_cast<int64_t>(time), width.parts[0].width);
    } else {
      result += text.substr(open, close - open + 1);
    }
    at = close + 1;
  }
  return result + text.substr(at);
}

void DashTemplateTimeline::addRun(uint64_t time, uint64_t duration, uint64_t count) {
  if (count > kMaxSegments || mCount + count > kMaxSegments) {
    throw std::runtime_error("A segment template describes more than " +
                             std::to_string(kMaxSegments) + " segments");
  }
  if (count == 0) return;
  // Every segment's time is worked out from the run's: none may pass the
  // largest a time can be.
  if (duration > 0 && count > (std::numeric_limits<uint64_t>::max() - time) / duration) {
    throw std::runtime_error("A segment template's segments run past the largest time");
  }
  mRuns.push_back({time, duration, mCount});
  mCount += count;
}

DashTemplateTimeline::DashTemplateTimeline(const DashSegmentTemplateLayout& segmentTemplate,
                                           uint64_t presentationDurationMs,
                                           long double mediaLeadIn) {
  const uint64_t timescale = segmentTemplate.timescale.value_or(1);
  if (timescale == 0) throw std::runtime_error("A segment template has a timescale of 0");
  mFirstNumber = segmentTemplate.startNumber.value_or(1);
  const uint64_t offset = segmentTemplate.presentationTimeOffset.value_or(0);
  // The presentation's end in the timescale, on the media's timeline (not
  // used when the manifest does not say).
  const long double end = static_cast<long double>(presentationDurationMs) * timescale / 1000.0L +
                          static_cast<long double>(offset) + std::max(mediaLeadIn, 0.0L);
  if (segmentTemplate.timeline) {
    const std::vector<DashTimelineEntry>& entries = *segmentTemplate.timeline;
    mRuns.reserve(entries.size());
    uint64_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const DashTimelineEntry& entry = entries[i];
      const uint64_t time = entry.t.value_or(next);
      uint64_t count = 0;
      if (entry.r >= 0) {
        count = static_cast<uint64_t>(entry.r) + 1;
      } else {
        // Up to the next entry's start, or to the presentation's end.
        const bool bounded = i + 1 < entries.size() && entries[i + 1].t;
        if (!bounded && presentationDurationMs == 0) {
          throw std::runtime_error("A SegmentTimeline entry repeats without an end");
        }
        count = segmentsBefore(time, entry.d,
                               bounded ? static_cast<long double>(*entries[i + 1].t) : end);
      }
      addRun(time, entry.d, count);
      next = time + count * entry.d;
    }
  } else if (segmentTemplate.duration && *segmentTemplate.duration > 0) {
    if (presentationDurationMs == 0) {
      throw std::runtime_error(
          "A segment template with a duration needs the presentation's duration");
    }
    addRun(offset, *segmentTemplate.duration,
           segmentsBefore(offset, *segmentTemplate.duration, end));
  } else {
    throw std::runtime_error("A segment template has neither a SegmentTimeline nor a duration");
  }
  if (mCount == 0) throw std::runtime_error("A segment template describes no segment");
}

DashTemplateSegment DashTemplateTimeline::at(uint64_t index) const {
  // The run that holds it: the last that starts at or before it.
  auto run = std::upper_bound(mRuns.begin(), mRuns.end(), index,
                              [](uint64_t at, const Run& each) { return at < each.first; });
  const Run& holder = *(run == mRuns.begin() ? run : run - 1);
  const uint64_t k = index - holder.first;
  return {mFirstNumber + index, holder.time + k * holder.duration, holder.duration};
}

std::vector<DashTemplateSegment> DashTemplateTimeline::runEnds() const {
  std::vector<DashTemplateSegment> ends;
  ends.reserve(mRuns.size());
  for (size_t r = 0; r < mRuns.size(); ++r) ends.push_back(at(mRuns[r].first + runCount(r) - 1));
  return ends;
}

std::string expandSegmentTemplate(const std::string& text, const DashTemplateSegment& segment,
                                  const std::string& representationId, uint32_t bandwidth) {
  const UrlTemplate parsed = parseUrlTemplate(fillTemplateTime(text, segment.time));
  if (!parsed.problem.empty()) {
    throw std::runtime_error("The segment template " + Masked::url(text).str() +
                             " cannot be used: " + parsed.problem);
  }
  if (segment.number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw std::runtime_error("a segment number is too large");
  }
  std::string result;
  for (const UrlTemplatePart& part : parsed.parts) {
    switch (part.kind) {
      case UrlTemplatePart::Kind::kText:
        result += part.text;
        break;
      case UrlTemplatePart::Kind::kNumber:
        result += formatTemplateNumber(static_cast<int64_t>(segment.number), part.width);
        break;
      case UrlTemplatePart::Kind::kRepresentationId:
        result += representationId;
        break;
      case UrlTemplatePart::Kind::kBandwidth:
        result += formatTemplateNumber(bandwidth, part.width);
        break;
    }
  }
  return result;
}

}  // namespace plenkor
