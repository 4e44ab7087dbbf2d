/*
 * Checks how the parser walks MP4 boxes held in memory, using small hand-built boxes whose offsets
 * can be counted. A search runs forward from the cursor and leaves it at the start of the box it
 * finds, while reading a header moves it on past that header. A box that is absent is no error and
 * leaves the cursor at the end, whereas a box whose size cannot be followed gives kFileFormat. The
 * cursor carries over from one call to the next, so the order of calls within a test matters.
 */
#include "formats/MP4AtomParser.h"
#include "support/DispatcherFixture.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/Mp4BoxBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace plenkor {
namespace {

using test::box;
using test::boxWithSize;
using test::concat;
using test::fullBox;

// Must match the parser's log text. Damaged data and a prefix that ends too early both produce it;
// only the level differs.
constexpr char kOutOfRange[] =
    " Trying to access unallocated / out of range memory in mp4atomparser ";

// ftyp takes 8 header bytes and 4 of payload, free takes 8, so moov starts at 20 and its own 12
// bytes remain.
TEST(MP4AtomParserTest, FindsABoxAmongSiblingsAndStopsAtItsStart) {
  const std::string data = concat({box("ftyp", "isom"), box("free", ""), box("moov", "abcd")});
  MP4AtomParser parser(data);
  ASSERT_FALSE(parser.findAtom("moov").isError());
  EXPECT_EQ(parser.getCursor(), 20u);
  EXPECT_EQ(parser.getRemainingBytes(), 12);
}

// Eight bytes is a header with no payload, the smallest box that can be stepped over. The cursor
// is reset before the second search because free lies behind it by then.
TEST(MP4AtomParserTest, AnEightByteBoxIsSteppedOverOrFoundAtItsStart) {
  const std::string data = concat({box("free", ""), box("skip", "")});
  MP4AtomParser parser(data);
  ASSERT_FALSE(parser.findAtom("skip").isError());
  EXPECT_EQ(parser.getCursor(), 8u);
  parser.setCursor(0);
  ASSERT_FALSE(parser.findAtom("free").isError());
  EXPECT_EQ(parser.getCursor(), 0u);
}

// Since absence is not an error, a caller has to ask isAtEnd() to learn whether the box was found.
TEST(MP4AtomParserTest, NotFoundIsNoErrorWithTheCursorAtTheEnd) {
  const std::string data = concat({box("ftyp", "isom"), box("free", "")});
  MP4AtomParser parser(data);
  EXPECT_FALSE(parser.findAtom("moov").isError());
  EXPECT_TRUE(parser.isAtEnd());
  // Again from the end: still nothing, still no error.
  EXPECT_FALSE(parser.findAtom("moov").isError());
  EXPECT_EQ(parser.getCursor(), data.size());
}

TEST(MP4AtomParserTest, ParsersOverAStringAndAVectorAgree) {
  const std::string text = concat({box("ftyp", "isom"), box("moov", "")});
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  MP4AtomParser overText(text);
  MP4AtomParser overBytes(bytes);
  ASSERT_FALSE(overText.findAtom("moov").isError());
  ASSERT_FALSE(overBytes.findAtom("moov").isError());
  EXPECT_EQ(overText.getCursor(), overBytes.getCursor());
}

// The size counts the 8 header bytes, so a smaller value cannot lead to the next box. Sizes 0 and
// 1, which have special meanings in the MP4 format, are refused here as well. The other cases
// point past the data or leave too few bytes for a header.
TEST(MP4AtomParserTest, DamagedStructureIsAFormatError) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"size 0", concat({boxWithSize(0, "free", ""), box("moov", "")})},
      {"size 1", concat({boxWithSize(1, "free", ""), box("moov", "")})},
      {"size 7", concat({boxWithSize(7, "free", ""), box("moov", "")})},
      {"larger than what remains", boxWithSize(100, "free", "1234")},
      {"three bytes after the last box", concat({box("free", ""), std::string("abc")})},
      {"size at the 32-bit limit", boxWithSize(0xFFFFFFFFu, "free", "")},
  };
  LogLevelGuard level;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A new capture for each case, so that a record from an earlier case cannot satisfy the wait.
    LogCapture log;
    MP4AtomParser parser(each.data);
    EXPECT_EQ(parser.findAtom("moov").getCode(), Error::kFileFormat);
    EXPECT_TRUE(log.waitFor(kOutOfRange, test::kPoolTimeout));
  }
}

// The first bytes of a file still being fetched end inside a box: that box
// has not arrived yet. The walk still stops there, but nothing is damaged.
// Bytes that end inside a box otherwise are told at info: the one who meets
// the error tells what it means for the track.
TEST(MP4AtomParserTest, ABoxNotYetArrivedInAStreamPrefixIsLoggedAtDebug) {
  const std::string whole =
      concat({box("ftyp", "M4A isom"), box("free", std::string(64, 'f')), box("moov", "")});
  // ftyp fills bytes 0 to 15 and free would run to 88, so 30 bytes hold the header of free and
  // only 6 of its 64 payload bytes.
  const std::string prefix = whole.substr(0, 30);
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  for (const bool isPrefix : {true, false}) {
    SCOPED_TRACE(isPrefix ? "prefix of a stream" : "whole data");
    LogCapture log;
    MP4AtomParser parser(prefix);
    parser.setPrefixOfStream(isPrefix);
    EXPECT_EQ(parser.findAtom("moov").getCode(), Error::kFileFormat);
    const std::vector<CapturedRecord> records = log.containing(kOutOfRange);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, isPrefix ? PlayerLogLevel::Debug : PlayerLogLevel::Info);
  }
  // With all the bytes there, the prefix setting changes nothing: moov is found at 88 of 96.
  MP4AtomParser parser(whole);
  parser.setPrefixOfStream(true);
  EXPECT_FALSE(parser.findAtom("moov").isError());
  EXPECT_EQ(parser.getCursor(), whole.size() - 8);
}

