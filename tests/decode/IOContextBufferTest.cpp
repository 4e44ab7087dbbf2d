/*
 * Checks an in-memory byte source that FFmpeg reads through an AVIOContext. Bytes go in through
 * setData and come out in two ways: by direct read and seek calls, whose results follow FFmpeg's
 * callback conventions, or by avio_read and the demuxer working on the context from
 * getAVIOContext. The buffer owns that context and replaces it on setData and recreateAVIOContext,
 * so the tests fetch it again afterwards and do not free it.
 */
#include "decode/IOContextBuffer.h"

#include "support/MediaTool.h"
#include "support/StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace plenkor {
namespace {

IOContextBuffer& withBytes(IOContextBuffer& buffer, size_t count) {
  buffer.setData(std::string(count, 'x'));
  return buffer;
}

TEST(IOContextBufferTest, ReadsUpToTheEndThenAnswersEndOfFile) {
  IOContextBuffer buffer;
  buffer.setData(std::string(4196, 'a'));
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(buffer.read(out.data(), 4096), 4096);
  // 100 bytes left: a full-size read answers what is left.
  EXPECT_EQ(buffer.read(out.data(), 4096), 100);
  EXPECT_EQ(buffer.read(out.data(), 4096), AVERROR_EOF);
}

TEST(IOContextBufferTest, ReadOfZeroMovesNothingAndNegativeSizeIsRefused) {
  IOContextBuffer buffer;
  buffer.setData("abcd");
  uint8_t out[4] = {};
  // A zero-size read succeeds with 0 and is not taken for the end of the data. The four-byte read
  // below then shows that neither of these two calls moved the position.
  EXPECT_EQ(buffer.read(out, 0), 0);
  EXPECT_EQ(buffer.read(out, -1), AVERROR(EINVAL));
  EXPECT_EQ(buffer.read(out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
}

TEST(IOContextBufferTest, EmptyDataReadsAsEndOfFile) {
  IOContextBuffer buffer;
  buffer.setData("");
  uint8_t out[1];
  EXPECT_EQ(buffer.read(out, 1), AVERROR_EOF);
  EXPECT_EQ(buffer.seek(0, AVSEEK_SIZE), 0);
}

// One seek on a buffer of size bytes: startAt is set first, then offset and whence are passed,
// expected is the return value and positionAfter is where reading would go on. The last two differ
// for a size query, which returns 4 but stays at 2, and for a refused offset. startAt must lie
// within 0 to size, because the loop asserts that it is reached exactly.
struct SeekCase {
  const char* name;
  size_t size;
  int64_t startAt;
  int64_t offset;
  int whence;
  int64_t expected;
  int64_t positionAfter;
};

TEST(IOContextBufferTest, SeekCases) {
  // SEEK_END subtracts here, unlike fseek: size 4 with offset 1 gives 4 - 1 = 3, and offset 10
  // would give -6, so it is held at 0. The INT64_MAX row needs a limit check that does not add
  // first, as 2 + INT64_MAX overflows.
  const SeekCase cases[] = {
      {"size query", 4, 2, 99, AVSEEK_SIZE, 4, 2},
      {"size query with force", 4, 2, -5, AVSEEK_SIZE | AVSEEK_FORCE, 4, 2},
      {"negative offset", 4, 2, -1, SEEK_SET, AVERROR(EINVAL), 2},
      {"set within", 4, 0, 3, SEEK_SET, 3, 3},
      {"set past the end stops at the end", 4, 0, 9, SEEK_SET, 4, 4},
      {"set with force", 4, 0, 1, SEEK_SET | AVSEEK_FORCE, 1, 1},
      {"cur past the end stops at the end", 4, 2, 3, SEEK_CUR, 4, 4},
      {"cur within", 4, 1, 2, SEEK_CUR, 3, 3},
      {"cur with a huge offset", 4, 2, INT64_MAX, SEEK_CUR, 4, 4},
      {"end counts back from the size", 4, 0, 1, SEEK_END, 3, 3},
      {"end beyond the start gives 0", 4, 3, 10, SEEK_END, 0, 0},
      {"unknown whence keeps the position", 4, 2, 1, 7, 2, 2},
  };
  for (const SeekCase& each : cases) {
    SCOPED_TRACE(each.name);
    IOContextBuffer buffer;
    withBytes(buffer, each.size);
    ASSERT_EQ(buffer.seek(each.startAt, SEEK_SET), each.startAt);
    EXPECT_EQ(buffer.seek(each.offset, each.whence), each.expected);
    // A relative seek of 0 returns the position without moving it, so it serves as the position
    // query.
    EXPECT_EQ(buffer.seek(0, SEEK_CUR), each.positionAfter);
  }
}

TEST(IOContextBufferTest, SetDataAgainReplacesContextAndRestartsReading) {
  IOContextBuffer buffer;
  buffer.setData("first");
  // Checked for null and then left alone, because the next setData frees it. A new context may get
  // the same address, so comparing the two pointers would prove nothing.
  AVIOContext* first = buffer.getAVIOContext();
  ASSERT_NE(first, nullptr);
  uint8_t out[8] = {};
  EXPECT_EQ(buffer.read(out, 3), 3);
  buffer.setData("second");  // the first context is freed (the sanitizer build checks)
  EXPECT_NE(buffer.getAVIOContext(), nullptr);
  EXPECT_EQ(buffer.getSize(), 6);
  // Six bytes show that reading restarted at 0; had position 3 survived, only "ond" would come
  // back.
  EXPECT_EQ(buffer.read(out, 8), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "second");
}

TEST(IOContextBufferTest, RecreateKeepsBufferedBytesAndTheReadPosition) {
  IOContextBuffer buffer;
  buffer.setData("0123456789");
  AVIOContext* context = buffer.getAVIOContext();
  uint8_t out[4] = {};
  ASSERT_EQ(avio_read(context, out, 4), 4);
  // Copied into a string because recreateAVIOContext may release the memory behind this pointer.
  // Ten bytes are there although four were asked for, since avio_read fills the context's buffer
  // ahead.
  const std::string heldBefore(reinterpret_cast<char*>(context->buffer), 10);

  buffer.recreateAVIOContext(8192);
  AVIOContext* bigger = buffer.getAVIOContext();
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->buffer_size, 8192);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bigger->buffer), 10), heldBefore);

  // Two bytes have room only for the start of the old contents, so just "01" is compared.
  buffer.recreateAVIOContext(2);
  EXPECT_EQ(buffer.getAVIOContext()->buffer_size, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.getAVIOContext()->buffer), 2),
            heldBefore.substr(0, 2));
}

