/*
 * Builds MP4 fragments byte by byte and checks what CencAtomParser reads from them: sample count,
 * sample sizes and initialisation vectors. The helpers assemble the boxes of one track fragment, a
 * test lays a parser over the bytes, and parse() either answers kFileFormat or leaves the tables
 * ready for the getters. Any declared vector size is set before parse(), which judges the senc box
 * by it. The bytes stay alive as long as their parser, because the vectors are handed out as
 * pointers. The last test feeds in sample encryption data made by FFmpeg and proves sizes and
 * vectors by decrypting each sample.
 */
#include "formats/CencAtomParser.h"

#include "support/MediaTool.h"
#include "support/Mp4BoxBytes.h"
#include "support/StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::be32;
using test::box;
using test::concat;
using test::fullBox;

// The mdat box follows the moof even when it has no payload, so 8 more bytes come after the last
// child of the traf. Cases about tables that run out of their box depend on what lies there.
std::string fragmentWith(const std::string& trafChildren, const std::string& mdat = "") {
  return concat({box("moof", concat({fullBox("mfhd", 0, 0, be32(1)), box("traf", trafChildren)})),
                 box("mdat", mdat)});
}

// The flags must include 0x1 and 0x200, because the data offset (0) and the sizes are written
// whatever the flags say. Only 0x100 changes the layout: 0x201 gives entries of 4 bytes, 0x301
// entries of 8 with the duration first. A run with other fields has to be built by hand.
std::string trunWithSizes(uint32_t flags, const std::vector<uint32_t>& sizes) {
  std::string entries;
  for (uint32_t size : sizes) {
    if (flags & 0x100) entries += be32(1024);
    entries += be32(size);
  }
  return fullBox("trun", 0, flags, be32(static_cast<uint32_t>(sizes.size())) + be32(0) + entries);
}

// Each vector is 8 bytes, seven fixed ones and then the sample's index, so a vector taken from the
// wrong sample shows in its last byte. Flags 0 mean that no subsample tables follow the vectors.
std::string sencWithIvs(uint32_t count) {
  std::string ivs;
  for (uint32_t i = 0; i < count; ++i)
    ivs += std::string("\x10\x20\x30\x40\x50\x60\x70", 7) + static_cast<char>(i);
  return fullBox("senc", 0, 0, be32(count) + ivs);
}

// With flags 0x301 an entry is duration, then size. A reader that took the first field would
// report 1024 for every sample instead of 371, 12 and 400.
TEST(CencAtomParserTest, SizesWithDurationsAreReadFromTheSecondField) {
  const std::string data =
      fragmentWith(concat({fullBox("tfhd", 0, 0x020000, be32(1)),
                           trunWithSizes(0x301, {371, 12, 400}), sencWithIvs(3)}));
  CencAtomParser parser(data);
  ASSERT_FALSE(parser.parse().isError());
  EXPECT_TRUE(parser.hasSenc());
  ASSERT_EQ(parser.getSampleCount(), 3u);
  EXPECT_EQ(parser.getSampleSize(0), 371u);
  EXPECT_EQ(parser.getSampleSize(1), 12u);
  EXPECT_EQ(parser.getSampleSize(2), 400u);
  const uint8_t* iv = parser.getSampleIV(2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(iv), 8),
            std::string("\x10\x20\x30\x40\x50\x60\x70\x02", 8));
  // Vectors lie packed as in the box: sample 2 starts 2 * 8 = 16 bytes after sample 0.
  EXPECT_EQ(iv, parser.getSampleIV(0) + 16);
}