// The type is compared before the size is used, so a size of 0 stops the walk only at a box that
// has to be stepped over.
TEST(MP4AtomParserTest, AMatchIsFoundEvenWhenItsSizeIsDamaged) {
  const std::string data = concat({box("free", ""), boxWithSize(0, "moov", "")});
  MP4AtomParser parser(data);
  ASSERT_FALSE(parser.findAtom("moov").isError());
  EXPECT_EQ(parser.getCursor(), 8u);
  // Its header cannot be read whole: 8 bytes remain, 12 are needed.
  EXPECT_EQ(parser.readAtomHeader().getCode(), Error::kFileFormat);
}

TEST(MP4AtomParserTest, DescendsPathsEnteringMetaAfterItsVersionAndFlags) {
  const std::string ilst = box("ilst", "");
  // meta has 4 bytes of version and flags before its children. Entered like a plain box, those
  // zero bytes would be read as a child of size 0.
  const std::string meta = fullBox("meta", 0, 0, concat({box("hdlr", "xxxx"), ilst}));
  const std::string data = concat({box("ftyp", "isom"), box("moov", box("udta", meta))});
  MP4AtomParser parser(data);
  ASSERT_FALSE(parser.findAtomByPath("moov.udta.meta", "ilst").isError());
  // Needed beside the error check, because a path that is not found returns no error either.
  ASSERT_FALSE(parser.isAtEnd());
  EXPECT_EQ(parser.getCursor(), data.size() - ilst.size());
}

TEST(MP4AtomParserTest, MoveToAtomReadsTheFullHeader) {
  const std::string tfhd = fullBox("tfhd", 1, 0x020038, test::be32(1));
  const std::string data = box("moof", concat({box("mfhd", "1234"), box("traf", tfhd)}));
  MP4AtomParser parser(data);
  ASSERT_FALSE(parser.moveToAtom("moof.traf", "tfhd").isError());
  const MP4Atom& atom = parser.getCurrentAtom();
  EXPECT_EQ(atom.type, "tfhd");
  EXPECT_EQ(atom.size, tfhd.size());
  EXPECT_EQ(atom.version, 1u);
  EXPECT_EQ(atom.flags, 0x020038u);
  // The moof header takes 8 bytes, mfhd 12 and the traf header 8, which puts tfhd at 28. Its full
  // header of 12 bytes leaves the cursor at 40.
  EXPECT_EQ(atom.start, 28);
  EXPECT_EQ(parser.getCursor(), 40u);
}

// The walk already fails at moof, yet the log names tfhd, the type that was asked for. The current
// atom stays unset, with an empty type and a start of -1, which is how a caller of moveToAtom()
// can tell.
TEST(MP4AtomParserTest, AMissingContainerLogsTheWantedTypeAndIsNoError) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  const std::string data = concat({box("ftyp", "isom"), box("mdat", "xx")});
  MP4AtomParser parser(data);
  EXPECT_FALSE(parser.findAtomByPath("moof.traf", "tfhd").isError());
  EXPECT_TRUE(parser.isAtEnd());
  EXPECT_TRUE(log.waitFor(" Did not successfully parse atom tfhd", test::kPoolTimeout));
  EXPECT_FALSE(parser.moveToAtom("moof.traf", "tfhd").isError());
  EXPECT_TRUE(parser.getCurrentAtom().type.empty());
  EXPECT_EQ(parser.getCurrentAtom().start, -1);
}

// Unlike a missing container, this meta is present but ends after its 8 header bytes, so there is
// no version and flags field to step over.
TEST(MP4AtomParserTest, AMetaBoxTooShortToEnterIsAFormatError) {
  const std::string data = box("moov", box("udta", box("meta", "")));
  MP4AtomParser parser(data);
  EXPECT_EQ(parser.findAtomByPath("moov.udta.meta", "ilst").getCode(), Error::kFileFormat);
}

// A read takes 4 bytes. After "moov" only "ab" is left, so the next read gives an empty string and
// the cursor stays at 4. Setting the cursor beyond the data clamps it to the size, here 6.
TEST(MP4AtomParserTest, ReadAtomTypeStopsAtTheEnd) {
  const std::string data = "moovab";
  MP4AtomParser parser(data);
  EXPECT_EQ(parser.readAtomType(), "moov");
  EXPECT_EQ(parser.readAtomType(), "");
  EXPECT_EQ(parser.getCursor(), 4u);
  parser.setCursor(100);
  EXPECT_EQ(parser.getCursor(), data.size());
}

}  // namespace
}  // namespace plenkor