TEST(IOContextBufferTest, EndOfStreamFollowsTheContext) {
  IOContextBuffer buffer;
  EXPECT_FALSE(buffer.isEndOfStream());
  buffer.setData("xy");
  uint8_t out[4];
  EXPECT_EQ(avio_read(buffer.getAVIOContext(), out, 2), 2);
  // Taking the last byte does not yet count as the end; the state changes only when a further read
  // finds nothing.
  EXPECT_FALSE(buffer.isEndOfStream());
  EXPECT_LT(avio_read(buffer.getAVIOContext(), out, 4), 0);
  EXPECT_TRUE(buffer.isEndOfStream());
}

// FFmpeg demuxes a whole fragmented MP4 from memory through the context and
// sees exactly the packets it sees when it reads the file itself.
TEST(IOContextBufferTest, FfmpegReadsEveryPacketOfAnInMemoryFragment) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.fragmentedPath.empty());
  const std::vector<test::DemuxedPacket> expected = test::demuxPackets(media.fragmentedPath);
  ASSERT_GT(expected.size(), 400u);

  IOContextBuffer buffer;
  buffer.setData(test::readFileBytes(media.fragmentedPath));
  AVFormatContext* context = avformat_alloc_context();
  ASSERT_NE(context, nullptr);
  // pb has to be set before avformat_open_input, which then reads from it in place of opening a
  // URL.
  context->pb = buffer.getAVIOContext();
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  ASSERT_EQ(avformat_open_input(&context, nullptr, av_find_input_format("mp4"), nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(context, nullptr), 0);

  AVPacket* packet = av_packet_alloc();
  size_t count = 0;
  int result = 0;
  while ((result = av_read_frame(context, packet)) >= 0) {
    // Stops a surplus packet from indexing past expected; missing packets show in the count after
    // the loop.
    ASSERT_LT(count, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->data), packet->size),
              expected[count].data)
        << "packet " << count;
    ++count;
    av_packet_unref(packet);
  }
  // Any negative result ends the loop, so a read error has to be told apart from the real end.
  EXPECT_EQ(result, AVERROR_EOF);
  EXPECT_EQ(count, expected.size());

  // Seeking back to the start through the context reads the first packet again.
  ASSERT_GE(av_seek_frame(context, -1, 0, AVSEEK_FLAG_BACKWARD), 0);
  ASSERT_GE(av_read_frame(context, packet), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->data), packet->size),
            expected.front().data);
  av_packet_unref(packet);

  av_packet_free(&packet);
  avformat_close_input(&context);  // the buffer keeps and frees its own context
}

}  // namespace
}  // namespace plenkor
