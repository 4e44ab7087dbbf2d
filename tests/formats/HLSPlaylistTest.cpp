// The playlist reader line by line, and the manifest it becomes: times in ms,
// byte ranges as inclusive locators, the variants of a master playlist.
#include "core/UriResolution.h"
#include "formats/HLSManifest.h"
#include "formats/HLSManifestFetcher.h"
#include "formats/M3U8Parser.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// The fields of one entry that a case names.
struct ExpectedEntry {
  std::string uri;
  // Text after the comma of #EXTINF with the blanks at both ends removed and those inside kept.
  // Without a comma the duration text doubles as the title, so "#EXTINF:10" gives "10".
  std::string title;
  // Seconds, as the playlist writes them; the manifest is what turns them into milliseconds.
  double duration = 0.0;
  // Sum of the durations before this entry, in seconds: two segments of 10.5 start at 0.0 and
  // 10.5.
  double startTime = 0.0;
  // Length and offset as the tag gives them, not yet the inclusive end the manifest works with. A
  // length of 0 stands for no range.
  uint32_t rangeLength = 0;
  uint32_t rangeOffset = 0;
  // Stays 0 for a media segment; a variant must carry a positive value or the playlist is
  // rejected.
  int32_t bandwidth = 0;
};

// One row of ParserTable. The constructor takes its arguments by position and defaults the last
// two, so a row for a media playlist that logs nothing can stop after its entries.
struct PlaylistCase {
  PlaylistCase(const char* caseName, std::string text, bool hasFailed, bool isIncomplete,
               std::vector<ExpectedEntry> expected,
               int32_t playlistType = MediaPlaylist::kMediaPlaylist, std::string loggedText = "")
      : name(caseName),
        body(std::move(text)),
        failed(hasFailed),
        incomplete(isIncomplete),
        entries(std::move(expected)),
        type(playlistType),
        logged(std::move(loggedText)) {}

  const char* name;
  std::string body;
  // Compared with hasFailed(). It is independent of incomplete: the table has rows for all four
  // combinations.
  bool failed;
  // True when reading stopped with an entry still waiting for its URI, or when the last line had
  // no line feed. "#EXTM3U\n#EXT-X-ENDLIST" is therefore incomplete without having failed.
  bool incomplete;
  // What the playlist holds after parsing. Entries accepted before a rejected line stay in it, so
  // a failed case can still expect some.
  std::vector<ExpectedEntry> entries;
  int32_t type;
  // A text the log must hold; empty when the case logs no error.
  std::string logged;
};

// The segment addresses are absolute because ParserTable builds its parser without a playlist
// address, and such a parser rejects relative ones.
const char kSegA[] = "https://cdn.example.invalid/a.ts";
const char kSegB[] = "https://cdn.example.invalid/b.ts";
const char kSegC[] = "https://cdn.example.invalid/c.ts";

// Ends the last line with a line feed as well. This matters: a body whose last line lacks one is
// reported as incomplete, so joining with separators alone would change the result of nearly every
// case.
std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const std::string& line : each) text += line + "\n";
  return text;
}

class HLSPlaylistTest : public ::testing::Test {
 protected:
  // The lowest threshold lets the parser's messages reach the log whatever level was set before;
  // the cases that look for a logged text depend on it.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // Built with the fixture, before SetUp changes the level, and destroyed after the test body, so
  // its lifetime encloses the change.
  LogLevelGuard mLevel;
};

