// A segment timeline as ffmpeg's DASH muxer writes it: a first entry with
// t="0", then entries without t that follow on from the one before.
#include "MpdTestSupport.h"

#include "support/MediaTool.h"

#include <plenkor/DashMpd.h>

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

// ffmpeg writes the template into the representation; the service's
// manifests carry it in the adaptation set, where the parser reads it.
std::string withTemplateInTheAdaptationSet(std::string mpd) {
  const size_t begin = mpd.find("<SegmentTemplate");
  const std::string closing = "</SegmentTemplate>";
  const size_t end = mpd.find(closing);
  const size_t set = mpd.find("<AdaptationSet");
  if (begin == std::string::npos || end == std::string::npos || set == std::string::npos) return "";
  const std::string segmentTemplate = mpd.substr(begin, end + closing.size() - begin);
  mpd.erase(begin, segmentTemplate.size());
  mpd.insert(mpd.find('>', set) + 1, segmentTemplate);
  return mpd;
}

TEST(DashTimelineFromFfmpegTest, LastSegmentEndsAtTheTracksDuration) {
  test::MediaFolder media("plenkor-timeline");
  const std::string path =
      media.make("dash/manifest.mpd",
                 test::joinArgs({test::sineInput(48000, 21 * 48000),
                                 {"-c:a", "aac", "-b:a", "64k", "-f", "dash", "-use_template", "1",
                                  "-use_timeline", "1", "-seg_duration", "4"}}));
  ASSERT_FALSE(path.empty());
  const std::string written = test::readFileBytes(path);
  // The case at hand: entries that carry no t of their own.
  ASSERT_NE(written.find("<S d="), std::string::npos) << written;
  const std::string text = withTemplateInTheAdaptationSet(written);
  ASSERT_FALSE(text.empty()) << written;

  testing::ParseOutcome outcome = testing::parse(text);
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdInfo& mpd = *outcome.root->mpd;
  MpdSegmentTemplate* segmentTemplate = mpd.periods[0]->adaptationSets[0]->segmentTemplate;
  ASSERT_NE(segmentTemplate, nullptr);
  ASSERT_NE(segmentTemplate->segmentTimeline, nullptr);
  const MpdSegmentTimeline& timeline = *segmentTemplate->segmentTimeline;
  ASSERT_GT(timeline.entryCount, 1u);

  uint32_t segments = 0;
  for (uint32_t i = 0; i < timeline.entryCount; ++i) segments += timeline.entries[i].r + 1;
  uint64_t start = 0;
  uint32_t duration = 0;
  ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(segmentTemplate, segments - 1, &start));
  ASSERT_EQ(STATUS_SUCCESS, getDurationFromTemplate(segmentTemplate, segments - 1, &duration));
  const uint64_t endMs = (start + duration) * 1000 / segmentTemplate->timescale;
  EXPECT_EQ(mpd.mediaPresentationDuration, 21000u);
  EXPECT_EQ(endMs, mpd.mediaPresentationDuration);
  // Segment after segment, each starts where the one before ended.
  uint64_t expectedStart = 0;
  for (uint32_t i = 0; i < segments; ++i) {
    ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(segmentTemplate, i, &start));
    ASSERT_EQ(STATUS_SUCCESS, getDurationFromTemplate(segmentTemplate, i, &duration));
    EXPECT_EQ(start, expectedStart) << "segment " << i;
    expectedStart = start + duration;
  }
}

}  // namespace
}  // namespace plenkor
