// The progressive download's I/O context: FFmpeg's callbacks over bytes that
// keep arriving, and the inspections of the file's head.
#include "streaming/ProgressiveIOContextBuffer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Most significant byte first, the order MP4 uses for box sizes and offsets: 1000000 (0x000F4240)
// becomes 00 0F 42 40. Each cast keeps the low 8 bits, and the braces build the string from four
// chars, so zero bytes stay in it.
std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The size field counts its own 8 header bytes, so an empty payload gives a box of size 8.
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// Always 24 bytes with a four-character brand, which then sits at bytes 8 to 11. The brand list at
// the end stays the same whatever `brand` is.
std::string ftyp(const std::string& brand = "M4A ") {
  return box("ftyp", brand + be32(0) + "M4A isom");
}

// A moov whose first track's stco holds these chunk offsets, the table
// claiming `count` entries (the real count when negative).
std::string moovWithStco(const std::vector<uint32_t>& offsets, int64_t count = -1) {
  // `count` changes only the number written here; the box sizes still follow the real entries.
  // Three offsets with a count of 1000 make a 28-byte stco that claims 4000 bytes of entries.
  std::string table = be32(0) + be32(count < 0 ? static_cast<uint32_t>(offsets.size())
                                               : static_cast<uint32_t>(count));
  for (uint32_t offset : offsets) table += be32(offset);
  // The stco comes last in every box that holds it, so the final 4 bytes of the whole moov are its
  // last chunk offset; the cut-short case of the shift test relies on that.
  const std::string stbl = box("stbl", box("stsd", std::string(8, '\0')) + box("stco", table));
  return box("moov",
             box("mvhd", std::string(20, '\0')) +
                 box("trak", box("tkhd", std::string(12, '\0')) + box("mdia", box("minf", stbl))));
}

void fill(ProgressiveIOContextBuffer& buffer, const std::string& bytes) {
  buffer.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Reads what is held from the current read position on. Retaining is switched on first, so the
// bytes stay buffered for later checks, but it also stays on afterwards and the read position has
// moved.
std::string contents(ProgressiveIOContextBuffer& buffer) {
  std::string out(buffer.bufferedSize(), '\0');
  buffer.setRetainConsumed(true);
  buffer.read(reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(out.size()));
  return out;
}

TEST(IOContextProgressiveBufferTest, ReadDrainsWhatFfmpegTookUnlessAskedToKeepIt) {
  ProgressiveIOContextBuffer buffer;
  fill(buffer, std::string(100, 'a'));
  std::vector<uint8_t> out(4096);
  // Asking for more than is held gives a short read, not an error.
  EXPECT_EQ(buffer.read(out.data(), 4096), 100);
  EXPECT_EQ(buffer.bufferedSize(), 0u);
  // The download goes on: never 0 (FFmpeg loops on it), but "again later".
  EXPECT_EQ(buffer.read(out.data(), 4096), AVERROR(EAGAIN));
  EXPECT_EQ(buffer.read(out.data(), -1), AVERROR(EINVAL));

  fill(buffer, std::string(100, 'b'));
  buffer.setRetainConsumed(true);
  EXPECT_EQ(buffer.read(out.data(), 50), 50);
  EXPECT_EQ(buffer.read(out.data(), 50), 50);
  EXPECT_EQ(buffer.bufferedSize(), 100u);
  // While FFmpeg opens the file a shortage is its end: its stream-info pass
  // would retry "again later" for ever.
  EXPECT_EQ(buffer.read(out.data(), 50), AVERROR_EOF);
  // It may still go back over what it read; the next read drops it.
  buffer.setRetainConsumed(false);
  // Offsets count from the start of the stream, not of the buffer: the a's were bytes 0 to 99 and
  // the b's are 100 to 199, so 150 is the middle of the b's.
  EXPECT_EQ(buffer.seek(150, SEEK_SET), 150);
  EXPECT_EQ(buffer.read(out.data(), 10), 10);
  // Bytes 100 to 159 are gone, the 50 skipped by the seek as well as the 10 just read, which
  // leaves 160 to 199.
  EXPECT_EQ(buffer.bufferedSize(), 40u);
  // Byte 100 was dropped by that read, so going back to it is an I/O error.
  EXPECT_EQ(buffer.seek(100, SEEK_SET), AVERROR(EIO));

  // Once the input is complete, running out is the end.
  EXPECT_EQ(buffer.read(out.data(), 4096), 40);
  // The buffer is as empty as in the EAGAIN case above; this flag alone turns the shortage into
  // the end.
  buffer.setInputComplete(true);
  EXPECT_EQ(buffer.read(out.data(), 4096), AVERROR_EOF);
}

TEST(IOContextProgressiveBufferTest, ReadsPastTheStreamEndAreItsEnd) {
  ProgressiveIOContextBuffer buffer;
  buffer.setStreamSize(1000);
  fill(buffer, std::string(10, 'x'));
  std::vector<uint8_t> out(16);
  // A seek may go past the 10 bytes that have arrived, up to the stream size itself. The read
  // there is the end even though the input was never marked complete, while 872 lies inside the
  // stream and is merely not here yet.
  EXPECT_EQ(buffer.seek(1000, SEEK_SET), 1000);
  EXPECT_EQ(buffer.read(out.data(), 16), AVERROR_EOF);
  EXPECT_EQ(buffer.seek(872, SEEK_SET), 872);
  EXPECT_EQ(buffer.read(out.data(), 16), AVERROR(EAGAIN));
}

TEST(IOContextProgressiveBufferTest, LargeBacklogIsReadInOrderThroughSmallReads) {
  ProgressiveIOContextBuffer buffer;
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not divide 4096: a block lost or read twice
  // shifts what follows by 80 places and shows up in the comparison.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i % 251);
  fill(buffer, bytes);
  std::string read;
  std::vector<uint8_t> out(4096);
  bool appended = false;
  // The loop stops at the first result that is not positive, which is how a drained buffer
  // answers.
  for (int got; (got = buffer.read(out.data(), 4096)) > 0;) {
    read.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(got));
    if (!appended && read.size() >= 150000) {
      // More arrives while FFmpeg is half-way through the backlog.
      fill(buffer, "tail");
      appended = true;
    }
  }
  EXPECT_EQ(read.size(), bytes.size() + 4);
  // Compared as a bool so that a failure does not print two strings of 300000 bytes.
  EXPECT_TRUE(read == bytes + "tail");
  EXPECT_GE(buffer.peakBufferedSize(), bytes.size());
}

