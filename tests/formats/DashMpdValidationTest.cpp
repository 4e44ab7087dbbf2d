/*
 * Runs DASH manifests through the parser with validation on and compares status, diagnostic text
 * and the presence of a root with a table. The texts are sample manifests with a piece removed or
 * altered, or short documents put together by the helpers. Further tests cover which flag bit
 * turns validation on and what a validated graph holds once encoded lists are decoded. The last
 * test edits a parsed graph in place and calls the validator directly, to reach states where a
 * list has both of its forms or neither. Its steps share one graph, so a step undoes its change
 * before the next begins.
 */
#include <gtest/gtest.h>
#include <plenkor/DashMpd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MpdSamples.h"
#include "MpdTestSupport.h"
#include "formats/DashMpdValidation.h"

namespace plenkor {
namespace {

using testing::contiguousRanges;
using testing::encodeDurations;
using testing::encodeRanges;
using testing::mpdDocument;
using testing::parse;
using testing::ParseOutcome;
using testing::replaced;

// Bit 0 of the parse flags. With it clear, a manifest that breaks a validation rule still parses,
// as OnlyFlagBitZeroValidates shows.
constexpr uint32_t kValidate = 1;

// A missing mimeType has a status of its own, 0xD0000022, so it is filled in here to leave
// `content` as the thing under test. Empty content gives 0xD0000023.
std::string inSet(const std::string& content) {
  return "<Period><AdaptationSet mimeType=\"audio/mp4\">" + content + "</AdaptationSet></Period>";
}

// An encoded representation with `mediaRanges` contiguous media ranges.
std::string encodedRepresentation(const std::string& id, size_t mediaRanges) {
  // One range more than `mediaRanges` is encoded, since there is no Initialization element and the
  // init range has to come from the encoded ranges. For 100 media ranges that makes 101 entries.
  return "<Representation id=\"" + id +
         "\" codecs=\"flac\"><EncodedSegmentList timescale=\"48000\" duration=\"1\">" +
         encodeRanges(contiguousRanges(0, 100, mediaRanges + 1)) +
         "</EncodedSegmentList></Representation>";
}

std::string encodedDurations(size_t count) {
  // Entries of 48000 at this timescale last one second each. The value must not be 0, which would
  // be rejected with 0xD0000012 before the number of entries mattered.
  return "<EncodedSegmentDurations timescale=\"48000\">" +
         encodeDurations(std::vector<uint32_t>(count, 48000)) + "</EncodedSegmentDurations>";
}

// Schemes are matched by exact case, so the upper-case digits matter. The row with this UUID in
// lower case carries a value, which 0xD0000004 would forbid, yet it passes like an unknown scheme.
const char kWidevine[] = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED";
const char kPlayReady[] = "urn:uuid:9A04F079-9840-4286-AB92-E65BE0885F95";
const char kMarlin[] = "urn:uuid:5E629AF5-38DA-4063-8977-97FFBD9902D4";

// The template manifest with one more protection in its adaptation set.
std::string templateWithProtection(const std::string& protection) {
  // The replacement ends with the tag start it searched for, so the new element lands in front of
  // the template and the template itself survives.
  return replaced(testing::templateManifest(), "<SegmentTemplate ",
                  protection + "<SegmentTemplate ");
}

// `attributes` goes into the tag as raw XML, so callers pass complete name and value pairs, or an
// empty string for none.
std::string protection(const std::string& scheme, const std::string& attributes,
                       const std::string& pssh) {
  // An empty `pssh` leaves the element out altogether, so those rows test a missing element and
  // not an empty one. The cenc prefix has to be bound by the surrounding manifest.
  return "<ContentProtection schemeIdUri=\"" + scheme + "\" " + attributes + ">" +
         (pssh.empty() ? "" : "<cenc:pssh>" + pssh + "</cenc:pssh>") + "</ContentProtection>";
}

struct ValidationCase {
  const char* name;
  std::string text;
  uint32_t status;
  // Compared as a whole, so extra text fails a row just as missing text does. Empty for rows that
  // pass and for statuses that come without a message, such as STATUS_RANGES_NOT_CONTIGUOUS.
  std::string output;
};

// A validation message starts with a newline and ends without one, so the expected text has to be
// built the same way to compare equal.
std::string rejected(const char* function, const std::string& message) {
  return std::string("\n") + function + "(): " + message;
}

std::vector<ValidationCase> validationCases() {
  const std::string plain = testing::plainSegmentListManifest();
  const std::string encoded = testing::encodedSegmentListManifest();
  // The first timeline entry runs three times (r="2" means two repeats) and ends at 96000 + 3 *
  // 48000 = 240000, where the second entry starts. Messages count entries, not repeats, so the
  // second one is entry 1.
  const std::string live = testing::templateManifest();
  // Used as search text to cut the durations out of the plain manifest, so it has to match that
  // manifest character for character. Entries are numbered from 0, so zeroing the 44100 one is
  // reported as duration 2.
  const std::string durations =
      "<SegmentDurations timescale=\"44100\"><S d=\"88200\"/><S d=\"88200\"/><S "
      "d=\"44100\"/></SegmentDurations>";
  // Close numbers tell the count checks apart. With 100 durations, representations of 100 and 101
  // ranges give 0xD0000026, because representations are compared with one another; 99 durations
  // against a single representation of 100 give 0xD0000029. In the gap row a range start moves
  // from 0x1388 (5000) to 0x1389, so byte 5000 belongs to no range. That row and the broken
  // separator yield a status without a message, while a zero among the encoded durations gets the
  // same message as in the plain form.
  return {
      // The MPD itself.
      {"not a manifest",
       "<?xml version=\"1.0\"?><!-- some other document, long enough to be parsed at all, "
       "which takes at least one hundred and twenty-eight bytes -->"
       "<Feed xmlns=\"urn:example:feed\"/>",
       0xD000002C, rejected("validateManifestObjectGraph", "Manifest has no object graph.")},
      {"no schema location",
       replaced(plain, "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" ", ""),
       0xD000002D, rejected("validateManifestObjectGraph", "Schema location is absent.")},
      {"no profiles",
       replaced(plain, "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" ", ""), 0xD000002E,
       rejected("validateManifestObjectGraph", "Profiles value is absent.")},
      {"no minBufferTime", replaced(plain, " minBufferTime=\"PT2S\"", ""), 0xD0000030,
       rejected("validateManifestObjectGraph", "Mpd minBufferTime is absent.")},
      {"no periods", mpdDocument(""), 0xD0000031,
       rejected("validateManifestObjectGraph", "Mpd doesn't contain any periods.")},
      {"period without adaptation sets", mpdDocument("<Period/>"), 0xD000002B,
       rejected("processPeriod", "Period doesn't contain any adaptation sets.")},

      // Adaptation sets and representations.
      {"no mimeType", replaced(plain, "<AdaptationSet mimeType=\"audio/mp4\">", "<AdaptationSet>"),
       0xD0000022, rejected("processAdaptationSet", "Adaptation set mimeType is absent.")},
      {"no representations", mpdDocument(inSet("")), 0xD0000023,
       rejected("processAdaptationSet", "Adaptation set doesn't contain any representations.")},
      {"representation without id", replaced(plain, "id=\"aac\" ", ""), 0xD000001E,
       rejected("processRepresentation", "Representation id is absent.")},
      {"representation without codecs", replaced(plain, "codecs=\"mp4a.40.2\" ", ""), 0xD000001F,
       rejected("processRepresentation", "Representation codecs is absent.")},
      {"channel configuration without value", replaced(encoded, "value=\"2\"/>", "value=\"\"/>"),
       0xD0000008,
       rejected("processAudioChannelConfiguration", "AudioChannelConfiguration value is absent.")},
      {"channel configuration without scheme",
       replaced(encoded, "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" ",
                ""),
       0xD0000009,
       rejected("processAudioChannelConfiguration",
                "AudioChannelConfiguration schemeUri is absent.")},
      {"representation without addressing",
       mpdDocument(inSet("<Representation id=\"a\" codecs=\"c\"/>")), 0xD0000024,
       rejected("processAdaptationSet",
                "Representation 0 should have either segment list or segment template present.")},
      {"media range counts differ",
       mpdDocument(inSet(encodedDurations(100) + encodedRepresentation("a", 100) +
                         encodedRepresentation("b", 101))),
       0xD0000026,
       rejected("processAdaptationSet",
                "Representation 1 should have segment list present and media range count be the "
                "same as other "
                "representations.")},
      {"later representation without segment list",
       mpdDocument(inSet(encodedDurations(3) + "<SegmentTemplate/>" +
                         encodedRepresentation("a", 3) +
                         "<Representation id=\"b\" codecs=\"c\"/>")),
       0xD0000026,
       rejected("processAdaptationSet",
                "Representation 1 should have segment list present and media range count be the "
                "same as other "
                "representations.")},
      {"segment list mode without durations", replaced(plain, durations, ""), 0xD0000028,
       rejected("processAdaptationSet", "Adaptation set doesn't contain any segment durations.")},
      {"duration and range counts differ",
       mpdDocument(inSet(encodedDurations(99) + encodedRepresentation("a", 100))), 0xD0000029,
       rejected("processAdaptationSet",
                "Adaptation set contains different number of segment durations and media ranges.")},

      // Duration lists.
      {"durations without entries",
       replaced(plain, durations, "<SegmentDurations timescale=\"44100\"></SegmentDurations>"),
       0xD0000010, rejected("processSegmentDurations", "SegmentDurations durations are missing.")},
      {"durations without timescale",
       replaced(plain, "<SegmentDurations timescale=\"44100\">", "<SegmentDurations>"), 0xD0000011,
       rejected("processSegmentDurations", "SegmentDurations timescale is absent.")},
      {"a zero duration", replaced(plain, "<S d=\"44100\"/>", "<S d=\"0\"/>"), 0xD0000012,
       rejected("processSegmentDurations", "SegmentDurations duration 2 is 0.")},
      {"a zero encoded duration", replaced(encoded, "00005dc0;", "00000000;"), 0xD0000012,
       rejected("processSegmentDurations", "SegmentDurations duration 2 is 0.")},
      {"an encoded duration without its separator", replaced(encoded, "00005dc0;", "00005dc0:"),
       static_cast<uint32_t>(STATUS_MPD_INVALID_VALUE), ""},

      // Segment lists.
      {"segment list without duration",
       replaced(plain, "<SegmentList timescale=\"44100\" duration=\"88200\">",
                "<SegmentList timescale=\"44100\">"),
       0xD000000B, rejected("processSegmentList", "SegmentList duration is absent.")},
      {"segment list without timescale",
       replaced(plain, "<SegmentList timescale=\"44100\" duration=\"88200\">",
                "<SegmentList duration=\"88200\">"),
       0xD000000C, rejected("processSegmentList", "SegmentList timescale is absent.")},
      {"segment list without ranges",
       mpdDocument(
           inSet(durations +
                 "<Representation id=\"a\" codecs=\"c\"><SegmentList timescale=\"1\" "
                 "duration=\"1\"><Initialization range=\"0-9\"/></SegmentList></Representation>")),
       0xD000000D, rejected("processSegmentList", "SegmentList Media ranges are absent.")},
      {"segment list without initialization",
       replaced(plain, "<Initialization sourceURL=\"init.mp4\" range=\"0-611\"/>", ""), 0xD000000E,
       rejected("processSegmentList", "SegmentList Init range is missing.")},
      {"encoded ranges with a gap",
       replaced(encoded, "0000000000001388-000000000000270f;",
                "0000000000001389-000000000000270f;"),
       static_cast<uint32_t>(STATUS_RANGES_NOT_CONTIGUOUS), ""},

      // Templates and timelines.
      {"template without media",
       replaced(live, "media=\"seg-$RepresentationID$-$Number$.m4s\" ", ""),
       static_cast<uint32_t>(STATUS_MISSING_SEGMENT_MEDIA), ""},
      {"template without timescale",
       replaced(live, "timescale=\"48000\" startNumber", "startNumber"), 0xD0000018,
       rejected("processSegmentTemplate", "SegmentTemplate timescale is absent.")},
      {"template without start number", replaced(live, "startNumber=\"7\" ", ""), 0xD0000019,
       rejected("processSegmentTemplate", "SegmentTemplate start number is absent.")},
      {"template without initialization",
       replaced(live, "initialization=\"init-$RepresentationID$.mp4\"", ""), 0xD000001B,
       rejected("processSegmentTemplate", "SegmentTemplate initialization is absent.")},
      {"template without timeline",
       replaced(live,
                "<SegmentTimeline><S t=\"96000\" d=\"48000\" r=\"2\"/><S t=\"240000\" "
                "d=\"24000\"/></SegmentTimeline>",
                ""),
       0xD000001C,
       rejected("processSegmentTemplate", "SegmentTemplate segment timeline is absent.")},
      {"timeline without entries",
       replaced(live, "<S t=\"96000\" d=\"48000\" r=\"2\"/><S t=\"240000\" d=\"24000\"/>", ""),
       0xD0000014, rejected("processSegmentTimeline", "SegmentTimeline count is absent.")},
      {"first entry without t", replaced(live, "<S t=\"96000\" d=\"48000\"", "<S d=\"48000\""),
       0xD0000015, rejected("processSegmentTimeline", "SegmentTimeline 0 time is absent.")},
      {"second entry without d",
       replaced(live, "<S t=\"240000\" d=\"24000\"/>", "<S t=\"240000\"/>"), 0xD0000016,
       rejected("processSegmentTimeline", "SegmentTimeline 1 duration is absent.")},

      // Protections.
      {"protection without scheme", templateWithProtection("<ContentProtection value=\"x\"/>"),
       0xD0000002, rejected("processProtection", "Protection schemeIdUri is absent.")},
      {"PlayReady without pssh", templateWithProtection(protection(kPlayReady, "value=\"v\"", "")),
       0xD0000003,
       rejected("processProtection",
                "Protection for PlayReady scheme should have it's value and pssh set.")},
      {"PlayReady without value", templateWithProtection(protection(kPlayReady, "", "AAAA")),
       0xD0000003,
       rejected("processProtection",
                "Protection for PlayReady scheme should have it's value and pssh set.")},
      {"Widevine with value", templateWithProtection(protection(kWidevine, "value=\"v\"", "AAAA")),
       0xD0000004,
       rejected("processProtection",
                "Protection for Widevine scheme should have it's pssh set and value not set.")},
      {"Widevine without pssh", templateWithProtection(protection(kWidevine, "", "")), 0xD0000004,
       rejected("processProtection",
                "Protection for Widevine scheme should have it's pssh set and value not set.")},
      {"default scheme without key id",
       templateWithProtection(protection("urn:mpeg:dash:mp4protection:2011", "value=\"cenc\"", "")),
       0xD0000005,
       rejected(
           "processProtection",
           "Default protection scheme should have it's defaultKid and value set and pssh empty.")},
      {"default scheme with pssh",
       templateWithProtection(protection("urn:mpeg:dash:mp4protection:2011",
                                         "value=\"cenc\" cenc:default_KID=\"k\"", "AAAA")),
       0xD0000005,
       rejected(
           "processProtection",
           "Default protection scheme should have it's defaultKid and value set and pssh empty.")},
      {"Marlin with value", templateWithProtection(protection(kMarlin, "value=\"v\"", "")),
       0xD0000006,
       rejected("processProtection",
                "Protection for Marlin scheme shouldn't have it's value or pssh set.")},
      {"scheme compared by case",
       templateWithProtection(
           protection("urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "value=\"v\"", "AAAA")),
       0, ""},
      {"Widevine with pssh only", templateWithProtection(protection(kWidevine, "", "AAAA")), 0, ""},
      {"PlayReady with value and pssh",
       templateWithProtection(protection(kPlayReady, "value=\"v\"", "AAAA")), 0, ""},
      {"Marlin with neither", templateWithProtection(protection(kMarlin, "", "")), 0, ""},
      {"unknown scheme", templateWithProtection(protection("urn:example:drm", "", "")), 0, ""},
  };
}

TEST(DashMpdValidationTest, ChecksAnswerTheTable) {
  for (const ValidationCase& c : validationCases()) {
    // Names the row in a failure. The checks below are EXPECTs, so one failing row doesn't hide
    // the rows after it.
    SCOPED_TRACE(c.name);
    ParseOutcome outcome = parse(c.text, kValidate);
    EXPECT_EQ(c.status, static_cast<uint32_t>(outcome.status));
    EXPECT_EQ(c.output, outcome.output);
    // A root goes with status 0 alone: a rejected manifest must not leave the caller holding a
    // graph.
    EXPECT_EQ(c.status == 0, outcome.root != nullptr);
  }
}

TEST(DashMpdValidationTest, OnlyFlagBitZeroValidates) {
  // The missing schema location is an objection of validation and not of parsing, so the status of
  // this text tells whether validation ran.
  const std::string text =
      replaced(testing::plainSegmentListManifest(),
               "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" ", "");
  EXPECT_EQ(STATUS_SUCCESS, parse(text, 0).status);
  // All bits except bit 0 are set here, and the check stays off. The next line adds bit 0 and gets
  // the schema location status.
  EXPECT_EQ(STATUS_SUCCESS, parse(text, 0xFFFFFFFEu).status);
  EXPECT_EQ(0xD000002Du, static_cast<uint32_t>(parse(text, 0xFFFFFFFFu).status));
}

// Decoding replaces the encoded text with an array, so one form remains: `encoded` is null and the
// array is filled. Code that reads a validated graph can rely on the arrays.
TEST(DashMpdValidationTest, PassingValidationLeavesListsDecoded) {
  ParseOutcome outcome = parse(testing::encodedSegmentListManifest(), kValidate);
  ASSERT_EQ(STATUS_SUCCESS, outcome.status) << outcome.output;
  EXPECT_EQ("", outcome.output);
  const MpdAdaptationSet& set = *outcome.root->mpd->periods[0]->adaptationSets[0];
  const MpdSegmentDurations& durations = *set.segmentDurations;
  EXPECT_EQ(nullptr, durations.encoded);
  ASSERT_NE(nullptr, durations.durations);
  // The third encoded entry is 00005dc0 in hex: 5 * 4096 + 13 * 256 + 12 * 16 = 24000.
  EXPECT_EQ(24000u, durations.durations[2]);
  const MpdSegmentList& list = *set.representations[0]->segmentList;
  EXPECT_EQ(nullptr, list.encoded);
  ASSERT_NE(nullptr, list.ranges);
  // The range before this one ends at 0x270f, which is 9999, so a contiguous one starts at 10000.
  // Both ends are inclusive, which makes 10000 to 14999 a range of 5000 bytes.
  EXPECT_EQ(10000u, list.ranges[2].first);
  EXPECT_EQ(14999u, list.ranges[2].last);
}

// The plain manifest parses into filled arrays, so adding encoded text gives a list both forms,
// and taking its array away leaves neither. Durations answer 0xD0000032 and 0xD0000033, ranges
// 0xD0000034 and 0xD0000035.
TEST(DashMpdValidationTest, ListsInBothFormsOrNeither) {
  ParseOutcome outcome = parse(testing::plainSegmentListManifest());
  ASSERT_EQ(STATUS_SUCCESS, outcome.status);
  MpdAdaptationSet& set = *outcome.root->mpd->periods[0]->adaptationSets[0];
  MpdSegmentDurations& durations = *set.segmentDurations;
  MpdSegmentList& list = *set.representations[0]->segmentList;

  // Started after the parse, so it collects what the direct validator calls print. These statuses
  // come without a message, hence the empty text expected at the end.
  testing::DiagnosticsCapture capture;
  // Eight hex digits and the semicolon fill the nine bytes, leaving no terminating zero, so the
  // length is given separately.
  durations.encoded = static_cast<char*>(std::malloc(9));
  std::memcpy(durations.encoded, "0000bb80;", 9);
  durations.encodedLength = 9;
  EXPECT_EQ(0xD0000032u,
            static_cast<uint32_t>(mpd::validateManifestObjectGraph(outcome.root.get())));
  // The buffer belongs to the test, so it is freed here and the pointer cleared; otherwise the
  // next call and the release of the graph would meet a dangling pointer.
  std::free(durations.encoded);
  durations.encoded = nullptr;
  // Kept so that the array can go back after the check. Without that the graph would lose its
  // memory, and the durations would still lack both forms during the range steps.
  uint32_t* array = durations.durations;
  durations.durations = nullptr;
  EXPECT_EQ(0xD0000033u,
            static_cast<uint32_t>(mpd::validateManifestObjectGraph(outcome.root.get())));
  durations.durations = array;

  // One range takes 34 bytes: 16 hex digits, a hyphen, 16 more digits and a semicolon.
  list.encoded = static_cast<char*>(std::malloc(34));
  std::memcpy(list.encoded, encodeRanges({{0, 9}}).data(), 34);
  EXPECT_EQ(0xD0000034u,
            static_cast<uint32_t>(mpd::validateManifestObjectGraph(outcome.root.get())));
  std::free(list.encoded);
  list.encoded = nullptr;
  MpdMediaRange* ranges = list.ranges;
  list.ranges = nullptr;
  EXPECT_EQ(0xD0000035u,
            static_cast<uint32_t>(mpd::validateManifestObjectGraph(outcome.root.get())));
  list.ranges = ranges;

  // With both arrays back the same graph passes, so the four statuses came from the edits and not
  // from the manifest. The durations' `encodedLength` is still 9, which shows that a null
  // `encoded` is enough to count as absent.
  EXPECT_EQ(STATUS_SUCCESS, mpd::validateManifestObjectGraph(outcome.root.get()));
  EXPECT_EQ(STATUS_NULL_ARG, mpd::validateManifestObjectGraph(nullptr));
  EXPECT_EQ("", capture.finish());
}

}  // namespace
}  // namespace plenkor
