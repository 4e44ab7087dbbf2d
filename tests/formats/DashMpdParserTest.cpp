/*
 * Feeds small manifest texts to the DASH parser and compares the resulting tree, the returned
 * status and the printed diagnostics with values worked out by hand. Wrappers put a fragment at
 * the nesting depth where the parser looks for it, the parse helper returns an outcome that holds
 * status, output and tree, and the tests read the tree directly or through the getters. The first
 * tests read whole manifests field by field. Later ones take up malformed input, limits, text cut
 * to size, name and depth matching, growing lists and XML errors. A tree may be read only after
 * its status was found to be success.
 */
#include <gtest/gtest.h>
#include <plenkor/DashMpd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "MpdSamples.h"
#include "MpdTestSupport.h"
#include "MpdTreeEquality.h"

namespace plenkor {
namespace {

using testing::contiguousRanges;
using testing::encodeDurations;
using testing::encodeRanges;
using testing::firstDifference;
using testing::mpdDocument;
using testing::parse;
using testing::ParseOutcome;
using testing::repeated;

// Borrows a pointer from the outcome's tree, so the outcome has to outlive it. Nothing is checked
// on the way: the document must have produced an MPD, a period and an adaptation set.
MpdAdaptationSet* firstSet(const ParseOutcome& outcome) {
  return outcome.root->mpd->periods[0]->adaptationSets[0];
}

// With MPD at depth 0, the content lands at depth 3. That matters because the parser recognises an
// element by its depth as well as by its name.
std::string inSet(const std::string& content) {
  return "<Period><AdaptationSet mimeType=\"audio/mp4\">" + content + "</AdaptationSet></Period>";
}

// Places the content at depth 4, where segment lists belong to the representation around them.
std::string inRepresentation(const std::string& content) {
  return inSet("<Representation id=\"r\" codecs=\"c\">" + content + "</Representation>");
}

// A document whose root element is not MPD.
std::string foreignDocument(const std::string& content) {
  // The XML comment is there for its length: without it a short content such as <Period/> would
  // leave the text below the 128 bytes the parser asks for, and the argument check would answer in
  // place of the parser.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a document that is not a manifest at "
         "all -->\n"
         "<Feed xmlns=\"urn:example:feed\" xmlns:cenc=\"urn:mpeg:cenc:2013\">" +
         content + "</Feed>\n";
}

// Goes from the root downwards. ASSERT guards a status, a pointer or a count that later lines rely
// on, and EXPECT compares single fields so that one wrong value does not hide the others.
TEST(DashMpdParserTest, EncodedSegmentListManifest) {
  ParseOutcome outcome = parse(testing::encodedSegmentListManifest());
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  EXPECT_EQ("", outcome.output);
  const DashMpd& root = *outcome.root;
  // Depth is a running count of open elements, so it is back at zero once the root element has
  // closed.
  EXPECT_EQ(0u, root.depth);
  EXPECT_EQ(0, root.status);
  EXPECT_EQ(0, root.textTarget);
  const MpdInfo& mpd = *root.mpd;
  EXPECT_EQ(0, mpd.type);
  // The MPD's durations are kept in milliseconds, so 2.5 seconds is 2500.
  EXPECT_EQ(2000u, mpd.minBufferTime);
  EXPECT_EQ(2500u, mpd.mediaPresentationDuration);
  EXPECT_EQ(1000u, mpd.maxSegmentDuration);
  EXPECT_STREQ("urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd", mpd.schemaLocation);
  EXPECT_STREQ("urn:mpeg:dash:profile:isoff-on-demand:2011", mpd.profiles);
  EXPECT_STREQ("https://cdn.example/", mpd.baseUrl);
  EXPECT_EQ(nullptr, mpd.programInformation);
  ASSERT_EQ(1u, mpd.periodCount);

  const MpdPeriod& period = *mpd.periods[0];
  EXPECT_STREQ("p0", period.id);
  EXPECT_EQ(0u, period.start);
  EXPECT_STREQ("period/", period.baseUrl);
  ASSERT_EQ(1u, period.adaptationSetCount);

  const MpdAdaptationSet& set = *period.adaptationSets[0];
  EXPECT_EQ(1u, set.group);
  EXPECT_EQ(1u, set.startWithSAP);
  EXPECT_EQ(2u, set.subsegmentStartsWithSAP);
  EXPECT_EQ(1, set.segmentAlignment);
  EXPECT_EQ(1, set.subsegmentAlignment);
  EXPECT_EQ(0, set.bitstreamSwitching);
  EXPECT_STREQ("audio/mp4", set.mimeType);
  EXPECT_STREQ("en", set.lang);
  EXPECT_STREQ("audio", set.contentType);
  EXPECT_STREQ("16:9", set.par);
  EXPECT_STREQ("set/", set.baseUrl);
  EXPECT_EQ(nullptr, set.segmentTemplate);
  EXPECT_EQ(nullptr, set.inbandEventStream);
  ASSERT_EQ(1u, set.supplementalPropertyCount);
  EXPECT_STREQ("tvn-music:trackType", set.supplementalProperties[0]->schemeIdUri);
  EXPECT_STREQ("HD", set.supplementalProperties[0]->value);

  ASSERT_EQ(2u, set.contentProtectionCount);
  const MpdContentProtection& kid = *set.contentProtections[0];
  EXPECT_STREQ("urn:mpeg:dash:mp4protection:2011", kid.schemeIdUri);
  EXPECT_STREQ("cenc", kid.value);
  EXPECT_STREQ("0f2b7c3a-1d4e-4f5a-8b6c-7d8e9f0a1b2c", kid.defaultKid);
  EXPECT_STREQ("", kid.pssh);
  const MpdContentProtection& widevine = *set.contentProtections[1];
  EXPECT_STREQ("AAAAQHBzc2gAAAAA", widevine.pssh);
  EXPECT_STREQ("group-7", widevine.groupId);
  EXPECT_STREQ("2030-01-01T00:00:00Z", widevine.expires);
  EXPECT_STREQ("", widevine.value);

  // The duration list stays encoded until asked; whitespace around it is trimmed.
  MpdSegmentDurations* durations = set.segmentDurations;
  ASSERT_NE(nullptr, durations);
  EXPECT_EQ(48000u, durations->timescale);
  EXPECT_EQ(3u, durations->count);
  // Each item is eight hex digits and a ';', nine characters, so three items give 27. A larger
  // number would mean that surrounding whitespace was kept.
  EXPECT_EQ(27u, durations->encodedLength);
  // For encoded text the capacity counts characters, not items: 4096 items of nine characters make
  // 36864.
  EXPECT_EQ(36864u, durations->capacity);
  ASSERT_NE(nullptr, durations->encoded);
  EXPECT_EQ(nullptr, durations->durations);
  // Compared by length, since nothing here shows that the encoded text ends in a zero.
  EXPECT_EQ(0, std::memcmp("0000bb80;0000bb80;00005dc0;", durations->encoded, 27));

  ASSERT_EQ(1u, set.representationCount);
  const MpdRepresentation& representation = *set.representations[0];
  EXPECT_STREQ("flac-48", representation.id);
  EXPECT_STREQ("flac", representation.codecs);
  EXPECT_EQ(1000000u, representation.bandwidth);
  EXPECT_EQ(48000u, representation.audioSamplingRate);
  EXPECT_STREQ("audio/mp4", representation.mimeType);
  EXPECT_EQ(1u, representation.startWithSAP);
  EXPECT_EQ(2u, representation.qualityRanking);
  EXPECT_STREQ("track.mp4", representation.baseUrl);
  ASSERT_NE(nullptr, representation.audioChannelConfiguration);
  EXPECT_STREQ("2", representation.audioChannelConfiguration->value);
  EXPECT_STREQ("urn:mpeg:dash:23003:3:audio_channel_configuration:2011",
               representation.audioChannelConfiguration->schemeIdUri);
  ASSERT_EQ(1u, representation.supplementalPropertyCount);
  EXPECT_STREQ("tvn-music:bitDepth", representation.supplementalProperties[0]->schemeIdUri);

  MpdSegmentList* list = representation.segmentList;
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(48000u, list->timescale);
  EXPECT_EQ(96000u, list->duration);
  // The text holds four items but the first is the initialization range, so three media ranges
  // remain.
  EXPECT_EQ(3u, list->rangeCount);
  // An item is two numbers of 16 hex digits with '-' and ';', 34 characters, and four of them make
  // 136. The capacity below is room for 4096 such items: 4096 * 34 = 139264.
  EXPECT_EQ(136u, list->encodedLength);
  EXPECT_EQ(139264u, list->rangeCapacity);
  EXPECT_EQ(0u, list->initialization.first);
  EXPECT_EQ(999u, list->initialization.last);
  ASSERT_NE(nullptr, list->encoded);
  // A list in encoded form has neither a range array nor URLs; code that wants ranges must go
  // through getMediaRange or transcode first.
  EXPECT_EQ(nullptr, list->ranges);
  EXPECT_EQ(nullptr, list->urls);
  EXPECT_EQ(0u, list->urlCount);

  uint32_t duration = 0;
  uint64_t start = 0;
  MpdMediaRange range{};
  // Read straight from the encoded text: the third item, 00005dc0, is 24000. The start of the same
  // segment is the sum of the two durations before it, 48000 + 48000 = 96000.
  ASSERT_EQ(STATUS_SUCCESS, getDuration(durations, 2, &duration));
  EXPECT_EQ(24000u, duration);
  ASSERT_EQ(STATUS_SUCCESS, getTimestamp(durations, 2, &start));
  EXPECT_EQ(96000u, start);
  // Index 0 is the first media range and not the initialization range, although that one comes
  // first in the encoded text.
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(list, 0, &range));
  EXPECT_EQ(1000u, range.first);
  EXPECT_EQ(4999u, range.last);
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(list, 2, &range));
  EXPECT_EQ(10000u, range.first);
  EXPECT_EQ(14999u, range.last);
  EXPECT_EQ(STATUS_INVALID_ARG, getMediaRange(list, 3, &range));
}