TEST(IOContextProgressiveBufferTest, SeekMovesTheReadPositionThroughTheInput) {
  ProgressiveIOContextBuffer buffer;
  fill(buffer, "0123456789");
  // Cut to 32 bits this length would read as 5000, so a narrowing anywhere on the way shows.
  buffer.setStreamSize((int64_t{1} << 32) + 5000);
  // FFmpeg is told the whole length, past 4 GiB too.
  EXPECT_EQ(buffer.seek(0, AVSEEK_SIZE), (int64_t{1} << 32) + 5000);
  EXPECT_EQ(buffer.getSize(), (int64_t{1} << 32) + 5000);
  uint8_t out[4];
  // FFmpeg may OR this flag into whence; it must not hide the SEEK_SET beneath it.
  EXPECT_EQ(buffer.seek(5, SEEK_SET | AVSEEK_FORCE), 5);
  ASSERT_EQ(buffer.read(out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "5678");
  // Ahead of what has arrived: the bytes in between are skipped as they come.
  EXPECT_EQ(buffer.seek(14, SEEK_SET), 14);
  // The position was 9 before the seek, so the "9" is still held, yet it lies before 14 and must
  // not be handed out. Of the next bytes, "abcd" are 10 to 13 and are skipped too.
  EXPECT_EQ(buffer.read(out, 4), AVERROR(EAGAIN));
  fill(buffer, "abcdefgh");
  ASSERT_EQ(buffer.read(out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "efgh");
  EXPECT_EQ(buffer.seek(0, SEEK_END), AVERROR(ENOSYS));
  // A negative offset is refused as invalid even with a whence that is itself unsupported, as the
  // next line shows for a positive one.
  EXPECT_EQ(buffer.seek(-1, SEEK_CUR), AVERROR(EINVAL));
  EXPECT_EQ(buffer.seek(3, SEEK_CUR), AVERROR(ENOSYS));
  EXPECT_EQ(buffer.seek(-1, SEEK_SET), AVERROR(EINVAL));
}

TEST(IOContextProgressiveBufferTest, SeekToMovesFfmpegToTheOffsetWithNothingBuffered) {
  // The targets are the start, a place just past the 500 bytes supplied, and two further ahead.
  for (const int64_t target : {int64_t{0}, int64_t{600}, int64_t{5000}, int64_t{10000000}}) {
    SCOPED_TRACE(target);
    ProgressiveIOContextBuffer buffer;
    buffer.createAVIOContext();
    buffer.setStreamSize(20000000);
    fill(buffer, std::string(500, 'x'));
    AVIOContext* context = buffer.getAVIOContext();
    uint8_t out[100];
    ASSERT_EQ(avio_read(context, out, 100), 100);
    // For a context that reads, this discards what FFmpeg had read ahead into its own buffer.
    avio_flush(context);
    buffer.seekTo(target);
    EXPECT_EQ(buffer.bufferedSize(), 0u);
    // FFmpeg keeps its own position in the context, so it has to move together with the buffer's.
    EXPECT_EQ(avio_tell(context), target);
    // The bytes supplied next are read as the ones at the offset.
    fill(buffer, "fresh");
    ASSERT_EQ(avio_read(context, out, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "fresh");
    EXPECT_EQ(avio_tell(context), target + 5);
  }
}

// The tag size has 7 bits in each of 4 bytes: 02 01 is 2 * 128 + 1 = 257. The 10-byte header comes
// on top, giving 267, and the footer flag 0x10 adds 10 more, giving 277.
TEST(IOContextProgressiveBufferTest, ID3TagLengthFromItsHeader) {
  const struct {
    const char* name;
    // Built with an explicit length, since the zero bytes would otherwise end the string early.
    std::string head;
    bool found;
    uint32_t length;
  } cases[] = {
      {"size 257", std::string("ID3\x03\x00\x00\x00\x00\x02\x01", 10), true, 267},
      {"with footer", std::string("ID3\x04\x00\x10\x00\x00\x02\x01", 10), true, 277},
      {"largest size", std::string("ID3\x03\x00\x00\x7f\x7f\x7f\x7f", 10), true, 10 + 268435455},
      {"unknown flag", std::string("ID3\x03\x00\x01\x00\x00\x02\x01", 10), false, 0},
      {"bad version", std::string("ID3\xff\x00\x00\x00\x00\x02\x01", 10), false, 0},
      {"bad revision", std::string("ID3\x03\xff\x00\x00\x00\x02\x01", 10), false, 0},
      {"too short", std::string("ID3\x03\x00\x00\x00\x00\x02", 9), false, 0},
      {"no tag", std::string("\xff\xfb\x90\x00\x00\x00\x00\x00\x00\x00", 10), false, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ProgressiveIOContextBuffer buffer;
    fill(buffer, each.head);
    uint32_t length = 0;
    EXPECT_EQ(buffer.getID3TagLength(length), each.found);
    if (each.found) {
      EXPECT_EQ(length, each.length);
    }
  }
}

TEST(IOContextProgressiveBufferTest, Mp4BrandIsM4AOrMp4) {
  const struct {
    // The major brand alone decides: "isom" is refused although "M4A " stands in the list behind
    // it. The last case ends two bytes into the brand.
    std::string head;
    bool brand;
  } cases[] = {
      {ftyp("M4A "), true},  {ftyp("mp42"), true},  {ftyp("mp41"), true},
      {ftyp("isom"), false}, {ftyp("qt  "), false}, {ftyp("M4A ").substr(0, 10), false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.head.substr(4, 8));
    ProgressiveIOContextBuffer buffer;
    fill(buffer, each.head);
    EXPECT_EQ(buffer.hasMp4Brand(), each.brand);
  }
}

// The mdat claims 1000000 bytes but only 100 follow, so a moov behind it cannot be reached yet.
// With the ftyp alone, the offset found is the end of the received bytes, 24, and a moov may still
// come next. A size of 3 is smaller than a box header and stops the search.
TEST(IOContextProgressiveBufferTest, BoxInspectionsOfAPartlyReceivedHead) {
  const std::string head = ftyp();
  const std::string mdatHeader = be32(1000000) + "mdat" + std::string(100, 'm');
  const std::string moov = moovWithStco({100, 200});
  const struct {
    const char* name;
    std::string bytes;
    bool mdatFound;
    uint32_t mdatOffset;
    bool moovReachable;
  } cases[] = {
      {"partial mdat", head + mdatHeader, true, static_cast<uint32_t>(head.size()), false},
      {"moov first", head + moov + mdatHeader, true,
       static_cast<uint32_t>(head.size() + moov.size()), true},
      {"free then partial mdat", head + box("free", "") + mdatHeader, true,
       static_cast<uint32_t>(head.size() + 8), false},
      {"ftyp only", head, true, static_cast<uint32_t>(head.size()), true},
      {"damaged size", head + be32(3) + "junk", false, 0, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ProgressiveIOContextBuffer buffer;
    fill(buffer, each.bytes);
    uint32_t offset = 0;
    EXPECT_EQ(buffer.findMdatOffset(offset), each.mdatFound);
    if (each.mdatFound) {
      EXPECT_EQ(offset, each.mdatOffset);
    }
    EXPECT_EQ(buffer.canReachMoov(), each.moovReachable);
  }

  ProgressiveIOContextBuffer moved;
  fill(moved, head + moov + mdatHeader);
  EXPECT_TRUE(moved.isMoovAt(static_cast<uint32_t>(head.size())));
  EXPECT_FALSE(moved.isMoovAt(0));
  // Only 6 bytes remain there, fewer than a box header. The offset on the next line would wrap
  // round to a small number if 8 were added in 32 bits.
  EXPECT_FALSE(moved.isMoovAt(static_cast<uint32_t>(moved.bufferedSize() - 6)));
  EXPECT_FALSE(moved.isMoovAt(0xFFFFFFFFu));
}

// In the first case the mdat ends at 24 + 8 + 9000000 = 9000032, leaving 999968 bytes behind it. A
// 32-bit size of 1 means the real size is in the 8 bytes after the type, so the second ends at
// 5000024.
TEST(IOContextProgressiveBufferTest, LayoutGivesFtypSizeMdatEndAndTheBytesBehindIt) {
  const std::string head = ftyp();
  const uint32_t ftypSize = static_cast<uint32_t>(head.size());
  const std::string free = box("free", "");
  const struct {
    const char* name;
    std::string bytes;
    int64_t streamSize;
    bool ok;
    uint32_t mdatEnd;
  } cases[] = {
      {"32-bit size", head + free + be32(9000000) + "mdat" + std::string(64, 'm'), 10000000, true,
       ftypSize + 8 + 9000000},
      {"64-bit size", head + be32(1) + "mdat" + be32(0) + be32(5000000) + std::string(64, 'm'),
       6000000, true, ftypSize + 5000000},
      {"64-bit size cut short", head + be32(1) + "mdat" + be32(0), 6000000, false, 0},
      {"no mdat yet", head + free, 6000000, false, 0},
      {"no ftyp", free + be32(9000000) + "mdat" + std::string(64, 'm'), 10000000, false, 0},
      {"mdat beyond the file", head + be32(9000000) + "mdat", 1000, false, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ProgressiveIOContextBuffer buffer;
    fill(buffer, each.bytes);
    // The bytes behind the mdat are counted from this size, and an mdat that ends beyond it is
    // refused.
    buffer.setStreamSize(each.streamSize);
    uint32_t size = 0;
    uint32_t mdatEnd = 0;
    uint32_t trailing = 0;
    const Error error = buffer.readLayout(size, mdatEnd, trailing);
    EXPECT_EQ(!error.isError(), each.ok) << error;
    if (each.ok) {
      EXPECT_EQ(size, ftypSize);
      EXPECT_EQ(mdatEnd, each.mdatEnd);
      EXPECT_EQ(trailing, static_cast<uint32_t>(each.streamSize) - each.mdatEnd);
    }
  }
}

TEST(IOContextProgressiveBufferTest, ChunkOffsetsShiftInPlaceWithinTheirBox) {
  const std::string head = ftyp();
  {
    ProgressiveIOContextBuffer buffer;
    fill(buffer, head + moovWithStco({100, 200, 0xFFFFFFFFu}));
    ASSERT_FALSE(buffer.shiftChunkOffsets(1000).isError());
    // The whole buffer is compared, so nothing but the table may change. Offsets are added modulo
    // 2^32: 0xFFFFFFFF + 1000 gives 999.
    EXPECT_EQ(contents(buffer), head + moovWithStco({1100, 1200, 999}));
  }
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"no moov", head + box("free", "")},
      {"count beyond the box", head + moovWithStco({100, 200, 300}, 1000)},
      {"count beyond the buffer",
       (head + moovWithStco({100, 200, 300}))
           .substr(0, head.size() + moovWithStco({100, 200, 300}).size() - 4)},
  };
  for (const auto& each : refused) {
    SCOPED_TRACE(each.name);
    ProgressiveIOContextBuffer buffer;
    fill(buffer, each.bytes);
    EXPECT_EQ(buffer.shiftChunkOffsets(1000).getCode(), Error::kFileFormat);
    // A refusal leaves every byte as it was, including the entries before the one that is cut off,
    // so the table has to be checked before the first write.
    EXPECT_EQ(contents(buffer), each.bytes);
  }
}

TEST(IOContextProgressiveBufferTest, TruncateKeepsTheHeadAndReadsFromItsStart) {
  ProgressiveIOContextBuffer buffer;
  fill(buffer, "0123456789");
  uint8_t out[3];
  buffer.read(out, 3);
  // The read dropped "012", so the 4 bytes kept are counted from "3".
  buffer.truncate(4);
  EXPECT_EQ(contents(buffer), "3456");
  // A length beyond what is held changes nothing.
  buffer.truncate(100);
  EXPECT_EQ(buffer.bufferedSize(), 4u);
}

}  // namespace
}  // namespace plenkor
