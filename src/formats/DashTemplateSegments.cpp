#include "formats/DashTemplateSegments.h"

#include "core/Masked.h"
#include "formats/UrlTemplate.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace plenkor {

namespace {

// More would be a manifest written to exhaust memory: a day of half-second
// segments is far fewer.
constexpr size_t kMaxSegments = 500000;

void addSegment(std::vector<DashTemplateSegment>& segments, uint64_t number, uint64_t time,
                uint64_t duration) {
  if (segments.size() >= kMaxSegments) {
    throw std::runtime_error("A segment template describes more than " +
                             std::to_string(kMaxSegments) + " segments");
  }
  segments.push_back({number, time, duration});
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

std::vector<DashTemplateSegment> templateSegments(const DashSegmentTemplateLayout& segmentTemplate,
                                                  uint64_t presentationDurationMs,
                                                  long double mediaLeadIn) {
  const uint64_t timescale = segmentTemplate.timescale.value_or(1);
  if (timescale == 0) throw std::runtime_error("A segment template has a timescale of 0");
  const uint64_t firstNumber = segmentTemplate.startNumber.value_or(1);
  const uint64_t offset = segmentTemplate.presentationTimeOffset.value_or(0);
  // The presentation's end in the timescale, on the media's timeline (not
  // used when the manifest does not say).
  const long double end = static_cast<long double>(presentationDurationMs) * timescale / 1000.0L +
                          static_cast<long double>(offset) + std::max(mediaLeadIn, 0.0L);
  std::vector<DashTemplateSegment> segments;
  if (segmentTemplate.timeline) {
    const std::vector<DashTimelineEntry>& entries = *segmentTemplate.timeline;
    uint64_t next = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const DashTimelineEntry& entry = entries[i];
      uint64_t time = entry.t.value_or(next);
      if (entry.r >= 0) {
        for (int64_t k = 0; k <= entry.r; ++k) {
          addSegment(segments, firstNumber + segments.size(), time, entry.d);
          time += entry.d;
        }
      } else {
        // Up to the next entry's start, or to the presentation's end.
        const bool bounded = i + 1 < entries.size() && entries[i + 1].t;
        if (!bounded && presentationDurationMs == 0) {
          throw std::runtime_error("A SegmentTimeline entry repeats without an end");
        }
        const long double until = bounded ? static_cast<long double>(*entries[i + 1].t) : end;
        while (static_cast<long double>(time) < until) {
          addSegment(segments, firstNumber + segments.size(), time, entry.d);
          time += entry.d;
        }
      }
      next = time;
    }
  } else if (segmentTemplate.duration && *segmentTemplate.duration > 0) {
    if (presentationDurationMs == 0) {
      throw std::runtime_error(
          "A segment template with a duration needs the presentation's duration");
    }
    const uint64_t duration = *segmentTemplate.duration;
    for (uint64_t time = offset; static_cast<long double>(time) < end; time += duration) {
      addSegment(segments, firstNumber + segments.size(), time, duration);
    }
  } else {
    throw std::runtime_error("A segment template has neither a SegmentTimeline nor a duration");
  }
  if (segments.empty()) throw std::runtime_error("A segment template describes no segment");
  return segments;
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