// The base data offset is a 64-bit field, so two words (0 and 64) stand between the track id and
// the default duration 1024; the default size 333 comes last.
TEST(CencAtomParserTest, SizesAloneAndDefaultSizes) {
  // flags 0x19: base data offset, default duration and default size.
  const std::string tfhd =
      fullBox("tfhd", 0, 0x19, concat({be32(1), be32(0), be32(64), be32(1024), be32(333)}));
  {
    // Sizes in the run win over the default: sample 1 is 6 bytes, not 333.
    const std::string data = fragmentWith(concat({tfhd, trunWithSizes(0x201, {5, 6})}));
    CencAtomParser parser(data);
    ASSERT_FALSE(parser.parse().isError());
    EXPECT_FALSE(parser.hasSenc());
    EXPECT_EQ(parser.getSampleSize(1), 6u);
  }
  {
    // No sizes in the run: every sample has the default size.
    const std::string data =
        fragmentWith(concat({tfhd, fullBox("trun", 0, 0x001, be32(4) + be32(0))}));
    CencAtomParser parser(data);
    ASSERT_FALSE(parser.parse().isError());
    EXPECT_EQ(parser.getSampleCount(), 4u);
    EXPECT_EQ(parser.getSampleSize(3), 333u);
  }
  {
    // ...which is 0 when the tfhd carries none.
    const std::string data = fragmentWith(
        concat({fullBox("tfhd", 0, 0, be32(1)), fullBox("trun", 0, 0x001, be32(2) + be32(0))}));
    CencAtomParser parser(data);
    ASSERT_FALSE(parser.parse().isError());
    EXPECT_EQ(parser.getSampleSize(1), 0u);
  }
}

TEST(CencAtomParserTest, RunsWithOtherOptionalFieldsAreReadFully) {
  // First-sample flags, no data offset; per-sample duration, size, flags and composition offset.
  std::string entries;
  // Each entry is 16 bytes with the size in its second word. The second size comes out as 20 only
  // if the reader steps over the flags and composition offset as well.
  for (uint32_t size : {10u, 20u}) entries += concat({be32(1024), be32(size), be32(0), be32(0)});
  const std::string trun = fullBox("trun", 0, 0xF04, concat({be32(2), be32(0x02000000), entries}));
  const std::string data = fragmentWith(concat({fullBox("tfhd", 0, 0, be32(1)), trun}));
  CencAtomParser parser(data);
  ASSERT_FALSE(parser.parse().isError());
  EXPECT_EQ(parser.getSampleSize(0), 10u);
  EXPECT_EQ(parser.getSampleSize(1), 20u);
}

// Both boxes are well formed by themselves, nine sizes and ten vectors of 8 bytes; only the
// comparison of the two counts can refuse the fragment.
TEST(CencAtomParserTest, CountsThatDisagreeAreAFormatError) {
  const std::string data =
      fragmentWith(concat({fullBox("tfhd", 0, 0, be32(1)),
                           trunWithSizes(0x201, std::vector<uint32_t>(9, 1)), sencWithIvs(10)}));
  CencAtomParser parser(data);
  EXPECT_EQ(parser.parse().getCode(), Error::kFileFormat);
}

TEST(CencAtomParserTest, IndexesBeyondTheCountsThrow) {
  const std::string data = fragmentWith(
      concat({fullBox("tfhd", 0, 0, be32(1)), trunWithSizes(0x201, {1, 2}), sencWithIvs(2)}));
  CencAtomParser parser(data);
  ASSERT_FALSE(parser.parse().isError());
  // Caught by hand because the message is checked too, which EXPECT_THROW cannot do. Index 2 is
  // the first one beyond two samples.
  try {
    parser.getSampleIV(2);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "illegal value for index to sample size vector");
  }
  EXPECT_THROW(parser.getSampleSize(2), std::invalid_argument);
}

TEST(CencAtomParserTest, SampleCountWithoutParseReadsTheRun) {
  const std::string data =
      fragmentWith(concat({fullBox("tfhd", 0, 0, be32(1)), trunWithSizes(0x201, {7, 8, 9})}));
  CencAtomParser parser(data);
  // Asking for the count is enough to load the run, so the size below can be read although parse()
  // was never called.
  EXPECT_EQ(parser.getSampleCount(), 3u);
  EXPECT_EQ(parser.getSampleSize(2), 9u);
  const std::string noFragment = box("moov", "");
  CencAtomParser empty(noFragment);
  // Data without a moof holds no samples and is not an error, for the count as for parse().
  EXPECT_EQ(empty.getSampleCount(), 0u);
  EXPECT_FALSE(empty.parse().isError());
  EXPECT_FALSE(empty.hasSenc());
}

