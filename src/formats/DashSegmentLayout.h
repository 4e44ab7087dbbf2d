// What the engine reads from an on-demand MPD beyond the plain record tree:
// the segment templates of every level (Period, AdaptationSet and
// Representation) with their timelines, and the SegmentBase of one file with
// a segment index. The records keep one template per adaptation set and no
// SegmentBase; manifests from elsewhere put them in each representation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

struct DashTimelineEntry {
  std::optional<uint64_t> t;
  uint64_t d = 0;
  // The entry covers r + 1 segments; negative: up to the next entry or the
  // period's end.
  int64_t r = 0;
};

// Attributes as written; absent ones are taken from the template of the
// level around it.
struct DashSegmentTemplateLayout {
  std::optional<uint64_t> timescale;
  std::optional<uint64_t> duration;
  std::optional<uint64_t> startNumber;
  std::optional<uint64_t> presentationTimeOffset;
  std::optional<std::string> media;
  std::optional<std::string> initialization;
  // Shared by the templates of the levels that take it from this one: a
  // long timeline is kept once, and goes once the last of them is done.
  std::shared_ptr<std::vector<DashTimelineEntry>> timeline;

  // This template's attributes over those of `outer`.
  DashSegmentTemplateLayout over(const DashSegmentTemplateLayout& outer) const;
};

// Inclusive byte offsets, as the manifest writes them ("first-last").
struct DashByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// A SegmentBase: the initialisation bytes and the segment index (a sidx box)
// of one file. Absent attributes come from the level around it.
struct DashSegmentBaseLayout {
  std::optional<uint64_t> timescale;
  std::optional<uint64_t> presentationTimeOffset;
  std::optional<DashByteRange> indexRange;
  std::optional<DashByteRange> initialization;

  DashSegmentBaseLayout over(const DashSegmentBaseLayout& outer) const;
};

struct DashRepresentationLayout {
  std::optional<DashSegmentTemplateLayout> segmentTemplate;
  std::optional<DashSegmentBaseLayout> segmentBase;
  // Its @lang, which packagers write here as well as on the set.
  std::optional<std::string> lang;
};

struct DashAdaptationSetLayout {
  std::optional<DashSegmentTemplateLayout> segmentTemplate;
  std::optional<DashSegmentBaseLayout> segmentBase;
  std::vector<DashRepresentationLayout> representations;
  // The values of its Role elements of the scheme "urn:mpeg:dash:role:2011".
  std::vector<std::string> roles;
  // Its @codecs, which the record tree keeps only per representation.
  std::optional<std::string> codecs;
};

struct DashPeriodLayout {
  std::optional<DashSegmentTemplateLayout> segmentTemplate;
  std::optional<DashSegmentBaseLayout> segmentBase;
  std::vector<DashAdaptationSetLayout> adaptationSets;
  // Period@start and Period@duration in ms, as written.
  std::optional<uint64_t> startMs;
  std::optional<uint64_t> durationMs;
};

// Lets go of the timelines of every level of the period; templates made
// from them keep theirs.
void releaseTimelines(DashPeriodLayout& period);

// Every period of the MPD text, its adaptation sets and representations in
// document order (as the record tree counts them). Empty when the text
// cannot be read or has no period. Throws std::runtime_error for a value
// that is not a number or a duration, or a byte range that is not
// "first-last" with first at most last.
std::vector<DashPeriodLayout> readPeriodLayouts(const std::string& text);

}  // namespace plenkor
