/*
 * Checks how named text items in an init segment become the numbers of a GaplessInfo. Tests that
 * go through initSegment have the service make content with the given items, read the first init
 * file back and hand its bytes to the parser, which converts them in its constructor. The table of
 * odd texts needs no service and calls the static parseGaplessInfo on a single item. Start and end
 * are read as seconds and kept as milliseconds, while the sample counts are whole numbers.
 */
#include "formats/GaplessInfoParser.h"

#include "DashServiceFixture.h"

#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

#include <string>

namespace plenkor {
namespace {

// The parser reads init segments that ffmpeg's dash muxer made, with the
// items written in by the service.
class GaplessInfoParserTest : public test::TestServiceFixture {
 protected:
  // Returns an empty string when the content could not be made, so callers assert on the bytes
  // before parsing them.
  static std::string initSegment(const std::string& name, const std::string& items) {
    const test::DashContent content = test::makeDashContent(service(), name, items);
    if (!content.made || content.inits.empty()) return std::string();
    return test::readFileBytes(content.folder + "/" + content.inits.front());
  }
};

TEST_F(GaplessInfoParserTest, ItemsOfAnInitSegment) {
  const std::string bytes = initSegment(
      "gapless-values",
      "&item=GAPLESSSTART:9&item=gaplessStart:2.5&item=gaplessEnd:180.0125&item=gaplessEnd:1"
      "&gapless_delay=4294967297&gapless_samples=4294967297&item=decoderSBRDelaySampleCount:-1");
  ASSERT_FALSE(bytes.empty());
  const GaplessInfoParser parser(bytes);
  const std::shared_ptr<GaplessInfo> info = parser.getGaplessInfo();
  ASSERT_TRUE(info);
  // Both calls must hand out the same object, not equal copies.
  EXPECT_EQ(info, parser.getGaplessInfo());
  EXPECT_EQ(info->gaplessStart, 2500);           // the other-case name is not used
  // 180.0125 s is 180012.5 ms, and the fraction is dropped.
  EXPECT_EQ(info->gaplessEnd, 180012);           // the first of two wins
  // 4294967297 is 2^32 + 1, so 1 is left here, while the 64-bit source count below keeps the whole
  // value.
  EXPECT_EQ(info->encoderDelaySampleCount, 1u);  // low 32 bits
  EXPECT_EQ(info->sourceSampleCount, 4294967297u);
  EXPECT_EQ(info->decoderSBRDelaySampleCount, 0xFFFFFFFFu);  // "-1" wraps
}

TEST_F(GaplessInfoParserTest, MissingItemsAreZero) {
  const std::string bytes = initSegment("gapless-none", "");
  ASSERT_FALSE(bytes.empty());
  const std::shared_ptr<GaplessInfo> info = GaplessInfoParser(bytes).getGaplessInfo();
  EXPECT_EQ(info->encoderDelaySampleCount, 0u);
  EXPECT_EQ(info->decoderSBRDelaySampleCount, 0u);
  EXPECT_EQ(info->sourceSampleCount, 0u);
  EXPECT_EQ(info->gaplessStart, 0);
  EXPECT_EQ(info->gaplessEnd, 0);
}

TEST_F(GaplessInfoParserTest, TextsThatDoNotConvertThrow) {
  const std::string bytes = initSegment("gapless-bad", "&item=decoderSBRDelaySampleCount:12x");
  ASSERT_FALSE(bytes.empty());
  // Braces matter: with parentheses the statement would declare a variable named bytes instead of
  // parsing.
  EXPECT_THROW(GaplessInfoParser{bytes}, boost::bad_lexical_cast);

  struct Case {
    const char* name;
    const char* text;
    bool converts;
  };
  // The whole text must convert, so a space at either end or an unfinished exponent throws. The
  // words inf and nan are valid doubles and pass.
  const Case cases[] = {
      {"sourceSampleCount", "", false},    {"sourceSampleCount", " 1", false},
      {"sourceSampleCount", "1.5", false}, {"gaplessEnd", "2e", false},
      {"gaplessEnd", "1.5 ", false},       {"gaplessEnd", "-0.0015", true},
      {"gaplessStart", "inf", true},       {"gaplessStart", "nan", true},
      {"gaplessStart", "1e300", true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.name) + " '" + each.text + "'");
    IlstItem item;
    item.name = each.name;
    item.data = each.text;
    if (each.converts) {
      EXPECT_NO_THROW(GaplessInfoParser::parseGaplessInfo({item}));
    } else {
      EXPECT_THROW(GaplessInfoParser::parseGaplessInfo({item}), boost::bad_lexical_cast);
    }
  }
  IlstItem end;
  end.name = "gaplessEnd";
  end.data = "-0.0015";
  // -0.0015 s is -1.5 ms, which rounding down would make -2.
  EXPECT_EQ(GaplessInfoParser::parseGaplessInfo({end})->gaplessEnd, -1);  // toward zero
  end.data = "1e300";
  // 1e300 does not fit in 64 bits and is held at the largest value; a bare cast of such a double,
  // or of nan, is undefined in C++.
  EXPECT_EQ(GaplessInfoParser::parseGaplessInfo({end})->gaplessEnd, INT64_MAX);
  end.data = "nan";
  EXPECT_EQ(GaplessInfoParser::parseGaplessInfo({end})->gaplessEnd, 0);
}

}  // namespace
}  // namespace plenkor
