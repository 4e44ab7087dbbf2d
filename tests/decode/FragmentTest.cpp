#include "decode/Fragment.h"
#include "support/DispatcherFixture.h"

#include "support/LogCapture.h"
#include "support/ScopedSettings.h"
#include "support/StreamingTestMedia.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {
namespace {

std::shared_ptr<AVCodecContext> contextWithTimeBase(int num, int den) {
  std::shared_ptr<AVCodecContext> context(avcodec_alloc_context3(nullptr),
                                          [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->pkt_timebase = AVRational{num, den};
  return context;
}

std::shared_ptr<AVPacket> packetAt(int64_t pts, int64_t duration, int64_t pos, int size) {
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  packet->pts = pts;
  packet->duration = duration;
  packet->pos = pos;
  packet->size = size;
  return packet;
}

TEST(FragmentTest, ErrorFragmentAnswersZeroEverywhere) {
  const Fragment::Ptr fragment =
      Fragment::create(nullptr, 7, 2, 3, Error(Error::kFragmentRequestFailed));
  EXPECT_EQ(fragment->getIndex(), 7);
  EXPECT_EQ(fragment->getQualityIndex(), 2);
  EXPECT_EQ(fragment->getQuality(), 3);
  EXPECT_EQ(fragment->getError().getCode(), Error::kFragmentRequestFailed);
  EXPECT_EQ(fragment->getStartTimeMs(), 0);
  EXPECT_EQ(fragment->getEndTimeMs(), 0);
  EXPECT_EQ(fragment->getDurationMs(), 0);
  EXPECT_EQ(fragment->getFirstPacketPts(), 0);
  EXPECT_EQ(fragment->getFirstBytePosition(), 0u);
  EXPECT_EQ(fragment->getLastBytePosition(), 0u);
  EXPECT_EQ(fragment->getByteSpan(), 0u);
  EXPECT_EQ(fragment->getPacketAt(0), fragment->getPackets().end());
  EXPECT_EQ(fragment->getFetchResults().getCacheStatus(), TrackComponentFetchResults::kUnknown);
  EXPECT_FALSE(fragment->followsWarmup());
  EXPECT_EQ(fragment->getStreamDuration(), 0);
  EXPECT_EQ(fragment->warmUpCodec(fragment->getPackets().end()).getCode(), Error::kNoError);
}

// Packets at -23, 0, 23, ..., 9977 ms; the last lasts 1024 ticks of 1/44100 s.
// The end is trunc(9977 + 23.219...) moved back by the negative start.
TEST(FragmentTest, EndTimeAddsLastPacketDurationAndANegativeStart) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 44100), 0, 0, 0, Error(Error::kNoError));
  fragment->addPacket(-23, packetAt(-1024, 1024, 100, 10));
  for (int64_t ms = 0; ms < 9977; ms += 23)
    fragment->addPacket(ms, packetAt(ms * 44, 1024, 200, 10));
  fragment->addPacket(9977, packetAt(440000, 1024, 5000, 371));
  EXPECT_EQ(fragment->getStartTimeMs(), -23);
  EXPECT_EQ(fragment->getEndTimeMs(), 9977);
  EXPECT_EQ(fragment->getDurationMs(), 10000);
  EXPECT_EQ(fragment->getFirstPacketPts(), -1024);
  EXPECT_EQ(fragment->getFirstBytePosition(), 100u);
  EXPECT_EQ(fragment->getLastBytePosition(), 5370u);
  EXPECT_EQ(fragment->getByteSpan(), 5269u);
}

TEST(FragmentTest, WithoutAPacketTimeBaseTheLastDurationCountsAsZero) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(0, 0), 0, 0, 0, Error(Error::kNoError));
  fragment->addPacket(100, packetAt(0, 1024, 0, 1));
  EXPECT_EQ(fragment->getEndTimeMs(), 100);
}

TEST(FragmentTest, FindsPacketsByTimeAndPosition) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 1000), 0, 0, 0, Error(Error::kNoError));
  for (int64_t ms : {0, 10, 20, 30}) fragment->addPacket(ms, packetAt(ms, 10, ms, 1));
  const auto& packets = fragment->getPackets();
  EXPECT_EQ(fragment->findPacketAtOrAfter(20), packets.begin() + 2);
  EXPECT_EQ(fragment->findPacketAtOrAfter(21), packets.begin() + 3);
  EXPECT_EQ(fragment->findPacketAtOrAfter(-5), packets.begin());
  EXPECT_EQ(fragment->findPacketAtOrAfter(31), packets.end());
  EXPECT_EQ(fragment->getPacketAt(3), packets.begin() + 3);
  EXPECT_EQ(fragment->getPacketAt(4), packets.end());
}

