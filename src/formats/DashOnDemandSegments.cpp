// The fragments of an on-demand stream that a segment template or a segment
// index gives: the template's segments timed by its own clock, and the byte
// ranges of one file whose segment index the caller reads.
#include "formats/DashOnDemandTranslation.h"

#include "decode/FragmentLocator.h"
#include "formats/DashTemplateSegments.h"
#include "formats/DashTranslationSupport.h"
#include "formats/StreamMetadata.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor::dashparse {

namespace {

// The largest sidx box has 65535 references of 12 bytes.
constexpr uint64_t kMaxSegmentIndexBytes = 1 << 20;

// Makes a template's segment addresses.
class TemplateAddresses {
 public:
  TemplateAddresses(std::string base, std::string media, std::string representationId,
                    uint32_t bandwidth)
      : mBase(std::move(base)),
        mMedia(std::move(media)),
        mRepresentationId(std::move(representationId)),
        mBandwidth(bandwidth) {}

  // Throws UnreadableManifest or std::runtime_error for an address the
  // template cannot give.
  URI address(const DashTemplateSegment& segment) const {
    return absoluteUrl(mBase,
                       DASHParser::unescapeUrl(
                           expandSegmentTemplate(mMedia, segment, mRepresentationId, mBandwidth)),
                       "SegmentTemplate media URL");
  }

 private:
  const std::string mBase;
  const std::string mMedia;
  const std::string mRepresentationId;
  const uint32_t mBandwidth;
};

// A time in the template's timescale as ms of the presentation, within it.
int64_t presentationMs(const DashSegmentTemplateLayout& layout, uint64_t presentationLengthMs,
                       long double time) {
  const long double offset = static_cast<long double>(layout.presentationTimeOffset.value_or(0));
  const long double ms =
      time <= offset
          ? 0.0L
          : (time - offset) * 1000.0L / static_cast<long double>(layout.timescale.value_or(1));
  const int64_t whole = static_cast<int64_t>(ms);
  return presentationLengthMs > 0
             ? std::min<int64_t>(whole, static_cast<int64_t>(presentationLengthMs))
             : whole;
}

// The fragments a template counts, worked out from its runs when one is
// asked for: a long track's list would otherwise be a record per segment.
class TemplateRule : public FragmentRule {
 public:
  TemplateRule(DashTemplateTimeline timeline, DashSegmentTemplateLayout layout,
               uint64_t presentationLengthMs, std::shared_ptr<const TemplateAddresses> addresses)
      : mTimeline(std::move(timeline)),
        mLayout(std::move(layout)),
        mPresentationMs(presentationLengthMs),
        mAddresses(std::move(addresses)) {
    // The runs hold what the manifest's timeline said: its entries go.
    mLayout.timeline.reset();
    // A segment that starts where it ends (at or past the presentation's
    // end, or shorter than a ms) ends the list before it.
    uint64_t index = 0;
    mTimeline.forEach([&](const DashTemplateSegment& segment) {
      if (index > 0 && startMs(segment) >= endMs(segment)) return false;
      ++index;
      return true;
    });
    mCount = static_cast<size_t>(index);
    // Made here all the same where a run's number and time are largest: a
    // template that cannot give one of its addresses refuses the manifest
    // now, not the fragment when it is due.
    for (const DashTemplateSegment& end : mTimeline.runEnds()) {
      if (end.number - mTimeline.at(0).number >= mCount) break;
      mAddresses->address(end);
    }
    mAddresses->address(mTimeline.at(mCount - 1));
  }

  size_t count() const override { return mCount; }
  int64_t startTimeMs(size_t index) const override { return startMs(mTimeline.at(index)); }
  int64_t endTimeMs(size_t index) const override { return endMs(mTimeline.at(index)); }
  URI address(size_t index) const override { return mAddresses->address(mTimeline.at(index)); }

 private:
  int64_t startMs(const DashTemplateSegment& segment) const {
    return presentationMs(mLayout, mPresentationMs, static_cast<long double>(segment.time));
  }
  int64_t endMs(const DashTemplateSegment& segment) const {
    return presentationMs(mLayout, mPresentationMs,
                          static_cast<long double>(segment.time + segment.duration));
  }

  const DashTemplateTimeline mTimeline;
  DashSegmentTemplateLayout mLayout;
  const uint64_t mPresentationMs;
  const std::shared_ptr<const TemplateAddresses> mAddresses;
  size_t mCount = 0;
};

// The fragments past those a template counts that the media's lead-in
// shows the presentation to reach once a fragment tells it.
class TemplateFragments : public MediaTimelineTail {
 public:
  TemplateFragments(DashSegmentTemplateLayout layout, uint64_t presentationMs,
                    FragmentLocator fragment)
      : mLayout(std::move(layout)),
        mPresentationMs(presentationMs),
        mFragment(std::move(fragment)) {}