// AES-128 keys: the key's address resolved against the playlist's, the IV as
// written or each segment's media sequence number, METHOD=NONE ending the
// encryption; keys the engine cannot use reject the playlist.
TEST_F(HLSPlaylistTest, Aes128KeysGoWithTheSegmentsAfterThem) {
  // The playlist lies two folders deep so that "../k" has a folder to climb out of: /hls/v1/ plus
  // "../k" gives /hls/k.
  M3U8Parser parser("https://cdn.example.invalid/hls/v1/index.m3u8");
  // The first key address holds a comma inside its quotes, which must not end the attribute. The
  // second key replaces the first from c.ts on, and METHOD=NONE leaves d.ts clear.
  parser.parse(
      lines({"#EXTM3U", "#EXT-X-MEDIA-SEQUENCE:7", "#EXT-X-KEY:METHOD=AES-128,URI=\"../k?id=1,2\"",
             "#EXTINF:1,", "a.ts", "#EXTINF:1,", "b.ts",
             "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.invalid/"
             "k2\",IV=0x000102030405060708090A0B0C0D0E0F",
             "#EXTINF:1,", "c.ts", "#EXT-X-KEY:METHOD=NONE", "#EXTINF:1,", "d.ts"}));
  ASSERT_FALSE(parser.hasFailed());
  const PlaylistEntries& entries = parser.getPlaylist().entries;
  ASSERT_EQ(entries.size(), 4u);
  // Builds the IV byte by byte because it contains zeros: a string made from a character literal
  // would end at the first of them.
  const auto iv = [](std::initializer_list<int> bytes) {
    std::string text;
    for (int byte : bytes) text.push_back(static_cast<char>(byte));
    return text;
  };
  // With no IV attribute a segment uses its media sequence number as a 16-byte big-endian value.
  // The list starts at 7, so a.ts ends in 7 and b.ts in 8; c.ts takes the written bytes and d.ts
  // has neither key nor IV.
  const struct {
    const char* uri;
    const char* keyUri;
    std::string iv;
  } wanted[] = {
      {"https://cdn.example.invalid/hls/v1/a.ts", "https://cdn.example.invalid/hls/k?id=1,2",
       iv({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})},
      {"https://cdn.example.invalid/hls/v1/b.ts", "https://cdn.example.invalid/hls/k?id=1,2",
       iv({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8})},
      {"https://cdn.example.invalid/hls/v1/c.ts", "https://keys.example.invalid/k2",
       iv({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      {"https://cdn.example.invalid/hls/v1/d.ts", "", ""},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].uri.toString(), wanted[i].uri);
    // A clear segment has an empty key address; it is compared as an empty text without asking
    // that address for its string.
    EXPECT_EQ(entries[i].keyUri.isEmpty() ? std::string() : entries[i].keyUri.toString(),
              wanted[i].keyUri);
    EXPECT_EQ(entries[i].keyIv, wanted[i].iv);
  }
  // Checks that key and IV survive the step from playlist entry to fragment locator, here for
  // segment 2 (c.ts) of representation 0.
  const HLSManifest manifest(URI("hlsurl://cdn.example.invalid/hls/master.m3u8"),
                             parser.getPlaylist(), {});
  EXPECT_EQ(manifest.getFragment(2, 0).keyUri.toString(), "https://keys.example.invalid/k2");
  EXPECT_EQ(manifest.getFragment(2, 0).keyIv, wanted[2].iv);

  // Keys that end the parse, each with part of the message it must log. The IV row counts the
  // characters of the whole value, prefix included: "0x1" is 3.
  const struct {
    const char* name;
    const char* line;
    const char* logged;
  } refused[] = {
      {"another key format", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.example.drm\"",
       "#EXT-X-KEY with KEYFORMAT=com.example.drm is not supported"},
      {"an IV that is not 16 bytes", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x1",
       "the IV is not 0x and 32 hexadecimal digits (3 characters)"},
      {"no key address", "#EXT-X-KEY:METHOD=AES-128", "#EXT-X-KEY with METHOD=AES-128 has no URI"},
      {"sample encryption", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"",
       "#EXT-X-KEY with METHOD=SAMPLE-AES is not supported"},
  };
  for (const auto& each : refused) {
    SCOPED_TRACE(each.name);
    // A fresh capture for each row, so that a message logged by an earlier row cannot satisfy this
    // one.
    LogCapture log;
    M3U8Parser refusing("https://cdn.example.invalid/hls/index.m3u8");
    refusing.parse(lines({each.line, "#EXTINF:1,", "a.ts"}));
    EXPECT_TRUE(refusing.hasFailed());
    EXPECT_FALSE(log.containing(each.logged).empty());
  }
}

// #EXT-X-MAP: the initialisation section resolved against the playlist, with
// or without its byte range, and the manifest's inclusive locator for it;
// what the engine cannot use with it rejects the playlist.
TEST_F(HLSPlaylistTest, InitialisationSectionsGoWithTheManifest) {
  const std::string base = "https://cdn.example.invalid/hls/v1/index.m3u8";
  // Ranges end on their last byte: "765@0" becomes 0 to 0 + 765 - 1 = 764, and "10" without an
  // offset becomes 0 to 9. Attribute order does not matter, as the row with BYTERANGE before URI
  // shows.
  const struct {
    const char* name;
    std::string body;
    const char* uri;
    uint64_t rangeStart;
    uint64_t rangeEnd;  // 0: the whole resource
  } accepted[] = {
      {"whole file", lines({"#EXT-X-MAP:URI=\"init.mp4\"", "#EXTINF:1,", "index0.m4s"}),
       "https://cdn.example.invalid/hls/v1/init.mp4", 0, 0},
      {"byte range, then segments in the same file",
       lines({"#EXT-X-MAP:URI=\"../all.m4s\",BYTERANGE=\"765@0\"", "#EXTINF:1,",
              "#EXT-X-BYTERANGE:100@765", "../all.m4s"}),
       "https://cdn.example.invalid/hls/all.m4s", 0, 764},
      {"byte range without offset starts at 0",
       lines({"#EXT-X-MAP:BYTERANGE=\"10\",URI=\"init.mp4\"", "#EXTINF:1,", "index0.m4s"}),
       "https://cdn.example.invalid/hls/v1/init.mp4", 0, 9},
      {"the same section named again",
       lines({"#EXT-X-MAP:URI=\"init.mp4\"", "#EXTINF:1,", "index0.m4s",
              "#EXT-X-MAP:URI=\"init.mp4\"", "#EXTINF:1,", "index1.m4s"}),
       "https://cdn.example.invalid/hls/v1/init.mp4", 0, 0},
  };
  for (const auto& each : accepted) {
    SCOPED_TRACE(each.name);
    M3U8Parser parser(base);
    parser.parse(each.body);
    ASSERT_FALSE(parser.hasFailed());
    // Checked in the playlist first and in the manifest below, so a failure tells whether the
    // parser or the conversion lost the section. The assertion also guards the dereferences that
    // follow.
    ASSERT_TRUE(parser.getPlaylist().initSection.has_value());
    const HLSManifest manifest(URI("hlsurl://cdn.example.invalid/hls/master.m3u8"),
                               parser.getPlaylist(), {});
    ASSERT_TRUE(manifest.getInitSection().has_value());
    EXPECT_EQ(manifest.getInitSection()->uri.toString(), each.uri);
    EXPECT_EQ(manifest.getInitSection()->rangeStart, each.rangeStart);
    EXPECT_EQ(manifest.getInitSection()->rangeEnd, each.rangeEnd);
    // The section must name the same representation as the segments it initialises.
    EXPECT_EQ(manifest.getInitSection()->representationIndex,
              manifest.getFragment(0, 0).representationIndex);
  }
  // The key in force where the section is named encrypts it too (with the
  // key's own IV); a key named after the section leaves it clear.
  const struct {
    const char* name;
    std::string body;
    const char* sectionKey;  // "" for a clear section
  } keyed[] = {
      {"AES-128 before the section",
       lines({"#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x000102030405060708090A0B0C0D0E0F",
              "#EXT-X-MAP:URI=\"init.mp4\"", "#EXTINF:1,", "a.m4s"}),
       "https://cdn.example.invalid/hls/v1/k"},
      {"AES-128 after the section",
       lines({"#EXT-X-MAP:URI=\"init.mp4\"", "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"", "#EXTINF:1,",
              "a.m4s"}),
       ""},
  };
  for (const auto& each : keyed) {
    SCOPED_TRACE(each.name);
    M3U8Parser parser(base);
    parser.parse(each.body);
    ASSERT_FALSE(parser.hasFailed());
    const HLSManifest manifest(URI("hlsurl://cdn.example.invalid/hls/master.m3u8"),
                               parser.getPlaylist(), {});
    ASSERT_TRUE(manifest.getInitSection().has_value());
    const URI& sectionKey = manifest.getInitSection()->keyUri;
    EXPECT_EQ(sectionKey.isEmpty() ? std::string() : sectionKey.toString(), each.sectionKey);
    // A clear section has no IV at all, an encrypted one exactly 16 bytes; no other length is
    // acceptable.
    EXPECT_EQ(manifest.getInitSection()->keyIv.size(), *each.sectionKey == '\0' ? 0u : 16u);
    // The segment is encrypted in both rows, wherever the key stands relative to the section; the
    // order of the two tags decides about the section alone.
    EXPECT_EQ(manifest.getFragment(0, 0).keyUri.toString(), "https://cdn.example.invalid/hls/v1/k");
    // Holds for the second row too, although its key names no IV: the segment's sequence number
    // then fills the 16 bytes.
    EXPECT_EQ(manifest.getFragment(0, 0).keyIv.size(), 16u);
  }

  // Without #EXT-X-MAP the manifest must report no section rather than an empty one, since callers
  // tell the two apart with has_value().
  M3U8Parser transportStream(base);
  transportStream.parse(lines({"#EXTINF:1,", "index0.ts"}));
  EXPECT_FALSE(HLSManifest(URI("hlsurl://cdn.example.invalid/hls/master.m3u8"),
                           transportStream.getPlaylist(), {})
                   .getInitSection()
                   .has_value());

  // Offset plus length may not exceed 4294967295: 1 + 4294967295 is one too many. The last row
  // fails because a section has no sequence number to derive an IV from, as a segment does, so the
  // key in force must have one written out.
  const struct {
    const char* name;
    std::string body;
    const char* logged;
  } refused[] = {
      {"no URI", lines({"#EXT-X-MAP:BYTERANGE=\"10@0\"", "#EXTINF:1,", "a.m4s"}),
       "#EXT-X-MAP has no URI"},
      {"a range past 32 bits",
       lines({"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"4294967295@1\"", "#EXTINF:1,", "a.m4s"}),
       "reaches past 32-bit positions"},
      {"AES-128 before the section without an IV",
       lines({"#EXT-X-KEY:METHOD=AES-128,URI=\"k\"", "#EXT-X-MAP:URI=\"i.mp4\"", "#EXTINF:1,",
              "a.m4s"}),
       "#EXT-X-MAP encrypted with METHOD=AES-128 needs the IV of its #EXT-X-KEY"},
  };
  for (const auto& each : refused) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    M3U8Parser parser(base);
    parser.parse(each.body);
    EXPECT_TRUE(parser.hasFailed());
    EXPECT_FALSE(log.containing(each.logged).empty());
  }
}

