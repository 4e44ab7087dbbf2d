/*
 * Tests that parsing a fragment's sample encryption data tells clear, encrypted and malformed
 * fragments apart, and that a malformed one is logged. The helpers nest boxes from the inside out:
 * a trun and a senc with chosen sample counts go into a traf, and fragmentOf wraps that in a
 * complete fragment. The two counts are set apart from each other, so a test can make them
 * disagree.
 */
#include "formats/TrackUtil.h"

#include "decode/FragmentLocator.h"
#include "support/LogCapture.h"
#include "support/Mp4BoxBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::be32;
using test::box;
using test::boxWithSize;
using test::concat;
using test::fullBox;

// Flags 0x201 announce a data offset and a size for each sample, so the count is followed by the
// offset, here 0, and then one 32-bit size per sample: 100, 101 and so on.
std::string trunOfSizes(uint32_t count) {
  std::string entries;
  for (uint32_t i = 0; i < count; ++i) entries += be32(100 + i);
  return fullBox("trun", 0, 0x201, be32(count) + be32(0) + entries);
}

// With flags 0 there is no subsample data, only an 8-byte vector per sample: a count of 12 is
// followed by 96 bytes.
std::string sencOfVectors(uint32_t count) {
  return fullBox("senc", 0, 0, be32(count) + std::string(8 * count, '\x5a'));
}

std::string fragmentOf(const std::string& trafChildren) {
  const std::string tfhd = fullBox("tfhd", 0, 0x020000, be32(1));
  return concat(
      {box("styp", "msdh"), box("moof", box("traf", tfhd + trafChildren)), box("mdat", "samples")});
}

TEST(ParseCencDataTest, AnswersWhetherTheFragmentCarriesConsistentSampleEncryption) {
  struct Case {
    const char* name;
    std::string bytes;
    bool hasSampleEncryption;
    Error::Code status;
  };
  // The header claims 4096 bytes, far more than follow it, so the parser must check the size
  // before it reads the children.
  const std::string moofTooLarge = boxWithSize(4096, "moof", box("traf", sencOfVectors(0)));
  const Case cases[] = {
      {"clear fragment", fragmentOf(trunOfSizes(12)), false, Error::kNoError},
      {"no moof at all", box("mdat", "abc"), false, Error::kNoError},
      {"senc and trun of 12", fragmentOf(trunOfSizes(12) + sencOfVectors(12)), true,
       Error::kNoError},
      {"senc of 0 without a trun", fragmentOf(sencOfVectors(0)), true, Error::kNoError},
      // The samples of a track with a constant IV carry no vectors.
      {"senc listing 12 samples without vectors",
       fragmentOf(trunOfSizes(12) + fullBox("senc", 0, 0, be32(12))), true, Error::kNoError},
      {"senc of 12 against a trun of 11", fragmentOf(trunOfSizes(11) + sencOfVectors(12)), false,
       Error::kFileFormat},
      {"moof larger than the fragment", moofTooLarge, false, Error::kFileFormat},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    FragmentLocator locator;
    const CencParseResult result = TrackUtil::parseCencData(each.bytes, locator);
    EXPECT_EQ(result.hasSampleEncryption, each.hasSampleEncryption);
    EXPECT_EQ(result.status.getCode(), each.status);
  }
}

// The counts 11 and 12 disagree, which must give exactly one line, at Info level, naming the
// fragment and its track.
TEST(ParseCencDataTest, AnInconsistentFragmentIsLoggedOnceWithItsIndexAndTrack) {
  FragmentLocator locator;
  locator.index = 7;
  locator.trackUri = URI("zeln://catalog/B0042");
  LogCapture log;
  TrackUtil::parseCencData(fragmentOf(trunOfSizes(11) + sencOfVectors(12)), locator);
  const std::vector<CapturedRecord> lines = log.containing("Failure parsing CENC data : ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find(" for fragment: 7 of track: zeln://catalog/B0042"),
            std::string::npos)
      << lines[0].message;
  // The fragment's failure, or its pass, is told by whoever meets it.
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Info);

  // Matching counts, 3 and 3, must log nothing: the line comes from the mismatch and not from
  // every parse.
  LogCapture clearLog;
  TrackUtil::parseCencData(fragmentOf(trunOfSizes(3) + sencOfVectors(3)), locator);
  EXPECT_TRUE(clearLog.containing("Failure parsing CENC data").empty());
}

}  // namespace
}  // namespace plenkor
