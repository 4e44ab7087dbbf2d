/*
 * Checks how an MPD text is read into period layouts, which hold adaptation sets, which in turn
 * hold representations. Segment elements stay at the level where they are written, and nothing is
 * passed down to the levels below. Failures come in two kinds that a caller must tell apart: a
 * document that cannot be read gives an empty list, while a readable one with a bad value throws
 * std::runtime_error.
 */
#include "formats/DashSegmentLayout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Each level's own segment elements land at that level, and only elements
// in their place count: an S outside a timeline, a template inside a
// SegmentList or below another element, a Role of another scheme.
TEST(DashSegmentLayoutTest, EachLevelKeepsItsOwnSegmentElements) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">"
      "<Period start=\"PT1S\" duration=\"PT20S\">"
      "<SegmentTemplate timescale=\"1000\" duration=\"2000\" media=\"p-$Number$.m4s\"/>"
      "<AdaptationSet>"
      "<Role schemeIdUri=\"urn:mpeg:dash:role:2011\" value=\"main\"/>"
      "<Role schemeIdUri=\"urn:other\" value=\"alternate\"/>"
      "<SegmentBase timescale=\"48000\" indexRange=\"800-899\">"
      "<Initialization range=\"0-799\"/></SegmentBase>"
      "<Representation id=\"a\">"
      "<SegmentTemplate timescale=\"48000\" startNumber=\"5\" media=\"a-$Time$.m4s\" "
      "initialization=\"a-init.mp4\"><SegmentTimeline>"
      "<S t=\"0\" d=\"96000\" r=\"2\"/><S d=\"48000\" r=\"-1\"/>"
      "</SegmentTimeline><S d=\"7\"/></SegmentTemplate>"
      "</Representation>"
      "<Representation id=\"b\"><SegmentList><SegmentTemplate duration=\"9\"/></SegmentList>"
      "</Representation>"
      "</AdaptationSet>"
      "</Period>"
      "<Period><Extra><AdaptationSet/></Extra></Period>"
      "</MPD>";
  const std::vector<DashPeriodLayout> periods = readPeriodLayouts(text);
  ASSERT_EQ(periods.size(), 2u);
  const DashPeriodLayout& first = periods[0];
  // PT1S and PT20S are stored in milliseconds, as 1000 and 20000.
  EXPECT_EQ(first.startMs, 1000u);
  EXPECT_EQ(first.durationMs, 20000u);
  ASSERT_TRUE(first.segmentTemplate);
  EXPECT_EQ(first.segmentTemplate->duration, 2000u);
  EXPECT_EQ(first.segmentTemplate->media, "p-$Number$.m4s");
  EXPECT_FALSE(first.segmentTemplate->timeline);
  ASSERT_EQ(first.adaptationSets.size(), 1u);

  const DashAdaptationSetLayout& set = first.adaptationSets[0];
  EXPECT_EQ(set.roles, std::vector<std::string>{"main"});
  // The period's template is not copied into the set; a reader that wants inheritance has to look
  // at the outer level itself.
  EXPECT_FALSE(set.segmentTemplate);
  ASSERT_TRUE(set.segmentBase);
  EXPECT_EQ(set.segmentBase->timescale, 48000u);
  ASSERT_TRUE(set.segmentBase->indexRange);
  EXPECT_EQ(set.segmentBase->indexRange->first, 800u);
  EXPECT_EQ(set.segmentBase->indexRange->last, 899u);
  ASSERT_TRUE(set.segmentBase->initialization);
  EXPECT_EQ(set.segmentBase->initialization->last, 799u);
  ASSERT_EQ(set.representations.size(), 2u);

  const auto& own = set.representations[0].segmentTemplate;
  ASSERT_TRUE(own);
  EXPECT_EQ(own->startNumber, 5u);
  EXPECT_EQ(own->initialization, "a-init.mp4");
  ASSERT_TRUE(own->timeline);
  // Two entries, because the S with d="7" stands after the closing tag of the timeline.
  ASSERT_EQ(own->timeline->size(), 2u);
  EXPECT_EQ((*own->timeline)[0].t, 0u);
  EXPECT_EQ((*own->timeline)[0].d, 96000u);
  EXPECT_EQ((*own->timeline)[0].r, 2);
  // A missing t stays unset and is not computed from the entry before, which would give 3 * 96000
  // = 288000. That keeps it apart from the written t="0" of the first entry.
  EXPECT_FALSE((*own->timeline)[1].t);
  // The negative repeat is kept as written, not resolved into a number of segments.
  EXPECT_EQ((*own->timeline)[1].r, -1);
  EXPECT_FALSE(set.representations[1].segmentTemplate);

  EXPECT_FALSE(periods[1].segmentTemplate);
  // The set in this period sits inside an Extra element, so it is not a direct child and is left
  // out.
  EXPECT_TRUE(periods[1].adaptationSets.empty());
}

TEST(DashSegmentLayoutTest, TextThatCannotBeReadGivesNoPeriods) {
  // In turn: empty text, an AdaptationSet closed by the wrong tag, a root that is never closed,
  // and well-formed text with another root element.
  const std::vector<std::string> texts = {
      "",
      "<MPD><Period><AdaptationSet></Period></MPD>",
      "<MPD><Period/>",
      "<Other><Period/></Other>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(readPeriodLayouts(text).empty());
  }
}

TEST(DashSegmentLayoutTest, BadValuesAreRefused) {
  // Each document is well-formed, so the value alone causes the refusal: a start that is no
  // duration, a timescale that is no number, an S without d, a repeat below -1, a reversed range
  // and a range without a dash.
  const std::vector<std::string> texts = {
      "<MPD><Period start=\"soon\"/></MPD>",
      "<MPD><Period><SegmentTemplate timescale=\"x\"/></Period></MPD>",
      "<MPD><Period><SegmentTemplate><SegmentTimeline><S t=\"0\"/></SegmentTimeline>"
      "</SegmentTemplate></Period></MPD>",
      "<MPD><Period><SegmentTemplate><SegmentTimeline><S d=\"1\" r=\"-2\"/></SegmentTimeline>"
      "</SegmentTemplate></Period></MPD>",
      "<MPD><Period><SegmentBase indexRange=\"9-1\"/></Period></MPD>",
      "<MPD><Period><SegmentBase><Initialization range=\"12\"/></SegmentBase></Period></MPD>",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(readPeriodLayouts(text), std::runtime_error);
  }
}

}  // namespace
}  // namespace plenkor