  void extend(FragmentList& fragments, int64_t leadInSamples, int32_t sampleRate,
              long double lastEndSeconds) const override {
    if (leadInSamples <= 0 || sampleRate <= 0 || fragments.empty()) return;
    const long double timescale = static_cast<long double>(mLayout.timescale.value_or(1));
    const long double leadIn =
        static_cast<long double>(leadInSamples) * timescale / static_cast<long double>(sampleRate);
    const DashTemplateTimeline segments(mLayout, mPresentationMs, leadIn);
    if (segments.count() <= fragments.size()) return;
    // The packager cuts a segment where a packet starts at or after the
    // segment's end on the media's timeline: a last packet that ends there
    // or before is the media's last, and no segment follows it. Half a
    // sample absorbs the rounding of the two clocks.
    const DashTemplateSegment last = segments.at(fragments.size() - 1);
    const long double halfSample = 0.5L / static_cast<long double>(sampleRate);
    const long double lastSegmentEnd =
        (static_cast<long double>(last.time + last.duration) - leadIn -
         static_cast<long double>(mLayout.presentationTimeOffset.value_or(0))) /
        timescale;
    const long double presentationEnd = static_cast<long double>(mPresentationMs) / 1000.0L;
    if (lastEndSeconds <= lastSegmentEnd + halfSample) return;
    if (mPresentationMs > 0 && lastEndSeconds >= presentationEnd - halfSample) return;
    // The times of the segments appended for a lead-in are where their
    // media is heard; their addresses are the list's rule's.
    for (size_t i = fragments.size(); i < segments.count(); ++i) {
      const DashTemplateSegment segment = segments.at(i);
      FragmentLocator fragment = mFragment;
      fragment.startTimeMs =
          presentationMs(mLayout, mPresentationMs, static_cast<long double>(segment.time) - leadIn);
      fragment.endTimeMs =
          presentationMs(mLayout, mPresentationMs,
                         static_cast<long double>(segment.time + segment.duration) - leadIn);
      // Past the presentation's end: nothing of it is played.
      if (fragment.startTimeMs >= fragment.endTimeMs) break;
      fragment.index = static_cast<uint32_t>(i);
      fragments.pushByRule(fragment);
    }
  }

 private:
  const DashSegmentTemplateLayout mLayout;
  const uint64_t mPresentationMs;
  const FragmentLocator mFragment;
};

}  // namespace

void OnDemandTranslation::noteSegmentIndex(StreamMetadata& stream,
                                           const DashSegmentBaseLayout& segmentBase,
                                           const std::string& base,
                                           FragmentLocator fragment) const {
  if (!segmentBase.initialization)
    throw UnreadableManifest("A SegmentBase has no Initialization range");
  if (!segmentBase.indexRange) throw UnreadableManifest("A SegmentBase has no indexRange");
  const DashByteRange& index = *segmentBase.indexRange;
  if (index.last - index.first >= kMaxSegmentIndexBytes) {
    throw UnreadableManifest("A SegmentBase indexRange of more than " +
                             std::to_string(kMaxSegmentIndexBytes) +
                             " bytes cannot be a segment index: " + std::to_string(index.first) +
                             "-" + std::to_string(index.last));
  }
  // A range ending at byte 0 would read as the whole file.
  if (segmentBase.initialization->last == 0 || index.last == 0) {
    throw UnreadableManifest("A SegmentBase range ends at the file's first byte");
  }
  if (segmentBase.timescale && *segmentBase.timescale == 0)
    throw UnreadableManifest("A SegmentBase timescale is 0");
  stream.initialization.uri = absoluteUrl(base, std::string(), "BaseURL");
  stream.initialization.rangeStart = segmentBase.initialization->first;
  stream.initialization.rangeEnd = segmentBase.initialization->last;
  SegmentIndexSource source;
  source.locator = fragment;
  source.locator.uri = stream.initialization.uri;
  source.locator.rangeStart = index.first;
  source.locator.rangeEnd = index.last;
  source.timescale = segmentBase.timescale.value_or(1);
  source.presentationTimeOffset = segmentBase.presentationTimeOffset.value_or(0);
  source.presentationDurationMs = static_cast<int64_t>(mPresentationMs);
  stream.segmentIndex = source;
}

void OnDemandTranslation::addTemplateFragments(StreamMetadata& stream,
                                               const DashSegmentTemplateLayout& segmentTemplate,
                                               const MpdRepresentation& representation,
                                               const std::string& base,
                                               FragmentLocator fragment) const {
  if (!segmentTemplate.media || segmentTemplate.media->empty()) {
    throw UnreadableManifest("A segment template has no media template");
  }
  const std::string id = representation.id;
  if (!segmentTemplate.initialization || segmentTemplate.initialization->empty()) {
    throw UnreadableManifest("A segment template has no initialization template");
  }
  // The template's own faults are runtime errors with their reason, reported
  // as the manifest's.
  DashTemplateTimeline segments(segmentTemplate, mPresentationMs);
  const DashTemplateSegment first = segments.at(0);
  stream.initialization.uri =
      absoluteUrl(base,
                  DASHParser::unescapeUrl(expandSegmentTemplate(
                      *segmentTemplate.initialization, first, id, representation.bandwidth)),
                  "Initialization URL");
  auto addresses = std::make_shared<const TemplateAddresses>(base, *segmentTemplate.media, id,
                                                             representation.bandwidth);
  stream.fragments.assignRule(
      std::make_shared<const TemplateRule>(std::move(segments), segmentTemplate, mPresentationMs,
                                           std::move(addresses)),
      fragment);
  // A timeline names every segment with its time; only a count from the
  // presentation's length can fall short of the media's end.
  if (!segmentTemplate.timeline) {
    stream.mediaTimelineTail =
        std::make_shared<TemplateFragments>(segmentTemplate, mPresentationMs, fragment);
  }
}

}  // namespace plenkor::dashparse
