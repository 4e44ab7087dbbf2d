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

// The address of each segment of a template, made when the fragment is read
// rather than kept: a long track's addresses would be most of its list.
class TemplateAddresses : public FragmentAddressRule {
 public:
  TemplateAddresses(std::string base, std::string media, std::string representationId,
                    uint32_t bandwidth, uint64_t firstNumber)
      : mBase(std::move(base)),
        mMedia(std::move(media)),
        mRepresentationId(std::move(representationId)),
        mBandwidth(bandwidth),
        mFirstNumber(firstNumber) {}

  URI address(uint32_t index, uint64_t time) const override {
    DashTemplateSegment segment;
    segment.number = mFirstNumber + index;
    segment.time = time;
    return address(segment);
  }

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
  const uint64_t mFirstNumber;
};

// The fragments of one representation's template: those the manifest counts,
// and those past them that the media's lead-in shows the presentation to
// reach once a fragment tells it.
class TemplateFragments : public MediaTimelineTail {
 public:
  TemplateFragments(DashSegmentTemplateLayout layout, uint64_t presentationMs,
                    FragmentLocator fragment, std::shared_ptr<const TemplateAddresses> addresses)
      : mLayout(std::move(layout)),
        mPresentationMs(presentationMs),
        mFragment(std::move(fragment)),
        mAddresses(std::move(addresses)) {}

  void extend(FragmentList& fragments, int64_t leadInSamples, int32_t sampleRate,
              long double lastEndSeconds) const override {
    if (leadInSamples <= 0 || sampleRate <= 0 || fragments.empty()) return;
    const long double timescale = static_cast<long double>(mLayout.timescale.value_or(1));
    const long double leadIn =
        static_cast<long double>(leadInSamples) * timescale / static_cast<long double>(sampleRate);
    const std::vector<DashTemplateSegment> segments =
        templateSegments(mLayout, mPresentationMs, leadIn);
    if (segments.size() <= fragments.size()) return;
    // The packager cuts a segment where a packet starts at or after the
    // segment's end on the media's timeline: a last packet that ends there
    // or before is the media's last, and no segment follows it. Half a
    // sample absorbs the rounding of the two clocks.
    const DashTemplateSegment& last = segments[fragments.size() - 1];
    const long double halfSample = 0.5L / static_cast<long double>(sampleRate);
    const long double lastSegmentEnd =
        (static_cast<long double>(last.time + last.duration) - leadIn -
         static_cast<long double>(mLayout.presentationTimeOffset.value_or(0))) /
        timescale;
    const long double presentationEnd = static_cast<long double>(mPresentationMs) / 1000.0L;
    if (lastEndSeconds <= lastSegmentEnd + halfSample) return;
    if (mPresentationMs > 0 && lastEndSeconds >= presentationEnd - halfSample) return;
    append(fragments, segments, leadIn);
  }

  // Appends `segments` past those `fragments` already holds. The times of
  // the segments appended for a lead-in are where their media is heard.
  void append(FragmentList& fragments, const std::vector<DashTemplateSegment>& segments,
              long double leadIn) const {
    for (size_t i = fragments.size(); i < segments.size(); ++i) {
      const DashTemplateSegment& segment = segments[i];
      FragmentLocator fragment = mFragment;
      fragment.startTimeMs = toMs(static_cast<long double>(segment.time) - leadIn);
      fragment.endTimeMs = toMs(static_cast<long double>(segment.time + segment.duration) - leadIn);
      // Past the presentation's end: nothing of it is played.
      if (i > 0 && fragment.startTimeMs >= fragment.endTimeMs) break;
      fragment.index = static_cast<uint32_t>(i);
      // Made once here all the same: a template that cannot give one of its
      // addresses refuses the manifest now, not the fragment when it is due.
      mAddresses->address(segment);
      fragments.pushByRule(fragment, mAddresses, segment.time);
    }
  }

 private:
  // A time in the template's timescale as ms of the presentation, within it.
  int64_t toMs(long double time) const {
    const long double offset = static_cast<long double>(mLayout.presentationTimeOffset.value_or(0));
    const long double ms =
        time <= offset
            ? 0.0L
            : (time - offset) * 1000.0L / static_cast<long double>(mLayout.timescale.value_or(1));
    const int64_t whole = static_cast<int64_t>(ms);
    return mPresentationMs > 0 ? std::min<int64_t>(whole, static_cast<int64_t>(mPresentationMs))
                               : whole;
  }

  const DashSegmentTemplateLayout mLayout;
  const uint64_t mPresentationMs;
  const FragmentLocator mFragment;
  const std::shared_ptr<const TemplateAddresses> mAddresses;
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
  const std::vector<DashTemplateSegment> segments =
      templateSegments(segmentTemplate, mPresentationMs);
  stream.initialization.uri = absoluteUrl(
      base,
      DASHParser::unescapeUrl(expandSegmentTemplate(
          *segmentTemplate.initialization, segments.front(), id, representation.bandwidth)),
      "Initialization URL");
  auto addresses = std::make_shared<TemplateAddresses>(
      base, *segmentTemplate.media, id, representation.bandwidth, segments.front().number);
  auto tail = std::make_shared<TemplateFragments>(segmentTemplate, mPresentationMs, fragment,
                                                  std::move(addresses));
  stream.fragments.reserve(segments.size());
  tail->append(stream.fragments, segments, 0.0L);
  // A timeline names every segment with its time; only a count from the
  // presentation's length can fall short of the media's end.
  if (!segmentTemplate.timeline) stream.mediaTimelineTail = std::move(tail);
}

}  // namespace plenkor::dashparse