TEST(CencAtomParserTest, TablesThatLeaveTheDataAreRefused) {
  struct Case {
    const char* name;
    std::string data;
  };
  const std::string tfhd = fullBox("tfhd", 0, 0, be32(1));
  // Every row is refused by a bound of its own. In the wrapping row 0x20000001 entries of 8 bytes
  // make 0x100000008, which is 8 in 32 bits, and the empty mdat behind the run is just 8 bytes
  // long, so wrapped arithmetic would accept it. In the rows that leave the box but not the data,
  // three sizes need 12 bytes where the box has 4, and two vectors need 16 where it has 8; the
  // bytes that follow would hide the overrun from a check against the data's end alone.
  const Case cases[] = {
      {"trun count beyond the data",
       fragmentWith(concat(
           {tfhd, fullBox("trun", 0, 0x301, be32(0x40000000) + be32(0) + be32(1) + be32(2))}))},
      {"trun count whose table wraps 32 bits",
       fragmentWith(concat({tfhd, fullBox("trun", 0, 0x301, be32(0x20000001) + be32(0))}))},
      {"senc count beyond the data",
       fragmentWith(concat({tfhd, trunWithSizes(0x201, {1}),
                            fullBox("senc", 0, 0, be32(0xFFFFFFFF) + "12345678")}))},
      {"senc with subsamples",
       fragmentWith(
           concat({tfhd, trunWithSizes(0x201, {1}),
                   fullBox("senc", 0, 2, be32(1) + "12345678" + std::string("\0\0", 2))}))},
      {"tfhd too short for its flags", fragmentWith(fullBox("tfhd", 0, 0x1B, be32(1)))},
      {"trun header cut",
       box("moof", box("traf", concat({tfhd, test::be32(20) + "trun" + be32(0x201)})))},
      {"moof larger than the data", test::boxWithSize(4096, "moof", box("traf", sencWithIvs(0)))},
      {"traf larger than its moof", box("moof", test::boxWithSize(4096, "traf", sencWithIvs(0))) +
                                        box("mdat", std::string(4096, 'x'))},
      {"trun table leaves its box, not the data",
       fragmentWith(
           concat({tfhd, fullBox("trun", 0, 0x201, be32(3) + be32(0) + be32(1)), sencWithIvs(3)}),
           std::string(64, 'x'))},
      {"senc table leaves its box, not the data",
       fragmentWith(concat({tfhd, trunWithSizes(0x201, {1, 1}),
                            fullBox("senc", 0, 0, be32(2) + "12345678")}),
                    std::string(64, 'x'))},
      // Neither 8 nor 16 bytes per sample: no vector size fits the box.
      {"senc vectors of 12 bytes",
       fragmentWith(concat({tfhd, trunWithSizes(0x201, {1, 1}),
                            fullBox("senc", 0, 0, be32(2) + std::string(24, 'v'))}))},
      {"senc with bytes after its vectors",
       fragmentWith(concat(
           {tfhd, trunWithSizes(0x201, {1}), fullBox("senc", 0, 0, be32(1) + "12345678" + "xy")}))},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    CencAtomParser parser(each.data);
    EXPECT_EQ(parser.parse().getCode(), Error::kFileFormat);
  }
}

// The vector size is the one the track declares; without a declaration the
// box's own size tells 8 from 16, and a box that lists its samples with no
// vectors is a track's constant IV.
TEST(CencAtomParserTest, VectorsAreAsLongAsDeclaredOrAsTheBoxHolds) {
  const std::string tfhd = fullBox("tfhd", 0, 0, be32(1));
  // Thirty-two distinct characters make two vectors of 16 bytes; the second one starts at "Q".
  const std::string ivs16 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  const std::string with16 = fragmentWith(
      concat({tfhd, trunWithSizes(0x201, {1, 1}), fullBox("senc", 0, 0, be32(2) + ivs16)}));
  const std::string withoutVectors =
      fragmentWith(concat({tfhd, trunWithSizes(0x201, {1, 1}), fullBox("senc", 0, 0, be32(2))}));
  struct Case {
    const char* name;
    const std::string& fragment;
    // Nothing declared and 0 declared are different cases: the first lets the box decide, the
    // second demands a box without vectors.
    std::optional<uint32_t> declared;
    Error::Code result;
    uint32_t ivSize;
  };
  const Case cases[] = {
      {"16 bytes each, nothing declared", with16, std::nullopt, Error::kNoError, 16},
      {"16 bytes each, 16 declared", with16, 16u, Error::kNoError, 16},
      {"16 bytes each, 8 declared", with16, 8u, Error::kFileFormat, 0},
      {"16 bytes each, no vectors declared", with16, 0u, Error::kFileFormat, 0},
      {"no vectors, nothing declared", withoutVectors, std::nullopt, Error::kNoError, 0},
      {"no vectors, none declared", withoutVectors, 0u, Error::kNoError, 0},
      {"no vectors, 8 declared", withoutVectors, 8u, Error::kFileFormat, 0},
      {"no vectors, 16 declared", withoutVectors, 16u, Error::kFileFormat, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    CencAtomParser parser(each.fragment);
    // Has to come before parse(), which measures the box against the declared size.
    if (each.declared) parser.setIVSize(*each.declared);
    ASSERT_EQ(parser.parse().getCode(), each.result);
    if (each.result != Error::kNoError) continue;
    EXPECT_EQ(parser.getIVSize(), each.ivSize);
    // The samples are counted even when the box lists them without vectors.
    EXPECT_EQ(parser.getSampleCount(), 2u);
    if (each.ivSize == 16) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(parser.getSampleIV(1)), 16),
                ivs16.substr(16));
    }
  }
}