// The counterpart for lists written as single elements: these fill arrays while parsing, so the
// encoded pointers stay null from the start.
TEST(DashMpdParserTest, PlainSegmentListManifest) {
  ParseOutcome outcome = parse(testing::plainSegmentListManifest());
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdAdaptationSet& set = *firstSet(outcome);
  MpdSegmentDurations* durations = set.segmentDurations;
  ASSERT_NE(nullptr, durations);
  EXPECT_EQ(nullptr, durations->encoded);
  ASSERT_NE(nullptr, durations->durations);
  EXPECT_EQ(3u, durations->count);
  // For an array the capacity counts elements; 4096 is the first allocation, made whatever the
  // final length turns out to be.
  EXPECT_EQ(4096u, durations->capacity);
  EXPECT_EQ(44100u, durations->timescale);
  uint64_t start = 0;
  // An index equal to the count is allowed and gives the end of the last segment, 88200 + 88200 +
  // 44100 = 220500.
  ASSERT_EQ(STATUS_SUCCESS, getTimestamp(durations, 3, &start));
  EXPECT_EQ(220500u, start);

  MpdSegmentList* list = set.representations[0]->segmentList;
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(nullptr, list->encoded);
  EXPECT_EQ(3u, list->rangeCount);
  EXPECT_EQ(4096u, list->rangeCapacity);
  // URLs are counted apart from ranges. The two agree here because each SegmentURL carries both
  // attributes.
  EXPECT_EQ(3u, list->urlCount);
  EXPECT_EQ(4096u, list->urlCapacity);
  EXPECT_EQ(0u, list->initialization.first);
  EXPECT_EQ(611u, list->initialization.last);
  EXPECT_STREQ("init.mp4", list->sourceUrl);
  EXPECT_STREQ("seg-1.m4s", list->urls[0]);
  EXPECT_STREQ("seg-3.m4s", list->urls[2]);
  MpdMediaRange range{};
  // The second range begins one byte after the first one, 612-10611, as contiguous ranges must.
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(list, 1, &range));
  EXPECT_EQ(10612u, range.first);
  EXPECT_EQ(20611u, range.last);
}

// Covers a live manifest, where the segment template takes the place of both the duration list and
// the segment list.
TEST(DashMpdParserTest, TemplateManifest) {
  ParseOutcome outcome = parse(testing::templateManifest());
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdInfo& mpd = *outcome.root->mpd;
  EXPECT_EQ(1, mpd.type);
  EXPECT_STREQ("2024-01-01T00:00:00Z", mpd.availabilityStartTime);
  EXPECT_EQ(30000u, mpd.minimumUpdatePeriod);
  EXPECT_EQ(6000u, mpd.suggestedPresentationDelay);
  EXPECT_EQ(300000u, mpd.timeShiftBufferDepth);
  EXPECT_STREQ("https://time.example/now", mpd.utcTiming);
  ASSERT_NE(nullptr, mpd.programInformation);
  ASSERT_EQ(1u, mpd.programInformation->roleCount);
  EXPECT_STREQ("-14.5 LUFS", mpd.programInformation->roles[0]->value);
  EXPECT_EQ(3600000u, mpd.periods[0]->start);

  const MpdAdaptationSet& set = *firstSet(outcome);
  ASSERT_NE(nullptr, set.inbandEventStream);
  // The value is signed, so a minus sign is accepted here, unlike in the unsigned attributes.
  EXPECT_EQ(-1, set.inbandEventStream->value);
  EXPECT_STREQ("urn:mpeg:dash:event:2012", set.inbandEventStream->schemeIdUri);
  // With a template in the set, the duration list and the representation's segment list are null,
  // so readers have to test which form is there before using a getter.
  EXPECT_EQ(nullptr, set.segmentDurations);
  EXPECT_EQ(nullptr, set.representations[0]->segmentList);

  MpdSegmentTemplate* segmentTemplate = set.segmentTemplate;
  ASSERT_NE(nullptr, segmentTemplate);
  EXPECT_EQ(48000u, segmentTemplate->timescale);
  EXPECT_EQ(7u, segmentTemplate->startNumber);
  // The offset is stored as written and not applied: the starts checked below still begin at
  // 96000, not at 95000. A caller who needs presentation time has to subtract it.
  EXPECT_EQ(1000u, segmentTemplate->presentationTimeOffset);
  EXPECT_EQ(96000u, segmentTemplate->duration);
  EXPECT_STREQ("seg-$RepresentationID$-$Number$.m4s", segmentTemplate->media);
  EXPECT_STREQ("init-$RepresentationID$.mp4", segmentTemplate->initialization);
  const MpdSegmentTimeline* timeline = segmentTemplate->segmentTimeline;
  ASSERT_NE(nullptr, timeline);
  ASSERT_EQ(2u, timeline->entryCount);
  // Timelines begin with room for 1024 entries, fewer than the 4096 of the other arrays.
  EXPECT_EQ(1024u, timeline->entryCapacity);
  EXPECT_EQ(48000u, timeline->entries[0].d);
  // r counts repeats after the first segment, so an entry with r = 2 stands for three segments.
  EXPECT_EQ(2u, timeline->entries[0].r);
  EXPECT_EQ(96000u, timeline->entries[0].t);

  // The first entry gives 96000, 96000 + 48000 and 96000 + 2 * 48000. Index 3 passes on to the
  // second entry, with its own start of 240000 and its shorter duration.
  const uint64_t starts[] = {96000, 144000, 192000, 240000};
  const uint32_t durations[] = {48000, 48000, 48000, 24000};
  for (uint32_t i = 0; i < 4; ++i) {
    uint64_t start = 0;
    uint32_t duration = 0;
    ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(segmentTemplate, i, &start));
    ASSERT_EQ(STATUS_SUCCESS, getDurationFromTemplate(segmentTemplate, i, &duration));
    EXPECT_EQ(starts[i], start);
    EXPECT_EQ(durations[i], duration);
  }
}