// By the packets' own times, not their whole-ms ones: 48 kHz AAC packets at
// 3989.33, 4010.67 and 4032 ms are given 3989, 4010 and 4032; a playlist's
// segments may be placed 1400 ms before their own clock.
TEST(FragmentTest, FindsThePacketHoldingATimeByItsOwnTimestamp) {
  const struct {
    const char* name;
    int64_t shiftMs;  // the packets' own clock less their given times
    int64_t timeMs;
    std::ptrdiff_t held;
  } cases[] = {
      {"inside the first", 0, 4000, 0},
      {"on the second's whole ms", 0, 4010, 0},
      {"inside the second", 0, 4011, 1},
      {"on the third", 0, 4032, 2},
      {"past the last", 0, 9000, 2},
      {"before the first", 0, 3000, 0},
      {"shifted, on the second", 1400, 4010, 0},
      {"shifted, inside the second", 1400, 4011, 1},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Fragment::Ptr fragment =
        Fragment::create(contextWithTimeBase(1, 48000), 2, 0, 0, Error(Error::kNoError));
    for (const int64_t pts : {191488, 192512, 193536}) {
      const int64_t own = pts + each.shiftMs * 48;
      fragment->addPacket(own * 1000 / 48000 - each.shiftMs, packetAt(own, 1024, 0, 1));
    }
    EXPECT_EQ(fragment->findPacketHolding(each.timeMs) - fragment->getPackets().begin(), each.held);
  }
  const Fragment::Ptr empty =
      Fragment::create(contextWithTimeBase(1, 48000), 2, 0, 0, Error(Error::kNoError));
  EXPECT_EQ(empty->findPacketHolding(4000), empty->getPackets().end());
}

TEST(FragmentTest, WarmupStartsAtMostTheOffsetBefore) {
  test::ScopedSettings settings(R"({"zarnel": {"device": {"codecWarmup": {"packetOffset": 2}}}})");
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 1000), 0, 0, 0, Error(Error::kNoError));
  for (int64_t ms = 0; ms < 8; ++ms) fragment->addPacket(ms, packetAt(ms, 1, 0, 1));
  const auto begin = fragment->getPackets().begin();
  EXPECT_EQ(fragment->getWarmupStart(begin + 5), begin + 3);
  EXPECT_EQ(fragment->getWarmupStart(begin + 2), begin);
  EXPECT_EQ(fragment->getWarmupStart(begin + 1), begin);
  EXPECT_EQ(fragment->getWarmupStart(begin), begin);
}

TEST(FragmentTest, WarmupOffsetComesFromTheSettings) {
  test::ScopedSettings settings(R"({"zarnel": {"device": {"codecWarmup": {"packetOffset": 5}}}})");
  EXPECT_EQ(Fragment::create(nullptr, 0, 0, 0, Error(Error::kNoError))->getWarmupPacketOffset(), 5);
}

TEST(FragmentTest, WarmsUpARealDecoderAndReportsARefusedPacket) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.aacPath.empty());
  const std::vector<Fragment::Ptr> fragments = test::demuxFragments(media.aacPath, 20);
  ASSERT_GE(fragments.size(), 2u);
  const Fragment::Ptr& fragment = fragments[1];
  EXPECT_EQ(fragment->warmUpCodec(fragment->getPacketAt(5)).getCode(), Error::kNoError);
  EXPECT_EQ(fragment->warmUpCodec(fragment->getPacketAt(0)).getCode(), Error::kNoError);

  // A fragment whose packet the decoder cannot take: an AAC decoder fed garbage.
  const Fragment::Ptr broken =
      Fragment::create(fragment->getCodecContext(), 9, 0, 0, Error(Error::kNoError));
  std::shared_ptr<AVPacket> garbage(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  ASSERT_EQ(av_new_packet(garbage.get(), 64), 0);
  for (int i = 0; i < 64; ++i) garbage->data[i] = static_cast<uint8_t>(0xFF - i);
  broken->addPacket(0, garbage);
  LogCapture log;
  EXPECT_EQ(broken->warmUpCodec(broken->getPacketAt(0)).getCode(), Error::kDecodeFailed);
  EXPECT_TRUE(log.waitFor("FFmpeg failed to decode warmup frame with code: ", test::kPoolTimeout));
}

TEST(FragmentTest, RealFragmentTimesFollowItsPackets) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.fragmentedPath.empty());
  const std::vector<test::DemuxedPacket> packets = test::demuxPackets(media.fragmentedPath);
  const std::vector<Fragment::Ptr> fragments = test::demuxFragments(media.fragmentedPath, 43);
  ASSERT_GE(fragments.size(), 10u);
  size_t offset = 0;
  for (const Fragment::Ptr& fragment : fragments) {
    EXPECT_EQ(fragment->getStartTimeMs(), packets[offset].timestampMs);
    offset += fragment->getPackets().size();
    // The next fragment starts where this one ends (within the ms truncation).
    if (offset < packets.size()) {
      EXPECT_NEAR(fragment->getEndTimeMs(), packets[offset].timestampMs, 1);
    }
  }
  EXPECT_EQ(offset, packets.size());
}

}  // namespace
}  // namespace plenkor