// Runs each body through its own parser, built without a playlist address, and compares flags,
// type, entries and log. Since there is nothing to resolve against, a relative address is an error
// here, unlike in the tests that give the parser a base.
TEST_F(HLSPlaylistTest, ParserTable) {
  // Strings rather than the character arrays, so that rows can join them to literals with +.
  const std::string a = kSegA, b = kSegB, c = kSegC;
  // Columns are name, body, failed, incomplete, entries, then optionally type and logged text.
  // Byte-range rows sit on both sides of the limit: 1@4294967294 sums to 4294967295 and passes,
  // while 295@4294967000 followed by a bare 300 would go on from 4294967295 and is rejected. A
  // bare length needs an earlier range to follow; the first one in a list without an offset is an
  // error.
  const PlaylistCase cases[] = {
      {"empty body", "", false, false, {}},
      {"header only", "#EXTM3U\n", false, false, {}},
      {"last line without line feed", "#EXTM3U\n#EXT-X-ENDLIST", false, true, {}},
      {"entry still waiting for its URI", "#EXTINF:2,\n", false, true, {}},
      {"two segments with titles",
       lines({"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:11", "#EXTINF:10.5,Title", a,
              "#EXTINF:10.5,Title", b, "#EXT-X-ENDLIST"}),
       false,
       false,
       {{a, "Title", 10.5, 0.0}, {b, "Title", 10.5, 10.5}}},
      {"duration without comma is also the title",
       lines({"#EXTINF:10", a}),
       false,
       false,
       {{a, "10", 10.0, 0.0}}},
      {"title trimmed at both ends",
       lines({"#EXTINF:3,  Spaced  Out \t", a}),
       false,
       false,
       {{a, "Spaced  Out", 3.0, 0.0}}},
      {"other tags and comments are passed over",
       lines({"#EXT-X-MEDIA-SEQUENCE:0", "#EXT-X-KEY:METHOD=NONE", "# a comment",
              "#extinf:lower case", "#EXTINF:1,", a}),
       false,
       false,
       {{a, "", 1.0, 0.0}}},
      {"a line of blanks is a URI line, and no absolute one",
       lines({"#EXTINF:1,", "   "}),
       true,
       true,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseLine: the uri is not absolute: "},
      {"relative segment URI",
       lines({"#EXTINF:1,", a, "#EXTINF:1,", "index0.ts"}),
       true,
       true,
       {{a, "", 1.0, 0.0}},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseLine: the uri is not absolute: index0.ts"},
      {"segment URI with a path only",
       lines({"#EXTINF:1,", "/hls/index0.ts"}),
       true,
       true,
       {},
       MediaPlaylist::kMediaPlaylist,
       "the uri is not absolute: /hls/index0.ts"},
      {"relative variant URI",
       lines({"#EXT-X-STREAM-INF:BANDWIDTH=64000", "low/index.m3u8"}),
       true,
       true,
       {},
       MediaPlaylist::kMasterPlaylist,
       "M3U8Parser::parseLine: the uri is not absolute: low/index.m3u8"},
      {"sample-encrypted segments",
       lines({"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"https://keys.example.invalid/k\"", "#EXTINF:1,",
              a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseKeyTag: #EXT-X-KEY with METHOD=SAMPLE-AES is not supported"},
      {"encryption after clear segments",
       lines({"#EXTINF:1,", a, "#EXT-X-KEY:METHOD=SAMPLE-AES,IV=0x1", "#EXTINF:1,", b}),
       true,
       false,
       {{a, "", 1.0, 0.0}},
       MediaPlaylist::kMediaPlaylist,
       "#EXT-X-KEY with METHOD=SAMPLE-AES"},
      {"key without a method",
       lines({"#EXT-X-KEY:URI=\"https://keys.example.invalid/k\"", "#EXTINF:1,", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "#EXT-X-KEY with METHOD= is not supported"},
      {"clear key among other attributes",
       lines({"#EXT-X-KEY:KEYFORMAT=\"identity\", METHOD=NONE", "#EXTINF:1,", a}),
       false,
       false,
       {{a, "", 1.0, 0.0}}},
      {"fragmented MP4 segments",
       lines({"#EXT-X-VERSION:7", "#EXT-X-MAP:URI=\"https://cdn.example.invalid/init.mp4\"",
              "#EXTINF:1,", a}),
       false,
       false,
       {{a, "", 1.0, 0.0}}},
      {"negative duration",
       lines({"#EXTINF:-5,", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseINFTag: negative duration in #EXTINF:-5,"},
      {"CR LF line ends",
       "#EXTM3U\r\n#EXTINF:2,T\r\n" + a + "\r\n",
       false,
       false,
       {{a, "T", 2.0, 0.0}}},
      {"EXTINF twice before a URI",
       lines({"#EXTINF:1,", "#EXTINF:2,", a}),
       true,
       true,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseINFTag: uri required"},
      {"URI before any tag",
       lines({a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseLine: no EXT-X-STREAM-INF or EXTINF tag related to uri: " + a},
      {"lines after a rejected one are not read",
       lines({"#EXTINF:1,", a, b, "#EXTINF:1,", c}),
       true,
       false,
       {{a, "", 1.0, 0.0}},
       MediaPlaylist::kMediaPlaylist,
       "related to uri: " + b},
      {"byte range follows the previous one",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:1000@0", a, "#EXT-X-BYTERANGE:500", "#EXTINF:1,", a}),
       false,
       false,
       {{a, "", 1.0, 0.0, 1000, 0}, {a, "", 1.0, 1.0, 500, 1000}}},
      {"a segment without its own byte range repeats the last one",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:100@50", a, "#EXTINF:1,", b}),
       false,
       false,
       {{a, "", 1.0, 0.0, 100, 50}, {b, "", 1.0, 1.0, 100, 50}}},
      {"first byte range without offset",
       lines({"#EXT-X-BYTERANGE:500", "#EXTINF:1,", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseByteRangeTag: no previous segment exists"},
      {"byte range ending on the last 32-bit position",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:1@4294967294", a}),
       false,
       false,
       {{a, "", 1.0, 0.0, 1, 4294967294u}}},
      {"byte range passing 32 bits",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:4294967295@1", a}),
       true,
       true,
       {},
       MediaPlaylist::kMediaPlaylist,
       "reaches past 32-bit positions"},
      {"following byte range passing 32 bits",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:295@4294967000", a, "#EXTINF:1,",
              "#EXT-X-BYTERANGE:300", b}),
       true,
       true,
       {{a, "", 1.0, 0.0, 295, 4294967000u}},
       MediaPlaylist::kMediaPlaylist,
       "reaches past 32-bit positions"},
      {"byte range with a sign", lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:-1@0", a}), true, true, {}},
      {"byte range offset not a number",
       lines({"#EXTINF:1,", "#EXT-X-BYTERANGE:10@x", a}),
       true,
       true,
       {}},
      {"master playlist",
       lines({"#EXTM3U", "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=mp4a.40.2", a,
              "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\",BANDWIDTH=64000", b}),
       false,
       false,
       {{a, "", 0.0, 0.0, 0, 0, 128000}, {b, "", 0.0, 0.0, 0, 0, 64000}},
       MediaPlaylist::kMasterPlaylist},
      {"bandwidth 0",
       lines({"#EXT-X-STREAM-INF:BANDWIDTH=0", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: malformed m3u8"},
      {"negative bandwidth",
       lines({"#EXT-X-STREAM-INF:BANDWIDTH=-64000", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: malformed m3u8"},
      {"only an average bandwidth",
       lines({"#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=64000", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: malformed m3u8"},
      {"bandwidth behind a blank",
       lines({"#EXT-X-STREAM-INF:CODECS=x, BANDWIDTH=64000", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: malformed m3u8"},
      {"no bandwidth at all",
       lines({"#EXT-X-STREAM-INF:CODECS=mp4a.40.2", a}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: BANDWIDTH is a required attribute for #EXT-X-STREAM-INF"},
      {"variant while a segment waits for its URI",
       lines({"#EXTINF:1,", "#EXT-X-STREAM-INF:BANDWIDTH=1", a}),
       true,
       true,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseStreamINFTag: URI is required"},
      {"version not an integer",
       lines({"#EXT-X-VERSION:3 "}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-VERSION"},
      {"target duration not a number",
       lines({"#EXT-X-TARGETDURATION:two"}),
       true,
       false,
       {},
       MediaPlaylist::kMediaPlaylist,
       "M3U8Parser::parseLine: Bad lexical cast parsing #EXT-X-TARGETDURATION"},
      {"duration not a number", lines({"#EXTINF:ten,", a}), true, false, {}},
      {"duration with a blank", lines({"#EXTINF: 10,", a}), true, false, {}},
      {"duration that names no time", lines({"#EXTINF:nan,", a}), true, false, {}},
      {"infinite duration", lines({"#EXTINF:inf,", a}), true, false, {}},
  };
  for (const PlaylistCase& each : cases) {
    SCOPED_TRACE(each.name);
    LogCapture log;
    M3U8Parser parser;
    parser.parse(each.body);
    EXPECT_EQ(parser.hasFailed(), each.failed);
    // A line rejected after "#EXTINF:1," leaves that entry open, so the playlist is incomplete
    // too. A rejected #EXTINF, such as one with a negative duration, opens no entry and leaves
    // this false.
    EXPECT_EQ(parser.isIncomplete(), each.incomplete);
    const MediaPlaylist& playlist = parser.getPlaylist();
    // The type changes when a variant tag is accepted, not when its address is. A good tag with a
    // relative address therefore already reports a master playlist, while a tag with bandwidth 0
    // leaves the media type.
    EXPECT_EQ(playlist.type, each.type);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(playlist.entries.size(), each.entries.size());
    for (size_t i = 0; i < each.entries.size(); ++i) {
      SCOPED_TRACE(i);
      const PlaylistEntry& got = playlist.entries[i];
      const ExpectedEntry& want = each.entries[i];
      // The expected text goes through URI as well, so both sides are written the same way before
      // they are compared.
      EXPECT_EQ(got.uri.toString(), URI(want.uri).toString());
      EXPECT_EQ(got.title, want.title);
      EXPECT_DOUBLE_EQ(got.duration, want.duration);
      EXPECT_DOUBLE_EQ(got.startTime, want.startTime);
      // A segment without a range of its own repeats the last one: after 100@50 for a, b also
      // reads 100 bytes at 50.
      EXPECT_EQ(got.byteRangeLength, want.rangeLength);
      // A range without an offset begins where the previous one ended: 1000@0 and then 500 gives
      // offset 0 + 1000 = 1000.
      EXPECT_EQ(got.byteRangeOffset, want.rangeOffset);
      // Read from the attribute named exactly BANDWIDTH, at the start of the list or after a
      // comma; AVERAGE-BANDWIDTH does not stand in for it.
      EXPECT_EQ(got.bandwidth, want.bandwidth);
    }
    // Filters by the class prefix that the parser's messages carry, so records from other classes
    // at trace level do not count.
    const auto errors = log.containing("M3U8Parser::");
    // An empty text does not mean success. Some rejected rows, such as "#EXTINF:ten," or a byte
    // range with a sign, expect the failure flag and no message from the parser; an unexpected
    // message is shown in full.
    if (each.logged.empty()) {
      for (const CapturedRecord& record : errors) ADD_FAILURE() << "logged: " << record.message;
    } else {
      // Exactly one record, because parsing stops at the first rejected line and nothing after it
      // can log again.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, PlayerLogLevel::Error);
      // Searches for a part of the message, since many rows give just the end or the middle of it.
      EXPECT_NE(errors[0].message.find(each.logged), std::string::npos) << errors[0].message;
      // The message ends with the rejected line where it names one.
      if (each.logged.find("related to uri: ") != std::string::npos) {
        EXPECT_EQ(errors[0].message.substr(errors[0].message.size() - each.logged.size()),
                  each.logged);
      }
    }
  }
}

// A section named after another one starts the audio afresh at the segment
// after it (another encode): that segment and those after it name it, and it
// starts where its first segment does; the same section named again changes
// nothing.
TEST_F(HLSPlaylistTest, AnotherSectionStartsTheAudioAfreshAtTheSegmentAfterIt) {
  // The playlist's address is needed here, as the section and segment names are all relative.
  M3U8Parser parser("https://cdn.example.invalid/hls/index.m3u8");
  // j.mp4 is named before b and again before d. The first segment lasts 1.5 s, so the new
  // section's start differs from any whole number of seconds.
  parser.parse(lines({"#EXT-X-MAP:URI=\"i.mp4\"", "#EXTINF:1.5,", "a.m4s",
                      "#EXT-X-MAP:URI=\"j.mp4\"", "#EXTINF:1,", "b.m4s", "#EXTINF:1,", "c.m4s",
                      "#EXT-X-MAP:URI=\"j.mp4\"", "#EXTINF:1,", "d.m4s"}));
  ASSERT_FALSE(parser.hasFailed());
  const HLSManifest manifest(URI("hlsurl://cdn.example.invalid/hls/index.m3u8"),
                             parser.getPlaylist(), {});
  // getInitSection() gives the section the playlist begins with; sections that replace it further
  // on are kept in getLaterInitSections().
  ASSERT_TRUE(manifest.getInitSection().has_value());
  EXPECT_EQ(manifest.getInitSection()->uri.toString(), "https://cdn.example.invalid/hls/i.mp4");
  // One later section, not two: naming j.mp4 again before d.m4s adds no entry.
  ASSERT_EQ(manifest.getLaterInitSections().size(), 1u);
  const FragmentLocator& later = manifest.getLaterInitSections().front();
  EXPECT_EQ(later.uri.toString(), "https://cdn.example.invalid/hls/j.mp4");
  // Sections are numbered in order of appearance, with the first as 0. Fragments carry the same
  // number, which is how a fragment is matched to the section it needs.
  EXPECT_EQ(later.initialization, 1u);
  // The start of b.m4s, the first segment that uses the section: 1.5 s of a.m4s before it gives
  // 1500 ms.
  EXPECT_EQ(later.startTimeMs, 1500);
  EXPECT_EQ(later.representationIndex, 0);
  const FragmentList& fragments = manifest.getFragments(0);
  ASSERT_EQ(fragments.size(), 4u);
  // Expected section number of a, b, c and d.
  const uint32_t initializations[] = {0, 1, 1, 1};
  // Set for b alone. c continues the same section, and d follows a tag that names the section
  // already in force.
  const bool afresh[] = {false, true, false, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fragments[i].initialization, initializations[i]) << i;
    EXPECT_EQ(fragments[i].startsAfresh, afresh[i]) << i;
  }
}

// Covers the values that belong to the playlist as a whole, and what an entry takes over from the
// one before it when its own tag does not set them.
TEST_F(HLSPlaylistTest, PlaylistValuesAndInheritedFields) {
  M3U8Parser parser;
  // The version is given twice, so the check for 4 below shows that the last tag wins.
  parser.parse(lines({"#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2.5", "#EXTINF:4,Four", kSegA,
                      "#EXT-X-STREAM-INF:BANDWIDTH=96000", kSegB, "#EXT-X-VERSION:4"}));
  ASSERT_FALSE(parser.hasFailed());
  const MediaPlaylist& playlist = parser.getPlaylist();
  // Comparing with an optional demands that a value is present as well as equal.
  EXPECT_EQ(playlist.version, std::optional<int32_t>(4));
  EXPECT_EQ(playlist.targetDuration, std::optional<double>(2.5));
  // The variant inherits 4 seconds from the segment before it and they count in the total: 4 + 4 =
  // 8.
  EXPECT_DOUBLE_EQ(playlist.totalDuration, 8.0);
  // The variant keeps what the segment before it set: its duration and title.
  ASSERT_EQ(playlist.entries.size(), 2u);
  EXPECT_EQ(playlist.entries[1].bandwidth, 96000);
  EXPECT_DOUBLE_EQ(playlist.entries[1].duration, 4.0);
  EXPECT_EQ(playlist.entries[1].title, "Four");
  // One variant is enough to make the whole playlist a master playlist, even after a media
  // segment.
  EXPECT_EQ(playlist.type, MediaPlaylist::kMasterPlaylist);

  // Tags that never appear leave their values unset, which differs from a version or target
  // duration of 0.
  M3U8Parser none;
  none.parse("#EXTM3U\n");
  EXPECT_FALSE(none.getPlaylist().version);
  EXPECT_FALSE(none.getPlaylist().targetDuration);
}

TEST_F(HLSPlaylistTest, ManifestLocatorsTimesAndRanges) {
  M3U8Parser parser;
  // Three kinds of range: one with an offset, one that continues from it, and one of length 0. The
  // last duration has a fraction of a millisecond to show how times are cut.
  parser.parse(lines({"#EXTINF:10.5,", "#EXT-X-BYTERANGE:1000@0", kSegA, "#EXTINF:10.5,",
                      "#EXT-X-BYTERANGE:500", kSegA, "#EXT-X-DISCONTINUITY", "#EXTINF:9.9999,",
                      "#EXT-X-BYTERANGE:0@7", kSegC}));
  ASSERT_FALSE(parser.hasFailed());
  const URI track("hlsurl://cdn.example.invalid/list.m3u8?t=1");
  // The empty list of bandwidths is why the manifest below has no variants.
  HLSManifest manifest(track, parser.getPlaylist(), {});
  EXPECT_EQ(manifest.getUri(), track);
  EXPECT_EQ(manifest.getFragmentCount(), 3);
  // 30.9999 s, truncated.
  EXPECT_EQ(manifest.getDurationMs(), 30999);
  EXPECT_TRUE(manifest.getBandwidths().empty());
  EXPECT_TRUE(manifest.getVariants().empty());
  EXPECT_FALSE(manifest.getProgramLoudness());
  EXPECT_FALSE(manifest.getAnchorLoudness());

  // Times are in milliseconds and range ends are inclusive, as the locators hold them.
  struct Want {
    const char* uri;
    int64_t start;
    int64_t end;
    uint64_t rangeStart;
    uint64_t rangeEnd;
    bool startsAfresh;  // the discontinuity marks the one segment after it
  };
  // The second segment's range starts at 0 + 1000 and ends at 1000 + 500 - 1 = 1499. Times are cut
  // from the running sum: 10.5 + 10.5 + 9.9999 = 30.9999 s gives 30999, and each end equals the
  // next start.
  const Want wanted[] = {
      {kSegA, 0, 10500, 0, 999, false},
      {kSegA, 10500, 21000, 1000, 1499, false},
      // A length of 0 is no range at all, whatever the offset.
      {kSegC, 21000, 30999, 7, 0, true},
  };
  const FragmentList& locators = manifest.getFragments(0);
  ASSERT_EQ(locators.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(locators[i].uri.toString(), wanted[i].uri);
    EXPECT_EQ(locators[i].startTimeMs, wanted[i].start);
    EXPECT_EQ(locators[i].endTimeMs, wanted[i].end);
    EXPECT_EQ(locators[i].rangeStart, wanted[i].rangeStart);
    EXPECT_EQ(locators[i].rangeEnd, wanted[i].rangeEnd);
    EXPECT_EQ(locators[i].startsAfresh, wanted[i].startsAfresh);
    EXPECT_EQ(locators[i].index, i);
    EXPECT_EQ(locators[i].representationIndex, 0);
    EXPECT_EQ(locators[i].quality, 0);
    // Locators carry the address the manifest was built with, query included, not that of the
    // segment.
    EXPECT_EQ(locators[i].trackUri, track);
    EXPECT_EQ(locators[i].firstPacketPts, 0);
    EXPECT_TRUE(locators[i].defaultKeyId.empty());
  }
  FragmentLocator found;
  // 15000 ms lies between 10500 and 21000, which is the second segment. The locator is handed back
  // through the last argument and the result tells whether one was found.
  ASSERT_TRUE(manifest.getFragmentAt(15000, 0, found));
  EXPECT_EQ(found.index, 1u);
}

// A long playlist becomes its manifest without a copy of its addresses: the
// first, a middle and the last segment read back their own address, key,
// IV and times, with keys that change deep in the list (an IV of the
// segment's number, then one written out), and a position deep in the track
// finds its segment.
TEST_F(HLSPlaylistTest, ALongPlaylistKeepsEverySegmentsOwnValues) {
  constexpr size_t kSegments = 100000;
  // Past the middle, so that the sample at kSegments / 2 + 1 still has the first key.
  constexpr size_t kKeyChange = 60000;
  // Lower-case digits, where the key test above uses upper-case ones; both must be accepted.
  const std::string writtenIv = "0x00112233445566778899aabbccddeeff";
  std::string text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/one\"\n";
  for (size_t i = 0; i < kSegments; ++i) {
    // The tags are written just before segment 60000, so that segment is the first with the new
    // key and the one that starts afresh.
    if (i == kKeyChange) {
      text +=
          "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.invalid/"
          "two\",IV=" +
          writtenIv + "\n";
    }
    // The folder alternates, so neighbouring segments do not share the part of the address before
    // the file name.
    text += "#EXTINF:2.5,\n" + std::string(i % 2 == 0 ? "even/" : "odd/") + "s-" +
            std::to_string(i) + ".ts\n";
  }
  text += "#EXT-X-ENDLIST\n";
  M3U8Parser parser("https://cdn.example.invalid/hls/list.m3u8");
  parser.parse(text);
  ASSERT_FALSE(parser.hasFailed());
  ASSERT_FALSE(parser.isIncomplete());
  const URI track("hlsurl://cdn.example.invalid/hls/list.m3u8");
  // Takes the playlist out of the parser instead of reading it in place. The parser's flags are
  // checked before this, and nothing is asked of it afterwards.
  HLSManifest manifest(track, parser.takePlaylist(), {});
  ASSERT_EQ(manifest.getFragmentCount(), static_cast<int32_t>(kSegments));
  // 100000 segments of 2.5 s are 250000000 ms; 2.5 has an exact binary form, so the long sum
  // gathers no rounding error.
  EXPECT_EQ(manifest.getDurationMs(), static_cast<int64_t>(kSegments) * 2500);

  // Works out the expected IV independently of the parser: the written one from the key change on,
  // the sequence number before it.
  const auto iv = [&](size_t i) {
    if (i >= kKeyChange) {
      std::string bytes;
      // Starts at 2 to skip "0x" and reads two digits per byte: the remaining 32 digits give 16
      // bytes.
      for (size_t at = 2; at < writtenIv.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(writtenIv.substr(at, 2), nullptr, 16)));
      return bytes;
    }
    std::string bytes(16, '\0');
    const uint64_t sequence = 7 + i;
    // Writes the number big-endian into the last eight bytes; the first eight stay zero. Segment
    // 59999 has sequence 7 + 59999 = 60006, which is 0xEA66, so byte 14 is 0xEA and byte 15 is
    // 0x66.
    for (size_t b = 0; b < 8; ++b) bytes[15 - b] = static_cast<char>((sequence >> (8 * b)) & 0xff);
    return bytes;
  };
  // The first two segments, both sides of the key change (59999 and 60000), one just past the
  // middle (50001) and the last (99999). This takes in both folders, both keys and both ends of
  // the list.
  for (const size_t i :
       {size_t{0}, size_t{1}, kKeyChange - 1, kKeyChange, kSegments / 2 + 1, kSegments - 1}) {
    SCOPED_TRACE(i);
    const FragmentLocator fragment = manifest.getFragment(static_cast<int32_t>(i), 0);
    EXPECT_EQ(fragment.uri.toString(), "https://cdn.example.invalid/hls/" +
                                           std::string(i % 2 == 0 ? "even/" : "odd/") + "s-" +
                                           std::to_string(i) + ".ts");
    EXPECT_EQ(fragment.startTimeMs, static_cast<int64_t>(i) * 2500);
    EXPECT_EQ(fragment.endTimeMs, static_cast<int64_t>(i + 1) * 2500);
    EXPECT_EQ(fragment.index, i);
    EXPECT_EQ(fragment.trackUri, track);
    EXPECT_EQ(fragment.keyUri.toString(), i < kKeyChange
                                              ? "https://cdn.example.invalid/hls/keys/one"
                                              : "https://keys.example.invalid/two");
    EXPECT_EQ(fragment.keyIv, iv(i));
    // True for segment 60000 alone among the samples; the mark must not spread to those after it.
    EXPECT_EQ(fragment.startsAfresh, i == kKeyChange);
    FragmentLocator found;
    // 1999 ms into a segment of 2500 ms is inside it and away from both borders. For segment 1 the
    // position is 2500 + 1999 = 4499, before its end at 5000.
    ASSERT_TRUE(manifest.getFragmentAt(static_cast<int64_t>(i) * 2500 + 1999, 0, found));
    EXPECT_EQ(found.index, i);
    EXPECT_EQ(found.uri, fragment.uri);
  }
}

// Segment lines resolve as the generic algorithm resolves them, whether they
// are plain paths in the playlist's folder (the quick way) or not, against
// addresses with dot segments, a query, a folder or no path at all.
TEST_F(HLSPlaylistTest, SegmentLinesResolveAsTheirReferencesDo) {
  // Mixes plain paths with forms that need more care: dot segments, a query, a fragment, an
  // escape, a path from the root and a full address. "...ts" and "a/.../b.ts" look like dot
  // segments but are ordinary names, and "a//b.ts" has an empty segment.
  const std::vector<std::string> references = {"s-1.ts",
                                               "sub/s-2.ts",
                                               "sub.d/x~y_z-1.ts",
                                               "../up.ts",
                                               "./here.ts",
                                               "a/./b.ts",
                                               "a/../b.ts",
                                               "q.ts?x=1",
                                               "/root.ts",
                                               "https://other.invalid/x.ts",
                                               "s%20p.ts",
                                               "f.ts#frag",
                                               "...ts",
                                               "a/.../b.ts",
                                               "a//b.ts"};
  // The loop variable is a std::string made from each literal, as the parser and
  // resolveUriReference are both given it.
  for (const std::string base :
       {"https://cdn.example.invalid/a/b/list.m3u8?token=1",
        "https://cdn.example.invalid/a/../b/./list.m3u8", "https://cdn.example.invalid",
        "https://cdn.example.invalid/dir/", "http://127.0.0.1:8080/x/y/../z/p.m3u8"}) {
    SCOPED_TRACE(base);
    std::string text = "#EXTM3U\n";
    // All references go through one parser, so a result that leaked from one line into the next
    // would show up as well.
    for (const std::string& reference : references) text += "#EXTINF:1,\n" + reference + "\n";
    M3U8Parser parser(base);
    parser.parse(text);
    ASSERT_FALSE(parser.hasFailed());
    const PlaylistEntries& entries = parser.getPlaylist().entries;
    ASSERT_EQ(entries.size(), references.size());
    for (size_t i = 0; i < references.size(); ++i) {
      SCOPED_TRACE(references[i]);
      // The expected value comes from resolveUriReference rather than from fixed text: the test
      // demands that the parser agrees with it for every pair, 15 references against 5 bases.
      EXPECT_EQ(entries[i].uri.toString(),
                URI(resolveUriReference(base, references[i])).toString());
    }
  }
}

// 9.9999 s is 9999.9 ms, which is cut to 9999; rounding would give 10000. The track's duration
// must be cut the same way, so that it equals the end of its last segment.
TEST_F(HLSPlaylistTest, TheFirstSegmentOfNearlyTenSecondsEndsAt9999) {
  M3U8Parser parser;
  parser.parse(lines({"#EXTINF:9.9999,", kSegA}));
  HLSManifest manifest(URI("hlsurl://h/p.m3u8"), parser.getPlaylist(), {});
  EXPECT_EQ(manifest.getFragment(0, 0).endTimeMs, 9999);
  EXPECT_EQ(manifest.getDurationMs(), 9999);
}

TEST_F(HLSPlaylistTest, VariantsComeFromTheBandwidths) {
  M3U8Parser parser;
  parser.parse(lines({"#EXTINF:2,", kSegA}));
  // Deliberately out of order: the manifest must keep the bandwidths as given, so that position i
  // of the variants and of the bandwidths mean the same thing.
  HLSManifest manifest(URI("hlsurl://h/p.m3u8"), parser.getPlaylist(), {160000, 48000, 96000});
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{160000, 48000, 96000}));
  ASSERT_EQ(manifest.getVariants().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TrackManifest::Variant& variant = manifest.getVariants()[i];
    EXPECT_EQ(variant.bandwidth, manifest.getBandwidths()[i]);
    // The playlist says nothing about sample rate or codec, so these are the fixed values the
    // manifest fills in for every variant.
    EXPECT_EQ(variant.sampleRate, 44100u);
    EXPECT_EQ(variant.codecs, "aac");
    EXPECT_EQ(variant.quality, 0);
  }
}

// 1e300 is finite, so the parser accepts it, unlike "inf". As milliseconds it does not fit
// int64_t, and converting such a double directly is undefined in C++; the manifest has to stop at
// the largest value instead.
TEST_F(HLSPlaylistTest, TimesTooLargeForMillisecondsStopAtTheEnd) {
  M3U8Parser parser;
  parser.parse(lines({"#EXTINF:1e300,", kSegA, "#EXTINF:1e300,", kSegB}));
  ASSERT_FALSE(parser.hasFailed());
  HLSManifest manifest(URI("hlsurl://h/p.m3u8"), parser.getPlaylist(), {});
  EXPECT_EQ(manifest.getFragment(0, 0).endTimeMs, std::numeric_limits<int64_t>::max());
  // The second segment starts where the first ends, so it is held at the same limit and does not
  // wrap to a negative time.
  EXPECT_EQ(manifest.getFragment(1, 0).startTimeMs, std::numeric_limits<int64_t>::max());
}

TEST_F(HLSPlaylistTest, CreateFetcherMakesAnUnstartedHlsFetcher) {
  M3U8Parser parser;
  parser.parse(lines({"#EXTINF:2,", kSegA}));
  HLSManifest manifest(URI("hlsurl://h/p.m3u8"), parser.getPlaylist(), {});
  // Both callbacks capture this by reference. It is declared before the fetcher and so outlives
  // it.
  bool called = false;
  auto fetcher = manifest.createFetcher(
      URI("hlsurl://h/p.m3u8"), [&](std::shared_ptr<TrackManifest>) { called = true; },
      [&](const Error&) { called = true; });
  // The cast yields a null pointer for any other type, so this checks the concrete class behind
  // the returned pointer.
  EXPECT_TRUE(std::dynamic_pointer_cast<HLSManifestFetcher>(fetcher));
  // Neither the success nor the error callback may run as part of creating the fetcher.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace plenkor