// The four entries stand for seven segments: one, two, one and three. Both levels are checked, the
// start stored in each entry and the start computed for each segment.
TEST(DashMpdParserTest, TimelineEntryWithoutTStartsWhereThePreviousEnded) {
  ParseOutcome outcome = parse(mpdDocument(
      inSet("<SegmentTemplate timescale=\"1\"><SegmentTimeline>"
            "<S d=\"10\"/><S d=\"20\" r=\"1\"/><S t=\"100\" d=\"5\"/><S d=\"5\" r=\"2\"/>"
            "</SegmentTimeline></SegmentTemplate>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  MpdSegmentTemplate* segmentTemplate = firstSet(outcome)->segmentTemplate;
  const MpdSegmentTimeline& timeline = *segmentTemplate->segmentTimeline;
  ASSERT_EQ(4u, timeline.entryCount);
  // The first entry's absent t is 0; a given t stands as written.
  const uint64_t entryStarts[] = {0, 10, 100, 105};
  // The parser writes the derived start into the entry itself, so later readers need not know
  // whether t was given.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(entryStarts[i], timeline.entries[i].t) << i;
  // The second entry covers 10 to 50 in two segments of 20. The given t = 100 leaves a gap after
  // it, and the last entry starts at 100 + 5 = 105 and steps by 5.
  const uint64_t segmentStarts[] = {0, 10, 30, 100, 105, 110, 115};
  for (uint32_t i = 0; i < 7; ++i) {
    uint64_t start = 0;
    ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(segmentTemplate, i, &start));
    EXPECT_EQ(segmentStarts[i], start) << i;
  }
}

// Looks for state left over between parses and for fields not set by the parser, which could
// differ from one run to the next. It does so with flags 0 and with flags 1, since the second
// decodes the lists.
TEST(DashMpdParserTest, TwoParsesOfTheSameTextGiveEqualTrees) {
  const std::string manifests[] = {testing::encodedSegmentListManifest(),
                                   testing::plainSegmentListManifest(),
                                   testing::templateManifest()};
  for (const std::string& text : manifests) {
    for (uint32_t flags : {0u, 1u}) {
      ParseOutcome first = parse(text, flags);
      ParseOutcome second = parse(text, flags);
      ASSERT_EQ(STATUS_SUCCESS, first.status) << first.output;
      ASSERT_EQ(STATUS_SUCCESS, second.status);
      // An empty string means no difference; otherwise the text tells where the trees part.
      EXPECT_EQ("", firstDifference(first.root.get(), second.root.get())) << "flags " << flags;
    }
  }
  // The comparison itself notices a difference.
  ParseOutcome a = parse(testing::templateManifest());
  ParseOutcome b = parse(testing::templateManifest());
  // Changes one number deep inside the tree. Without this a comparison that stopped near the root
  // would let the loop above pass for nothing.
  b.root->mpd->periods[0]->adaptationSets[0]->segmentTemplate->segmentTimeline->entries[1].d = 1;
  EXPECT_NE("", firstDifference(a.root.get(), b.root.get()));
}

// Argument errors are told apart from parse failures by the out pointer: here it keeps its old
// value, while a failed parse sets it to null.
TEST(DashMpdParserTest, ArgumentErrorsLeaveTheOutPointerAlone) {
  const std::string text = testing::plainSegmentListManifest();
  // Only its address is used, as a value the parser could not hand out itself.
  DashMpd sentinel{};
  DashMpd* root = &sentinel;
  EXPECT_EQ(STATUS_NULL_ARG,
            parseDashManifest(nullptr, text.data(), static_cast<int32_t>(text.size()), 0));
  EXPECT_EQ(STATUS_NULL_ARG, parseDashManifest(&root, nullptr, 200, 0));
  EXPECT_EQ(STATUS_INVALID_ARG, parseDashManifest(&root, text.data(), 127, 0));
  // The length is signed, so a negative one has to be refused as such and not taken for a very
  // large size.
  EXPECT_EQ(STATUS_INVALID_ARG, parseDashManifest(&root, text.data(), -1, 0));
  EXPECT_EQ(&sentinel, root);
  EXPECT_EQ(0, freeDashManifest(nullptr));
}

TEST(DashMpdParserTest, ShortestAcceptedText) {
  // Exactly 128 bytes is long enough.
  const std::string head =
      "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"><Period id=\"";
  const std::string tail = "\"/></MPD>";
  // The filler goes into the period's id, so the text reaches its length without a change to its
  // structure. One byte less is refused as an invalid argument.
  const std::string text = head + std::string(128 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(128u, text.size());
  ParseOutcome outcome = parse(text);
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  EXPECT_EQ(1u, outcome.root->mpd->periodCount);
}

// A well-formed document with a foreign root is a success without an MPD. Callers therefore have
// to test root->mpd as well as the status.
TEST(DashMpdParserTest, DocumentWithAnotherRootHasNoMpd) {
  ParseOutcome outcome = parse(foreignDocument("<Entry>text</Entry>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  ASSERT_NE(nullptr, outcome.root);
  EXPECT_EQ(nullptr, outcome.root->mpd);
  EXPECT_EQ(0u, outcome.root->depth);
}

// A malformed document: the status it must fail with and what it must print.
struct MalformedCase {
  const char* name;
  std::string text;
  int32_t status;
  std::string output;
  bool outputIsExact = true;  // otherwise `output` must occur in what was printed
};

// Each document has one fault, so its status points to one rule. The parser matches elements by
// name and depth, so an unknown Group in the parent's place keeps the child at its known depth
// while the record it needs was not created. Placing the child directly one level up would only
// get it ignored. An empty output means that the status is the sole report.
std::vector<MalformedCase> malformedCases() {
  // 513 characters in all. Neither number would fit 64 bits, so a status for length rather than
  // overflow shows that the length is checked before the digits are converted.
  const std::string longRange = std::string(256, '1') + "-" + std::string(256, '2');
  // The limits are passed by exactly one: 11 periods where 10 fit, 1001 adaptation sets, 31
  // representations and 11 protections. In the gap case 0-99 must be followed by a range starting
  // at 100, so 101-200 leaves byte 100 uncovered. The range "-100" starts with the separator and
  // counts as malformed, whereas "10-" has an empty second number and gets the status for an empty
  // string.
  return {
      {"eleventh period", mpdDocument(repeated("<Period/>", 11)), STATUS_MPD_TOO_MANY_PERIODS,
       "\nperiodStartElementFunc(): Found more Period elements than expected 10"},
      {"adaptation set 1001",
       mpdDocument("<Period>" + repeated("<AdaptationSet/>", 1001) + "</Period>"),
       STATUS_MPD_TOO_MANY_ADAPTATION_SETS,
       "\nadaptationSetStartElementFunc(): Found more AdaptationSet elements than expected 1000"},
      {"representation 31", mpdDocument(inSet(repeated("<Representation/>", 31))),
       STATUS_MPD_TOO_MANY_REPRESENTATIONS,
       "\nrepresentationStartElementFunc(): Found more Representation elements than expected 30"},
      {"eleventh protection", mpdDocument(inSet(repeated("<ContentProtection/>", 11))),
       STATUS_MPD_TOO_MANY_PROTECTIONS,
       "\nprotectionStartElementFunc(): Found more Protection elements than expected 10"},

      // Elements without the record they belong to.
      {"period outside an MPD", foreignDocument("<Period/>"), STATUS_MPD_NO_PARENT, ""},
      {"program information outside an MPD", foreignDocument("<ProgramInformation/>"),
       STATUS_MPD_NO_PARENT, ""},
      {"base URL with no record", foreignDocument("<BaseURL>x</BaseURL>"), STATUS_MPD_NO_PARENT,
       ""},
      {"UTC timing outside an MPD", foreignDocument("<UTCTiming value=\"x\"/>"),
       STATUS_MPD_NO_OWNER, ""},
      {"adaptation set without period", mpdDocument("<Group><AdaptationSet/></Group>"),
       STATUS_MPD_NO_PARENT, ""},
      {"role without program information", mpdDocument("<Period><Role/></Period>"),
       STATUS_MPD_NO_DESCRIPTOR_OWNER, ""},
      {"representation without adaptation set",
       mpdDocument("<Period><Group><Representation/></Group></Period>"),
       STATUS_MPD_NO_ADAPTATION_SET, ""},
      {"protection without adaptation set",
       mpdDocument("<Period><Group><ContentProtection/></Group></Period>"),
       STATUS_MPD_NO_ADAPTATION_SET, ""},
      {"durations without adaptation set",
       mpdDocument("<Period><Group><SegmentDurations/></Group></Period>"),
       STATUS_MPD_NO_ADAPTATION_SET, ""},
      {"encoded durations without adaptation set",
       mpdDocument("<Period><Group><EncodedSegmentDurations/></Group></Period>"),
       STATUS_MPD_NO_ADAPTATION_SET, ""},
      {"event stream without adaptation set",
       mpdDocument("<Period><Group><InbandEventStream/></Group></Period>"),
       STATUS_MPD_NO_ADAPTATION_SET, ""},
      {"template without adaptation set",
       mpdDocument("<Period><Group><SegmentTemplate/></Group></Period>"), STATUS_MPD_NO_OWNER, ""},
      {"property without adaptation set",
       mpdDocument("<Period><Group><SupplementalProperty/></Group></Period>"),
       STATUS_MPD_NO_DESCRIPTOR_OWNER, ""},
      {"segment list without representation", mpdDocument(inSet("<Group><SegmentList/></Group>")),
       STATUS_MPD_NO_OWNER, ""},
      {"encoded segment list without representation",
       mpdDocument(inSet("<Group><EncodedSegmentList/></Group>")), STATUS_MPD_NO_OWNER, ""},
      {"channel configuration without representation",
       mpdDocument(inSet("<Group><AudioChannelConfiguration/></Group>")), STATUS_MPD_NO_OWNER, ""},
      {"segment URL without list", mpdDocument(inRepresentation("<Group><SegmentURL/></Group>")),
       STATUS_MPD_NO_SEGMENT_LIST, ""},
      {"initialization without list",
       mpdDocument(inRepresentation("<Group><Initialization/></Group>")),
       STATUS_MPD_NO_SEGMENT_LIST, ""},
      {"timeline without template", mpdDocument(inSet("<Group><SegmentTimeline/></Group>")),
       STATUS_MPD_NO_SEGMENT_TEMPLATE, ""},
      {"timeline entry without timeline",
       mpdDocument(inSet("<SegmentTemplate><Group><S d=\"1\"/></Group></SegmentTemplate>")),
       STATUS_MPD_INVALID_VALUE, ""},
      {"duration entry without list", mpdDocument(inSet("<Group><S d=\"1\"/></Group>")),
       STATUS_MPD_INVALID_VALUE, ""},
      {"pssh without protection", mpdDocument(inSet("<Group><cenc:pssh>AAAA</cenc:pssh></Group>")),
       STATUS_MPD_NO_CONTENT_PROTECTION, ""},
      {"group id without protection",
       mpdDocument(inSet("<Group><tvn-music:groupId>g</tvn-music:groupId></Group>")),
       STATUS_MPD_NO_CONTENT_PROTECTION, ""},
      {"expiry without protection",
       mpdDocument(inSet("<Group><tvn-music:expires>e</tvn-music:expires></Group>")),
       STATUS_MPD_NO_CONTENT_PROTECTION, ""},
      // A list in encoded form takes no plain entries.
      {"duration entry in an encoded list",
       mpdDocument(inSet("<EncodedSegmentDurations timescale=\"1\">0000bb80;<S "
                         "d=\"5\"/></EncodedSegmentDurations>")),
       STATUS_MPD_INVALID_VALUE, ""},
      {"segment URL in an encoded list",
       mpdDocument(inRepresentation(
           "<EncodedSegmentList><SegmentURL mediaRange=\"0-9\"/></EncodedSegmentList>")),
       STATUS_MPD_NO_SEGMENT_LIST, ""},

      // Duplicates.
      {"second template", mpdDocument(inSet("<SegmentTemplate/><SegmentTemplate/>")),
       STATUS_MPD_DUPLICATE_SEGMENT_TEMPLATE,
       "\nsegmentTemplateStartElementFunc(): Multiple SegmentTemplate elements are defined"},
      {"second duration list", mpdDocument(inSet("<SegmentDurations/><EncodedSegmentDurations/>")),
       STATUS_MPD_DUPLICATE_SEGMENT_DURATIONS,
       "\nencodedSegmentDurationsStartElementFunc(): Multiple SegmentDurations and/or "
       "EncodedSegmentDurations "
       "elements are defined"},
      {"second segment list", mpdDocument(inRepresentation("<SegmentList/><EncodedSegmentList/>")),
       STATUS_MPD_DUPLICATE_SEGMENT_LIST,
       "\nencodedSegmentListStartElementFunc(): Multiple SegmentList and/or EncodedSegmentList "
       "elements are "
       "defined"},
      {"second event stream", mpdDocument(inSet("<InbandEventStream/><InbandEventStream/>")),
       STATUS_MPD_DUPLICATE_INBAND_EVENT_STREAM,
       "\ninbandEventStreamStartElementFunc(): Multiple InbandEventStream elements are defined"},
      {"second channel configuration",
       mpdDocument(inRepresentation("<AudioChannelConfiguration/><AudioChannelConfiguration/>")),
       STATUS_MPD_DUPLICATE_AUDIO_CHANNEL_CONFIGURATION,
       "\naudioChannelConfigurationStartElementFunc(): Multiple AudioChannelConfiguration elements "
       "are defined"},

      // Durations.
      {"minBufferTime PT", mpdDocument("", "minBufferTime=\"PT\""), STATUS_MPD_INVALID_VALUE,
       "\nmpdStartElementFunc(): Failed to parse duration PT"},
      {"mediaPresentationDuration below a millisecond",
       mpdDocument("", "mediaPresentationDuration=\"PT0.0001S\""), STATUS_MPD_INVALID_VALUE,
       "\nmpdStartElementFunc(): Failed to parse duration PT0.0001S"},
      {"maxSegmentDuration P1", mpdDocument("", "maxSegmentDuration=\"P1\""),
       STATUS_MPD_INVALID_VALUE,
       "\nmpdStartElementFunc(): Failed to parse max segment duration P1"},
      {"period start without P", mpdDocument("<Period start=\"1S\"/>"), STATUS_MPD_INVALID_VALUE,
       "\nperiodStartElementFunc(): Failed to parse duration 1S"},

      // Numbers.
      {"bandwidth 12a", mpdDocument(inSet("<Representation bandwidth=\"12a\"/>")),
       STATUS_INVALID_BASE, ""},
      {"empty bandwidth", mpdDocument(inSet("<Representation bandwidth=\"\"/>")),
       STATUS_EMPTY_STRING, ""},
      {"negative group", mpdDocument("<Period><AdaptationSet group=\"-1\"/></Period>"),
       STATUS_INVALID_DIGIT, ""},
      {"timescale beyond 32 bits",
       mpdDocument(inSet("<SegmentTemplate timescale=\"4294967296\"/>")), STATUS_INT_OVERFLOW, ""},
      {"repeat count -1",
       mpdDocument(inSet("<SegmentTemplate><SegmentTimeline><S d=\"1\" r=\"-1\"/></SegmentTimeline>"
                         "</SegmentTemplate>")),
       STATUS_INVALID_DIGIT, ""},
      {"start time beyond 64 bits",
       mpdDocument(inSet(
           "<SegmentTemplate><SegmentTimeline><S t=\"18446744073709551616\"/></SegmentTimeline>"
           "</SegmentTemplate>")),
       STATUS_INT_OVERFLOW, ""},
      {"event stream value", mpdDocument(inSet("<InbandEventStream value=\"2147483648\"/>")),
       STATUS_INT_OVERFLOW, ""},
      {"duration entry value",
       mpdDocument(inSet("<SegmentDurations><S d=\"0x10\"/></SegmentDurations>")),
       STATUS_INVALID_BASE, ""},

      // Byte ranges.
      {"ranges with a gap",
       mpdDocument(inRepresentation("<SegmentList><SegmentURL mediaRange=\"0-99\"/>"
                                    "<SegmentURL mediaRange=\"101-200\"/></SegmentList>")),
       STATUS_RANGES_NOT_CONTIGUOUS,
       "\nsegmentUrlStartElementFunc(): The value of the ranges are not contiguous. Previous "
       "range: 0-99, current "
       "range: 101-200"},
      {"range of one byte",
       mpdDocument(inRepresentation("<SegmentList><SegmentURL mediaRange=\"5-5\"/></SegmentList>")),
       STATUS_RANGE_NOT_ASCENDING,
       "\nsegmentUrlStartElementFunc(): Parsing range failed with 0x80000011. Value of the range "
       "is 5-5"},
      {"range without separator",
       mpdDocument(inRepresentation("<SegmentList><SegmentURL mediaRange=\"100\"/></SegmentList>")),
       STATUS_RANGE_NO_SEPARATOR,
       "\nsegmentUrlStartElementFunc(): Parsing range failed with 0x8000000f. Value of the range "
       "is 100"},
      {"range starting with separator",
       mpdDocument(
           inRepresentation("<SegmentList><SegmentURL mediaRange=\"-100\"/></SegmentList>")),
       STATUS_RANGE_MALFORMED,
       "\nsegmentUrlStartElementFunc(): Parsing range failed with 0x80000010. Value of the range "
       "is -100"},
      {"range without last byte",
       mpdDocument(inRepresentation("<SegmentList><SegmentURL mediaRange=\"10-\"/></SegmentList>")),
       STATUS_EMPTY_STRING,
       "\nsegmentUrlStartElementFunc(): Parsing range failed with 0x40000005. Value of the range "
       "is 10-"},
      {"range too long",
       mpdDocument(inRepresentation("<SegmentList><SegmentURL mediaRange=\"" + longRange +
                                    "\"/></SegmentList>")),
       STATUS_RANGE_TOO_LONG,
       "\nsegmentUrlStartElementFunc(): Parsing range failed with 0x8000000e. Value of the range "
       "is " +
           longRange},
      {"initialization range",
       mpdDocument(inRepresentation("<SegmentList><Initialization range=\"a-5\"/></SegmentList>")),
       STATUS_INVALID_BASE,
       "\ninitializationStartElementFunc(): Parsing initialization range failed with 0x40000002. "
       "Value of the "
       "range is a-5"},

      // What the XML parser rejects.
      {"unclosed element", mpdDocument("<Period>"), STATUS_PARSER_ERROR,
       "errorFunc(): Parsing error: ", false},
      {"mismatched tags", mpdDocument("<Period></AdaptationSet></Period>"), STATUS_PARSER_ERROR,
       "errorFunc(): Parsing error: ", false},
      {"text after the root", mpdDocument("") + "trailing words, not markup", STATUS_PARSER_ERROR,
       "errorFunc(): Parsing error: ", false},
  };
}

// Damaged documents, libxml2's own errors among them: the diagnostics reach
// the engine's log and nothing reaches the host's standard output.
TEST(DashMpdParserTest, MalformedDocumentsFailWithTheirStatusAndLogTheirDiagnostics) {
  for (const MalformedCase& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    // The parser starts with a non-null pointer, so the null found afterwards must have been
    // written by it.
    DashMpd sentinel{};
    DashMpd* root = &sentinel;
    // Starts just before the call and finishes right after it, so that the output holds what this
    // one parse printed.
    testing::DiagnosticsCapture capture;
    const int32_t status =
        parseDashManifest(&root, c.text.data(), static_cast<int32_t>(c.text.size()), 0);
    const std::string output = capture.finish();
    // Both sides are compared as unsigned because many statuses have the top bit set and would
    // otherwise be shown as negative numbers.
    EXPECT_EQ(static_cast<uint32_t>(c.status), static_cast<uint32_t>(status));
    // A failed parse hands out no partial tree, so there is nothing to free in this loop.
    EXPECT_EQ(nullptr, root);
    if (c.outputIsExact) {
      EXPECT_EQ(c.output, output);
    } else {
      // The words after the prefix come from libxml2 and are not fixed by this code, so only the
      // prefix is looked for.
      EXPECT_NE(std::string::npos, output.find(c.output)) << output;
    }
  }
}

// An excess descriptor is not an error: it is left out, the message is printed and the parse
// succeeds. This differs from an eleventh ContentProtection, which fails the document.
TEST(DashMpdParserTest, DroppedDescriptorsAreReportedAndParsingGoesOn) {
  ParseOutcome properties =
      parse(mpdDocument(inSet(repeated("<SupplementalProperty value=\"v\"/>", 11))));
  ASSERT_EQ(STATUS_SUCCESS, properties.status);
  EXPECT_EQ(10u, firstSet(properties)->supplementalPropertyCount);
  EXPECT_EQ(
      "\nsupplementalPropertyStartElementFunc(): Unable to store SupplementalProperty object. The "
      "AdaptationSet "
      "element already contains the maximum number of SupplementalProperty elements",
      properties.output);

  ParseOutcome roles = parse(mpdDocument(
      "<ProgramInformation>" + repeated("<Role value=\"r\"/>", 12) + "</ProgramInformation>"));
  ASSERT_EQ(STATUS_SUCCESS, roles.status);
  EXPECT_EQ(10u, roles.root->mpd->programInformation->roleCount);
  const std::string dropped =
      "\nroleStartElementFunc(): Unable to store Role object. The ProgramInformation element "
      "already contains the "
      "maximum number of Role elements";
  // Twelve roles against room for ten: the message appears once for each of the two that were
  // dropped.
  EXPECT_EQ(dropped + dropped, roles.output);
}

// A length that is not a multiple of the item size is reported, and the incomplete rest is left
// out of the count.
TEST(DashMpdParserTest, EncodedListsOfUnevenLength) {
  ParseOutcome durations = parse(
      mpdDocument(inSet("<EncodedSegmentDurations>0000bb80;0000bb80</EncodedSegmentDurations>")));
  ASSERT_EQ(STATUS_SUCCESS, durations.status);
  // 17 characters hold one whole item of nine; the eight left over lack their ';' and do not
  // count, although their digits are complete.
  EXPECT_EQ(1u, firstSet(durations)->segmentDurations->count);
  EXPECT_EQ(
      "\nencodedSegmentDurationsEndElementFunc(): Length of the encoded segment durations list 17 "
      "is not evenly "
      "divisible by the length of each element 9 ",
      durations.output);

  // Two items of 34 characters and four stray digits make 72. Whole items: 72 / 34 = 2, of which
  // the first is the initialization range, so one media range remains.
  const std::string ranges = encodeRanges({{0, 9}, {10, 19}}) + "0000";
  ParseOutcome list = parse(
      mpdDocument(inRepresentation("<EncodedSegmentList>" + ranges + "</EncodedSegmentList>")));
  ASSERT_EQ(STATUS_SUCCESS, list.status);
  EXPECT_EQ(1u, firstSet(list)->representations[0]->segmentList->rangeCount);
  EXPECT_EQ(
      "\nencodedSegmentListEndElementFunc(): Length of the encoded media ranges list 72 is not "
      "evenly divisible by "
      "the length of each element 34 ",
      list.output);
}

TEST(DashMpdParserTest, BadInitializationItemIsReportedWithoutFailing) {
  // The first item runs from 9 down to 0, which is not an ascending range, and the second is in
  // order.
  const std::string ranges = "0000000000000009-0000000000000000;" + encodeRanges({{10, 19}});
  ParseOutcome outcome = parse(
      mpdDocument(inRepresentation("<EncodedSegmentList>" + ranges + "</EncodedSegmentList>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  const MpdSegmentList* list = firstSet(outcome)->representations[0]->segmentList;
  // The bad first item is still taken as the initialization, so the count stays at one. The
  // initialization keeps its zeros, and a caller can tell this from a real range only because
  // first equals last.
  EXPECT_EQ(1u, list->rangeCount);
  EXPECT_EQ(0u, list->initialization.first);
  EXPECT_EQ(0u, list->initialization.last);
  EXPECT_EQ(
      "\nencodedSegmentListEndElementFunc(): Failed extracting the init range from the encoded "
      "media ranges",
      outcome.output);
}

// The smallest encoded list: its single item goes to the initialization. Having no media ranges is
// neither an error nor worth a message.
TEST(DashMpdParserTest, EncodedListOfOnlyTheInitializationItem) {
  ParseOutcome outcome = parse(mpdDocument(inRepresentation(
      "<EncodedSegmentList>" + encodeRanges({{0, 611}}) + "</EncodedSegmentList>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  const MpdSegmentList* list = firstSet(outcome)->representations[0]->segmentList;
  EXPECT_EQ(0u, list->rangeCount);
  EXPECT_EQ(0u, list->initialization.first);
  EXPECT_EQ(611u, list->initialization.last);
  EXPECT_EQ("", outcome.output);
}

// The same word is tried as the MPD type and as three flags. Only "dynamic" gives type 1 and only
// "true" and "1" set a flag; case and a leading space matter, and part of a word does not count.
TEST(DashMpdParserTest, TypeAndFlagValues) {
  struct Case {
    const char* value;
    int32_t type;
    int32_t flag;
  };
  const Case cases[] = {{"dynamic", 1, 0}, {"static", 0, 0}, {"dyn", 0, 0},   {"Dynamic", 0, 0},
                        {"true", 0, 1},    {"1", 0, 1},      {"false", 0, 0}, {"t", 0, 0},
                        {"", 0, 0},        {"TRUE", 0, 0},   {" 1", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    const std::string v = c.value;
    ParseOutcome outcome = parse(mpdDocument("<Period><AdaptationSet segmentAlignment=\"" + v +
                                                 "\" subsegmentAlignment=\"" + v +
                                                 "\" bitstreamSwitching=\"" + v + "\"/></Period>",
                                             "type=\"" + v + "\""));
    // An unknown word does not fail the parse; it reads as 0, the same as "static" or "false".
    ASSERT_EQ(STATUS_SUCCESS, outcome.status);
    EXPECT_EQ(c.type, outcome.root->mpd->type);
    const MpdAdaptationSet& set = *firstSet(outcome);
    EXPECT_EQ(c.flag, set.segmentAlignment);
    EXPECT_EQ(c.flag, set.subsegmentAlignment);
    EXPECT_EQ(c.flag, set.bitstreamSwitching);
  }
}

// The texts are longer than their fields on purpose. They are cut without an error or a change of
// status, so a caller cannot learn from the status that an address is incomplete.
TEST(DashMpdParserTest, LongTextsAreCutAtTheirFieldsCapacity) {
  const std::string url(3000, 'u');
  const std::string timing(2100, 't');
  const std::string pssh(3500, 'p');
  const std::string id(600, 'i');
  ParseOutcome outcome =
      parse(mpdDocument("<UTCTiming value=\"" + timing + "\"/><BaseURL>" + url + "</BaseURL>" +
                        inSet("<ContentProtection groupId=\"" + id + "\"><cenc:pssh>" + pssh +
                              "</cenc:pssh>"
                              "<tvn-music:expires>" +
                              id +
                              "</tvn-music:expires></ContentProtection>"
                              "<Representation id=\"" +
                              id + "\"/>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  const MpdInfo& mpd = *outcome.root->mpd;
  // The field is read up to its terminating zero, so equality shows both the cut at 2048
  // characters and a terminator after them.
  EXPECT_EQ(url.substr(0, 2048), mpd.baseUrl);
  EXPECT_EQ(timing.substr(0, 2048), mpd.utcTiming);
  const MpdAdaptationSet& set = *firstSet(outcome);
  // This field is larger than the others: 3000 of the 3500 characters are kept.
  EXPECT_EQ(pssh.substr(0, 3000), set.contentProtections[0]->pssh);
  // The cut at 512 holds for an attribute, as here, and for element text, as with the expiry on
  // the next line.
  EXPECT_EQ(id.substr(0, 512), set.contentProtections[0]->groupId);
  EXPECT_EQ(id.substr(0, 512), set.contentProtections[0]->expires);
  EXPECT_EQ(id.substr(0, 512), set.representations[0]->id);
}

// Text handlers must append and the work on the whole text must wait for the end tag. A handler
// that took each piece for the complete text would keep only a part.
TEST(DashMpdParserTest, TextArrivingInPiecesIsJoined) {
  // Character references split the text into several callbacks.
  ParseOutcome outcome = parse(mpdDocument(
      "<BaseURL>https://cdn.example/a&amp;b&#x2F;c</BaseURL>" +
      inSet("<EncodedSegmentDurations>0000bb80;&#x30;000bb80;</EncodedSegmentDurations>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  // &amp; stands for '&' and &#x2F; for '/', so the address is joined from several pieces.
  EXPECT_STREQ("https://cdn.example/a&b/c", outcome.root->mpd->baseUrl);
  MpdSegmentDurations* durations = firstSet(outcome)->segmentDurations;
  // &#x30; is the digit '0' at the start of the second item. Joined, the text has 18 characters,
  // two items of nine, and the split inside an item does not show.
  ASSERT_EQ(2u, durations->count);
  uint32_t duration = 0;
  ASSERT_EQ(STATUS_SUCCESS, getDuration(durations, 1, &duration));
  EXPECT_EQ(48000u, duration);
}

// Elements are given to the newest record of the fitting kind, not to the element around them. The
// document repeats records and puts elements after a closed representation to show where each one
// ends up.
TEST(DashMpdParserTest, ElementsAttachToTheMostRecentRecord) {
  ParseOutcome outcome = parse(mpdDocument(
      "<ProgramInformation><Role value=\"first\"/></ProgramInformation>"
      "<ProgramInformation><Role value=\"second\"/></ProgramInformation>"
      "<UTCTiming value=\"https://a.example\"/><UTCTiming value=\"https://b.example\"/>" +
      inSet(
          "<SegmentTemplate timescale=\"1\">"
          "<SegmentTimeline><S d=\"1\"/><S d=\"2\"/></SegmentTimeline>"
          "<SegmentTimeline><S d=\"3\"/></SegmentTimeline>"
          "</SegmentTemplate>"
          "<SupplementalProperty value=\"for the set\"/>"
          "<ContentProtection groupId=\"attribute\"><tvn-music:groupId>element</tvn-music:groupId>"
          "</ContentProtection>"
          "<ContentProtection><tvn-music:expires>never</tvn-music:expires></ContentProtection>"
          "<Representation id=\"a\"/>"
          "<SupplementalProperty value=\"for the representation\"/>"
          "<BaseURL>for the representation too</BaseURL>")));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdInfo& mpd = *outcome.root->mpd;
  // The second ProgramInformation replaces the first together with its roles, so the count is one
  // and not two.
  ASSERT_EQ(1u, mpd.programInformation->roleCount);
  EXPECT_STREQ("second", mpd.programInformation->roles[0]->value);
  // Of two timing elements the later value stands.
  EXPECT_STREQ("https://b.example", mpd.utcTiming);
  const MpdAdaptationSet& set = *firstSet(outcome);
  const MpdSegmentTimeline& timeline = *set.segmentTemplate->segmentTimeline;
  // A second timeline replaces the first within the same template: its one entry remains, not
  // three. A second template, by contrast, is refused as a duplicate.
  ASSERT_EQ(1u, timeline.entryCount);
  EXPECT_EQ(3u, timeline.entries[0].d);
  // The property written before the representation belongs to the set. The one after it went to
  // the representation, although in the text both are children of the set.
  ASSERT_EQ(1u, set.supplementalPropertyCount);
  EXPECT_STREQ("for the set", set.supplementalProperties[0]->value);
  // The element's text replaces the value from the attribute; it is not appended to it.
  EXPECT_STREQ("element", set.contentProtections[0]->groupId);
  // The expiry was given inside the second protection. A text that was not set reads as an empty
  // string, not as a null pointer.
  EXPECT_STREQ("", set.contentProtections[0]->expires);
  EXPECT_STREQ("never", set.contentProtections[1]->expires);
  const MpdRepresentation& representation = *set.representations[0];
  ASSERT_EQ(1u, representation.supplementalPropertyCount);
  EXPECT_STREQ("for the representation", representation.supplementalProperties[0]->value);
  EXPECT_STREQ("for the representation too", representation.baseUrl);
  // The base URL written after the representation went there and left the set's own field empty.
  EXPECT_STREQ("", set.baseUrl);
}

// Gives the same names with a right prefix, a wrong one and none. Most attributes count only
// without a prefix, while an element such as x:AdaptationSet is taken by its local name.
TEST(DashMpdParserTest, NamesAndPrefixes) {
  ParseOutcome outcome = parse(
      mpdDocument("<Period xmlns:x=\"urn:example:x\">"
                  "<x:AdaptationSet x:mimeType=\"video/mp4\" mimeType=\"audio/mp4\" "
                  "xml:lang=\"de\" lang=\"en\">"
                  "<ContentProtection cenc:schemeIdUri=\"prefixed\" default_KID=\"no prefix\" "
                  "x:default_KID=\"x\">"
                  "<x:pssh>not cenc</x:pssh>"
                  "<cenc:pssh>cenc</cenc:pssh>"
                  "</ContentProtection>"
                  "<representation id=\"lower case\"/>"
                  "<Wrapper><Representation id=\"wrapped\"/></Wrapper>"
                  "</x:AdaptationSet>"
                  "</Period>",
                  std::string(testing::kValidMpdAttributes) + " schemaLocation=\"no prefix\""));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  // The unprefixed schemaLocation, although it comes later, does not replace the prefixed one.
  EXPECT_STREQ("urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd", outcome.root->mpd->schemaLocation);
  const MpdAdaptationSet& set = *firstSet(outcome);
  EXPECT_STREQ("audio/mp4", set.mimeType);
  // xml:lang is a prefixed attribute and is passed over, so "en" from the plain one stands.
  EXPECT_STREQ("en", set.lang);
  const MpdContentProtection& protection = *set.contentProtections[0];
  // This field is filled from the plain attribute, so the cenc: form leaves it empty.
  EXPECT_STREQ("", protection.schemeIdUri);
  // Here it is the other way round: default_KID without a prefix or with the x: prefix does not
  // count.
  EXPECT_STREQ("", protection.defaultKid);
  // pssh is an exception among elements: it needs the cenc prefix, so the text of x:pssh is
  // ignored and not joined to it.
  EXPECT_STREQ("cenc", protection.pssh);
  // Names are case-sensitive, and a known element below its own depth is ignored.
  ASSERT_EQ(0u, set.representationCount);
}

TEST(DashMpdParserTest, UnknownElementsDoNotHideKnownOnesAtTheirDepth) {
  // Representation is known at depth 3 only: inside an unknown element at
  // depth 3 it sits at depth 4 and is ignored; an unknown element in place of
  // AdaptationSet puts its Representation child at depth 3.
  ParseOutcome outcome =
      parse(mpdDocument("<Period><AdaptationSet mimeType=\"audio/mp4\"/>"
                        "<Wrapper><Representation id=\"taken\"/></Wrapper>"
                        "</Period>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdAdaptationSet& set = *firstSet(outcome);
  // The set had already closed when the representation appeared, yet it is still the newest one
  // and so receives it.
  ASSERT_EQ(1u, set.representationCount);
  EXPECT_STREQ("taken", set.representations[0]->id);
}

TEST(DashMpdParserTest, DeepNestingIsCountedButNotDispatched) {
  // The outer elements take depths 1 to 40, which puts this Period at depth 41, where it is not
  // looked for.
  const std::string deep = repeated("<N>", 40) + "<Period/>" + repeated("</N>", 40);
  ParseOutcome outcome = parse(mpdDocument(deep + "<Period id=\"real\"/>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  // The count has to go on below the known depths and come back step by step. If it stopped at a
  // limit, the end tags would take it too low and the real Period would no longer be met at depth
  // 1.
  EXPECT_EQ(0u, outcome.root->depth);
  ASSERT_EQ(1u, outcome.root->mpd->periodCount);
  EXPECT_STREQ("real", outcome.root->mpd->periods[0]->id);
}

// The URL array of a plain list is there with its first capacity whether
// the list's URLs come first, later or never, and every URL stored is whole.
TEST(DashMpdParserTest, EveryPlainSegmentListHasItsUrlArray) {
  // Longer than the 512 characters that a stored URL keeps.
  const std::string longUrl(600, 'm');
  ParseOutcome outcome = parse(mpdDocument(
      "<Period><AdaptationSet mimeType=\"audio/mp4\">"
      "<Representation id=\"ranges-only\"><SegmentList>"
      "<SegmentURL mediaRange=\"0-99\"/><SegmentURL mediaRange=\"100-199\"/>"
      "</SegmentList></Representation>"
      "<Representation id=\"urls-later\"><SegmentList>"
      "<SegmentURL mediaRange=\"0-99\"/><SegmentURL media=\"b.m4s\" mediaRange=\"100-199\"/>"
      "<SegmentURL media=\"" +
      longUrl +
      "\"/>"
      "</SegmentList></Representation>"
      "<Representation id=\"empty\"><SegmentList/></Representation>"
      "<Representation id=\"encoded\"><EncodedSegmentList>" +
      encodeRanges(contiguousRanges(0, 100, 2)) +
      "</EncodedSegmentList></Representation>"
      "</AdaptationSet></Period>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdAdaptationSet& set = *firstSet(outcome);
  ASSERT_EQ(4u, set.representationCount);
  // The first three representations have plain lists; the fourth is encoded and is checked on its
  // own at the end.
  for (uint32_t i = 0; i < 3; ++i) {
    const MpdSegmentList& list = *set.representations[i]->segmentList;
    SCOPED_TRACE(set.representations[i]->id);
    EXPECT_NE(nullptr, list.ranges);
    EXPECT_NE(nullptr, list.urls);
    EXPECT_EQ(4096u, list.urlCapacity);
  }
  EXPECT_EQ(2u, set.representations[0]->segmentList->rangeCount);
  EXPECT_EQ(0u, set.representations[0]->segmentList->urlCount);
  const MpdSegmentList& later = *set.representations[1]->segmentList;
  EXPECT_EQ(2u, later.rangeCount);
  // Three SegmentURL elements gave two ranges and two URLs, because each array takes only the
  // attributes that are there. The URL at index 0 comes from the second element, so equal indexes
  // do not mean the same segment in such a list.
  ASSERT_EQ(2u, later.urlCount);
  EXPECT_STREQ("b.m4s", later.urls[0]);
  EXPECT_EQ(longUrl.substr(0, 512), later.urls[1]);
  // The rest of a stored URL's field is cleared, not left as it was.
  const char* field = later.urls[0];
  // "b.m4s" has five characters, so the check starts at offset 5. sizeof gives the size of the
  // whole field since it is an array inside the list and not a pointer.
  EXPECT_TRUE(
      std::all_of(field + 5, field + sizeof(later.urls[0]), [](char c) { return c == '\0'; }));
  const MpdSegmentList& encoded = *set.representations[3]->segmentList;
  EXPECT_NE(nullptr, encoded.encoded);
  EXPECT_EQ(nullptr, encoded.ranges);
  EXPECT_EQ(nullptr, encoded.urls);
  // No URL array is allocated for an encoded list, so its capacity is zero and not 4096.
  EXPECT_EQ(0u, encoded.urlCapacity);
}

// Each list is made longer than its first allocation, and the last entries are read to show that
// the earlier content survived the move. Capacities double until the content fits.
TEST(DashMpdParserTest, ListsGrowPastTheirFirstAllocation) {
  std::string timeline;
  // Starts of 1000 + i let the last entry be recognised: index 2999 must hold 3999.
  for (int i = 0; i < 3000; ++i) timeline += "<S t=\"" + std::to_string(1000 + i) + "\" d=\"1\"/>";
  std::string durations;
  for (int i = 0; i < 5000; ++i) durations += "<S d=\"" + std::to_string(i + 1) + "\"/>";
  std::string urls;
  // 5000 ranges of 50 bytes from byte 100 on. They have to join without a gap, since the parser
  // refuses ranges that are not contiguous.
  const auto ranges = contiguousRanges(100, 50, 5000);
  for (const auto& [first, last] : ranges) {
    urls += "<SegmentURL media=\"s\" mediaRange=\"" + std::to_string(first) + "-" +
            std::to_string(last) + "\"/>";
  }
  std::vector<uint32_t> encodedDurations(5000, 48000);
  ParseOutcome outcome =
      parse(mpdDocument("<Period>"
                        "<AdaptationSet><SegmentTemplate><SegmentTimeline>" +
                        timeline +
                        "</SegmentTimeline></SegmentTemplate>"
                        "<SegmentDurations>" +
                        durations +
                        "</SegmentDurations>"
                        "<Representation><SegmentList>" +
                        urls +
                        "</SegmentList></Representation>"
                        "</AdaptationSet>"
                        "<AdaptationSet><EncodedSegmentDurations>" +
                        encodeDurations(encodedDurations) +
                        "</EncodedSegmentDurations>"
                        "<Representation><EncodedSegmentList>" +
                        encodeRanges(contiguousRanges(0, 10, 5001)) +
                        "</EncodedSegmentList></Representation>"
                        "</AdaptationSet>"
                        "</Period>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdPeriod& period = *outcome.root->mpd->periods[0];
  const MpdAdaptationSet& plain = *period.adaptationSets[0];
  const MpdSegmentTimeline& entries = *plain.segmentTemplate->segmentTimeline;
  EXPECT_EQ(3000u, entries.entryCount);
  // 3000 entries take two doublings, from 1024 to 2048 and then to 4096.
  EXPECT_EQ(4096u, entries.entryCapacity);
  EXPECT_EQ(3999u, entries.entries[2999].t);
  EXPECT_EQ(5000u, plain.segmentDurations->count);
  // 5000 is past the first 4096, so one doubling gives 8192; the range and URL arrays below grow
  // the same way.
  EXPECT_EQ(8192u, plain.segmentDurations->capacity);
  EXPECT_EQ(5000u, plain.segmentDurations->durations[4999]);
  const MpdSegmentList& list = *plain.representations[0]->segmentList;
  EXPECT_EQ(5000u, list.rangeCount);
  EXPECT_EQ(5000u, list.urlCount);
  EXPECT_EQ(8192u, list.rangeCapacity);
  EXPECT_EQ(8192u, list.urlCapacity);
  // Comparing the last range with the generated one shows that the entries stored after growing
  // are in place as well.
  EXPECT_EQ(ranges.back().second, list.ranges[4999].last);

  const MpdAdaptationSet& encoded = *period.adaptationSets[1];
  EXPECT_EQ(5000u, encoded.segmentDurations->count);
  EXPECT_EQ(45000u, encoded.segmentDurations->encodedLength);
  // 5000 items of nine characters are 45000, more than the first 36864, so the buffer doubles to
  // 73728.
  EXPECT_EQ(73728u, encoded.segmentDurations->capacity);
  const MpdSegmentList& encodedList = *encoded.representations[0]->segmentList;
  // 5001 items were written; the first became the initialization range.
  EXPECT_EQ(5000u, encodedList.rangeCount);
  // 5001 * 34 = 170034 characters exceed the first 139264, and twice that is 278528.
  EXPECT_EQ(278528u, encodedList.rangeCapacity);
  MpdMediaRange range{};
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(encoded.representations[0]->segmentList, 4999, &range));
  // Media index 4999 is item 5000 of the text, counted from zero. With ten bytes to an item it
  // starts at 5000 * 10 = 50000.
  EXPECT_EQ(50000u, range.first);
}

// Plain digits on both sides are read by a path of their own; every other
// form must come out as the general conversions read it.
TEST(DashMpdParserTest, ByteRangesInEveryForm) {
  // For a failing form first and last are left at zero and are not compared.
  struct Case {
    const char* range;
    int32_t status;
    uint64_t first;
    uint64_t last;
  };
  // Leading zeros and a plus sign are allowed, also beyond the 20 digits a 64-bit number can need.
  // The first '-' separates the numbers, so "1-5-7" leaves "5-7" as the second one, which fails at
  // its '-', and "1--5" fails in the same way. 18446744073709551615 is the largest 64-bit value;
  // one more overflows. Spaces are refused on either side of a number.
  const Case cases[] = {
      {"0-99", STATUS_SUCCESS, 0, 99},
      {"00012-013", STATUS_SUCCESS, 12, 13},
      {"+5-+10", STATUS_SUCCESS, 5, 10},
      {"1234567890123456789-9999999999999999999", STATUS_SUCCESS, 1234567890123456789u,
       9999999999999999999u},
      {"12345678901234567890-18446744073709551615", STATUS_SUCCESS, 12345678901234567890u,
       18446744073709551615u},
      {"0000000000000000000007-8", STATUS_SUCCESS, 7, 8},
      {"1-18446744073709551616", STATUS_INT_OVERFLOW, 0, 0},
      {"18446744073709551616-18446744073709551617", STATUS_INT_OVERFLOW, 0, 0},
      {"9-8", STATUS_RANGE_NOT_ASCENDING, 0, 0},
      {" 1-5", STATUS_INVALID_DIGIT, 0, 0},
      {"1 -5", STATUS_INVALID_DIGIT, 0, 0},
      {"1-5 ", STATUS_INVALID_DIGIT, 0, 0},
      {"1--5", STATUS_INVALID_DIGIT, 0, 0},
      {"1-5-7", STATUS_INVALID_DIGIT, 0, 0},
      {"1-0x5", STATUS_INVALID_BASE, 0, 0},
      {"-", STATUS_RANGE_MALFORMED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    ParseOutcome outcome = parse(mpdDocument(inRepresentation(
        std::string("<SegmentList><SegmentURL mediaRange=\"") + c.range + "\"/></SegmentList>")));
    ASSERT_EQ(c.status, outcome.status) << outcome.output;
    // A failed parse leaves no tree, so the values can be read only for the accepted forms.
    if (c.status != STATUS_SUCCESS) continue;
    const MpdSegmentList& list = *firstSet(outcome)->representations[0]->segmentList;
    ASSERT_EQ(1u, list.rangeCount);
    EXPECT_EQ(c.first, list.ranges[0].first);
    EXPECT_EQ(c.last, list.ranges[0].last);
  }
}

// Long runs of SegmentURLs, each list's run ended by the next
// representation, with a prefixed attribute of the same local name among
// them (only unprefixed names count) and an element between two URLs.
TEST(DashMpdParserTest, LongUrlListsKeepEachUrlWithItsList) {
  // 3000 stays within the first capacity of 4096, 1 is the shortest run and 5000 forces the arrays
  // to grow in the middle of a run.
  const uint32_t counts[] = {3000, 1, 5000};
  std::string representations;
  for (uint32_t r = 0; r < 3; ++r) {
    representations += "<Representation id=\"r" + std::to_string(r) + "\"><SegmentList>";
    for (uint32_t i = 0; i < counts[r]; ++i) {
      // Ranges of ten bytes: i = 0 gives 0-9 and i = 1 gives 10-19. They begin at zero again in
      // each representation, so the test for contiguous ranges must not carry over the last range
      // of the list before.
      const std::string range = std::to_string(i * 10) + "-" + std::to_string(i * 10 + 9);
      const std::string media = "r" + std::to_string(r) + "/" + std::to_string(i) + ".m4s";
      // Only the two long lists have a second element. Its prefixed attributes stand once before
      // and once after the real ones, so taking either by its local name would give a wrong range
      // or URL. The Initialization that follows interrupts the run.
      if (i == 1) {
        representations += "<SegmentURL x:mediaRange=\"500-600\" mediaRange=\"" + range +
                           "\" media=\"" + media +
                           "\" x:media=\"prefixed\"/><Initialization sourceURL=\"init.mp4\"/>";
      } else {
        representations += "<SegmentURL mediaRange=\"" + range + "\" media=\"" + media + "\"/>";
      }
    }
    representations += "</SegmentList></Representation>";
  }
  ParseOutcome outcome =
      parse(mpdDocument("<Period xmlns:x=\"urn:example:x\"><AdaptationSet mimeType=\"audio/mp4\">" +
                        representations + "</AdaptationSet></Period>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  const MpdAdaptationSet& set = *firstSet(outcome);
  ASSERT_EQ(3u, set.representationCount);
  for (uint32_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const MpdSegmentList& list = *set.representations[r]->segmentList;
    // Checked before the loop because the counts bound the indexes read there.
    ASSERT_EQ(counts[r], list.urlCount);
    ASSERT_EQ(counts[r], list.rangeCount);
    for (uint32_t i = 0; i < counts[r]; ++i) {
      // The name holds both the list and the position, so a URL stored in the wrong list or slot
      // would not match.
      const std::string media = "r" + std::to_string(r) + "/" + std::to_string(i) + ".m4s";
      ASSERT_EQ(media, list.urls[i]) << i;
      // Looks at the bytes from the end of the name to the end of the field, which shows that
      // nothing of another URL was left behind.
      ASSERT_TRUE(std::all_of(list.urls[i] + media.size(), list.urls[i] + sizeof(list.urls[i]),
                              [](char c) { return c == '\0'; }))
          << i;
      // The first byte alone settles the position: index 7 must start at 70.
      ASSERT_EQ(i * 10u, list.ranges[i].first) << i;
    }
  }
}

// An error in the XML that libxml2 recovers from is reported but does not fail the parse, unlike
// an unclosed element.
TEST(DashMpdParserTest, RecoverableXmlErrorIsKeptInTheRoot) {
  // An undeclared prefix is an error libxml2 recovers from.
  ParseOutcome outcome = parse(mpdDocument("<Period id=\"p\"><undeclared:Thing/></Period>"));
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  EXPECT_NE(std::string::npos, outcome.output.find("\nerrorFunc(): Parsing error: "))
      << outcome.output;
  // The message outlives the parse in the root, so a caller can read it after a success too.
  EXPECT_NE(std::string::npos, std::string(outcome.root->message).find("undeclared"))
      << outcome.root->message;
  // The period around the faulty element is still there, so parsing went on after the error.
  EXPECT_EQ(1u, outcome.root->mpd->periodCount);
}

TEST(DashMpdParserTest, XmlWarningIsReported) {
  // libxml2 reads an XML 1.1 declaration as 1.0 with a warning.
  std::string text = mpdDocument("<Period/>");
  // 13 is the length of version="1.0" with its quotes. Both versions are equally long, so the rest
  // of the text keeps its place.
  text.replace(text.find("version=\"1.0\""), 13, "version=\"1.1\"");
  ParseOutcome outcome = parse(text);
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  EXPECT_NE(std::string::npos, outcome.output.find("\nwarningFunc(): Parsing warning: "))
      << outcome.output;
  // Warnings go into the same message field as errors, so text found there does not by itself mean
  // that an error occurred.
  EXPECT_NE(std::string::npos, std::string(outcome.root->message).find("1.1"))
      << outcome.root->message;
}

}  // namespace
}  // namespace plenkor
