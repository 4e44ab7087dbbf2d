/*
 * Exercises IlstMetadataParser on small MP4 byte strings put together in memory, and once on a
 * file written by FFmpeg. One helper makes a freeform "----" item and another wraps item bytes in
 * the moov, udta, meta and ilst nesting that the parser has to descend. The parser does its
 * reading in the constructor, so a test builds one from bytes and a key and looks at getItems
 * straight away. Foreign keys, absent containers and cut or damaged boxes have to end in fewer
 * items.
 */
#include "formats/IlstMetadataParser.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/Mp4BoxBytes.h"
#include "support/StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <vector>

namespace plenkor {
namespace {

using test::be32;
using test::box;
using test::concat;
using test::fullBox;

constexpr char kKey[] = "com.example.gapless";

// The data child starts with two 32-bit words, 1 and 0, ahead of the value. The tests expect
// item.data to hold the value alone, so the parser has to step over these eight bytes.
std::string freeformItem(const std::string& mean, const std::string& name,
                         const std::string& value) {
  return box("----", concat({fullBox("mean", 0, 0, mean), fullBox("name", 0, 0, name),
                             box("data", be32(1) + be32(0) + value)}));
}

std::string fileWithIlst(const std::string& ilstPayload) {
  // meta is a full box: its children start after four bytes of version and flags, and reading them
  // right after the box type would misplace them.
  const std::string meta =
      fullBox("meta", 0, 0, concat({box("hdlr", std::string(25, '\0')), box("ilst", ilstPayload)}));
  return concat({box("ftyp", "M4A isom"),
                 box("moov", concat({box("mvhd", std::string(12, 'm')), box("udta", meta)})),
                 box("mdat", "audio")});
}

TEST(IlstMetadataParserTest, KeepsOnlyTheItemsOfTheKey) {
  const std::string kept = freeformItem(kKey, "iTunSMPB", " 00000000 00000840");
  const std::string data = fileWithIlst(
      concat({box("\xA9too", "encoder"), kept, freeformItem("com.other", "note", "x")}));
  IlstMetadataParser parser(data, kKey);
  ASSERT_EQ(parser.getItems().size(), 1u);
  const IlstItem& item = parser.getItems()[0];
  EXPECT_EQ(item.mean, kKey);
  EXPECT_EQ(item.name, "iTunSMPB");
  EXPECT_EQ(item.data, " 00000000 00000840");
  EXPECT_EQ(item.atom.type, "----");
  EXPECT_EQ(item.atom.version, 0u);
  EXPECT_EQ(item.atom.flags, 0u);
  // start is the offset of the item's first header byte in the whole file, and size counts the
  // header too, so the two together cut out exactly the bytes of kept.
  EXPECT_EQ(item.atom.start, static_cast<int64_t>(data.find(kept)));
  EXPECT_EQ(item.atom.size, kept.size());
  EXPECT_EQ(parser.getCursor(), 0u);
}

// One mean has the key as its prefix and the other is the key without its first letter, so a
// comparison over a common length or a common tail would let one of them in.
TEST(IlstMetadataParserTest, AMeanMustMatchTheKeyExactly) {
  const std::string data =
      fileWithIlst(concat({freeformItem(std::string(kKey) + "x", "a", "1"),
                           freeformItem(std::string(kKey).substr(1), "b", "2")}));
  EXPECT_TRUE(IlstMetadataParser(data, kKey).getItems().empty());
}

TEST(IlstMetadataParserTest, MissingContainersGiveNoItems) {
  const std::string noUdta =
      concat({box("ftyp", "M4A "), box("moov", box("mvhd", "")), box("mdat", "")});
  EXPECT_TRUE(IlstMetadataParser(noUdta, kKey).getItems().empty());
  const std::string noMoov = box("ftyp", "M4A ");
  EXPECT_TRUE(IlstMetadataParser(noMoov, kKey).getItems().empty());
  const std::vector<uint8_t> nothing;
  EXPECT_TRUE(IlstMetadataParser(nothing, kKey).getItems().empty());
}

// A stored initialisation segment may end with an ilst box that holds no
// item: there is nothing to read and nothing is wrong with it.
TEST(IlstMetadataParserTest, AnEmptyOrAbsentMetadataBoxIsNoError) {
  const std::string hdlr = box("hdlr", std::string(25, '\0'));
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty ilst ending the data",
       concat({box("ftyp", "iso6"),
               box("moov", concat({box("mvhd", "m"),
                                   box("udta", fullBox("meta", 0, 0,
                                                       concat({hdlr, box("ilst", "")})))}))})},
      {"empty ilst before the media", fileWithIlst("")},
      {"meta without ilst ending the data",
       concat({box("ftyp", "iso6"),
               box("moov", concat({box("mvhd", "m"), box("udta", fullBox("meta", 0, 0, hdlr))}))})},
      {"udta without meta ending the data",
       concat({box("ftyp", "iso6"), box("moov", box("udta", ""))})},
  };
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The capture has to exist before the parser, because the messages to be checked are logged
    // while the parser is being constructed.
    LogCapture log;
    IlstMetadataParser parser(each.data, kKey);
    EXPECT_TRUE(parser.getItems().empty());
    for (const CapturedRecord& record : log.records()) {
      EXPECT_NE(record.level, PlayerLogLevel::Error) << record.message;
    }
  }
}

TEST(IlstMetadataParserTest, DamagedItemsKeepWhatWasReadBefore) {
  const std::string good = freeformItem(kKey, "first", "1");
  // The second item's name child claims more bytes than the file holds.
  const std::string damaged =
      box("----", concat({fullBox("mean", 0, 0, kKey), be32(5000) + "name" + be32(0)}));
  const std::string data = fileWithIlst(good + damaged);
  IlstMetadataParser parser(data, kKey);
  // The damaged item is dropped whole, although its mean child is intact and matches the key.
  ASSERT_EQ(parser.getItems().size(), 1u);
  EXPECT_EQ(parser.getItems()[0].name, "first");

  // A child shorter than its own header.
  const std::string tiny = box("----", be32(4) + "mean");
  // The child claims 4 bytes, less than the 8 that a box's size and type take, so no mean can be
  // read from it and the item is not reported.
  const std::string tinyFile = fileWithIlst(tiny);
  EXPECT_TRUE(IlstMetadataParser(tinyFile, kKey).getItems().empty());
}

TEST(IlstMetadataParserTest, EveryTruncationOfAFileStaysInsideTheData) {
  const std::string data =
      fileWithIlst(concat({freeformItem(kKey, "a", "1"), freeformItem(kKey, "b", "2")}));
  ASSERT_EQ(IlstMetadataParser(data, kKey).getItems().size(), 2u);
  for (size_t length = 0; length < data.size(); ++length) {
    // Copying the prefix gives a buffer that ends at the cut, so a read beyond it leaves the
    // vector instead of finding the rest of the file.
    const std::vector<uint8_t> cut(data.begin(),
                                   data.begin() + static_cast<std::ptrdiff_t>(length));
    IlstMetadataParser parser(cut, kKey);
    EXPECT_LE(parser.getItems().size(), 2u);
  }
}

TEST(IlstMetadataParserTest, ReadsTheMetadataThatFfmpegWrites) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.aacPath.empty());
  const std::string data = test::readFileBytes(media.aacPath);
  // FFmpeg writes its encoder tag as a plain item, not a freeform one.
  EXPECT_TRUE(IlstMetadataParser(data, kKey).getItems().empty());
}

}  // namespace
}  // namespace plenkor