// Every prefix of a fragment and thousands of damaged copies: the reader
// answers, never reads outside the data (the sanitizer build checks), and
// whatever it reports as valid lies inside the data.
TEST(CencAtomParserTest, TruncatedAndGarbageInputsStayInsideTheData) {
  // Valid as it stands, with three samples of 3 bytes matching the 9 bytes of mdat, so damage
  // starts from input the parser accepts.
  const std::string data = fragmentWith(
      concat({fullBox("tfhd", 0, 0x19, concat({be32(1), be32(0), be32(0), be32(1024), be32(3)})),
              trunWithSizes(0x301, {3, 3, 3}), sencWithIvs(3)}),
      "abcdefghi");
  // Refusal and success are both right answers here, since a change may hit a byte that does not
  // matter; only the kind of error and the reach of the results are checked.
  const auto check = [](const std::vector<uint8_t>& bytes) {
    CencAtomParser parser(bytes);
    const Error result = parser.parse();
    if (result.isError()) {
      EXPECT_EQ(result.getCode(), Error::kFileFormat);
      return;
    }
    const uint32_t count = parser.getSampleCount();
    // A run without per-sample fields has no table to limit its count, so a damaged count may be
    // huge; 64 samples keep each round short.
    for (uint32_t i = 0; i < count && i < 64; ++i) parser.getSampleSize(i);
    if (parser.hasSenc()) {
      for (uint32_t i = 0; i < count && i < 64; ++i) {
        const uint8_t* iv = parser.getSampleIV(i);
        EXPECT_LE(iv + parser.getIVSize(), bytes.data() + bytes.size());
      }
    }
  };
  // Runs from the empty input up to and including the whole fragment.
  for (size_t length = 0; length <= data.size(); ++length) {
    check(std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  // The fixed seed yields the same damaged copies on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> bytes(data.begin(), data.end());
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
      bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    check(bytes);
  }
}

// A fragment whose sample encryption box and encrypted samples FFmpeg made
// (cenc-aes-ctr with the test key): the reader's sizes are FFmpeg's packet
// sizes, its IVs are the ones FFmpeg reports, and decrypting each sample with
// its IV gives the clear packet back.
class CencFromFfmpegTest : public ::testing::Test {
 protected:
  // Walks the sibling boxes in [begin, end) and descends into the first one that matches the head
  // of the path; later siblings of the same type are not tried. Children are taken to start 8
  // bytes in, so the inner path may name only plain containers, without version and flags. The box
  // comes back with its header, or an empty string when it is not found.
  static std::string findBox(const std::string& data, size_t begin, size_t end,
                             const std::vector<std::string>& path) {
    size_t position = begin;
    while (position + 8 <= end) {
      const uint32_t size = (static_cast<uint8_t>(data[position]) << 24) |
                            (static_cast<uint8_t>(data[position + 1]) << 16) |
                            (static_cast<uint8_t>(data[position + 2]) << 8) |
                            static_cast<uint8_t>(data[position + 3]);
      // A size of 0 would keep the walk in place for ever. The special sizes 0 (to the end) and 1
      // (64-bit size) are therefore not followed.
      if (size < 8 || position + size > end) return std::string();
      if (data.compare(position + 4, 4, path.front()) == 0) {
        if (path.size() == 1) return data.substr(position, size);
        return findBox(data, position + 8, position + size,
                       std::vector<std::string>(path.begin() + 1, path.end()));
      }
      position += size;
    }
    return std::string();
  }

  static std::string decrypt(const std::string& sample, const std::string& iv) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
      key[i] = static_cast<unsigned char>(
          std::stoi(std::string(test::kTestKeyHex + 2 * i, 2), nullptr, 16));
    // The vector fills the front of the counter block and the rest stays zero, so an 8-byte vector
    // leaves the block counter starting at 0. A vector longer than 16 bytes would overrun the
    // array.
    unsigned char counter[16] = {};
    std::copy(iv.begin(), iv.end(), counter);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // Counter mode adds no padding: the output is as long as the input, and no final call is
    // needed to flush a block.
    std::string clear(sample.size(), '\0');
    int written = 0;
    EVP_DecryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, key, counter);
    EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(clear.data()), &written,
                      reinterpret_cast<const unsigned char*>(sample.data()),
                      static_cast<int>(sample.size()));
    return clear;
  }
};

TEST_F(CencFromFfmpegTest, SizesAndVectorsDecryptEverySample) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.encryptedPath.empty());
  const std::vector<test::DemuxedPacket> encrypted = test::demuxPackets(media.encryptedPath);
  const std::vector<test::DemuxedPacket> clear = test::demuxPackets(media.aacPath);
  // Both files must have the same number of packets, because they are compared by index from here
  // on.
  ASSERT_EQ(encrypted.size(), clear.size());
  ASSERT_GT(encrypted.size(), 100u);

  const std::string file = test::readFileBytes(media.encryptedPath);
  // In FFmpeg's unfragmented file the box sits in the sample table; below it is moved unchanged
  // into a track fragment.
  const std::string senc =
      findBox(file, 0, file.size(), {"moov", "trak", "mdia", "minf", "stbl", "senc"});
  ASSERT_FALSE(senc.empty()) << "FFmpeg wrote no sample encryption box";

  // The fragment: FFmpeg's senc box as it stands, a run of FFmpeg's sample
  // sizes and its encrypted samples.
  std::vector<uint32_t> sizes;
  std::string samples;
  for (const test::DemuxedPacket& packet : encrypted) {
    sizes.push_back(static_cast<uint32_t>(packet.data.size()));
    samples += packet.data;
  }
  // The run and the mdat follow the packet order of the senc box, which is what pairs each vector
  // with its sample.
  const std::string data = fragmentWith(
      concat({fullBox("tfhd", 0, 0x020000, be32(1)), trunWithSizes(0x301, sizes), senc}), samples);

  CencAtomParser parser(data);
  ASSERT_FALSE(parser.parse().isError());
  ASSERT_TRUE(parser.hasSenc());
  ASSERT_EQ(parser.getSampleCount(), encrypted.size());

  // The decrypter's walk: payload from 8 bytes after the mdat box's start.
  parser.setCursor(0);
  ASSERT_FALSE(parser.findAtom("mdat").isError());
  size_t offset = parser.getCursor() + 8;
  for (uint32_t i = 0; i < parser.getSampleCount(); ++i) {
    const uint32_t size = parser.getSampleSize(i);
    ASSERT_EQ(size, clear[i].data.size()) << "sample " << i;
    const std::string iv(reinterpret_cast<const char*>(parser.getSampleIV(i)),
                         CencAtomParser::kIVLength);
    EXPECT_EQ(iv, encrypted[i].iv.substr(0, CencAtomParser::kIVLength)) << "sample " << i;
    // substr would silently shorten a sample that passes the end of the data, so the bound is
    // checked first.
    ASSERT_LE(offset + size, data.size());
    EXPECT_EQ(decrypt(data.substr(offset, size), iv), clear[i].data) << "sample " << i;
    // Samples lie back to back, so one wrong size would also shift every later sample and spoil
    // its decryption.
    offset += size;
  }
}

}  // namespace
}  // namespace plenkor
