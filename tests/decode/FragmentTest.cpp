/*
 * Checks what a Fragment derives from the packets added to it: start and end times, byte
 * positions, packet lookups, clock conversion and the warm-up of a decoder. The arithmetic tests
 * build fragments by hand, from a codec context that carries little more than a packet time base
 * and from packets that hold numbers but no audio. Where the packets run on a clock of their own,
 * the timeline offset is set before the first packet is added. The last two tests use demuxed
 * media instead, since warming up needs a decoder that really decodes and real packets show
 * whether neighbouring fragments join up.
 */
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

// No codec is attached, so such a context serves for time arithmetic but cannot decode. The
// deleter passes the address of its own parameter because avcodec_free_context takes a pointer to
// the pointer and sets it to null.
std::shared_ptr<AVCodecContext> contextWithTimeBase(int num, int den) {
  std::shared_ptr<AVCodecContext> context(avcodec_alloc_context3(nullptr),
                                          [](AVCodecContext* c) { avcodec_free_context(&c); });
  context->pkt_timebase = AVRational{num, den};
  return context;
}

// The packet gets a size but no payload: data stays null. That is enough for times and byte
// positions, while a test that decodes has to allocate real bytes with av_new_packet.
std::shared_ptr<AVPacket> packetAt(int64_t pts, int64_t duration, int64_t pos, int size) {
  std::shared_ptr<AVPacket> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  packet->pts = pts;
  packet->duration = duration;
  packet->pos = pos;
  packet->size = size;
  return packet;
}

// With a null context and no packets there is nothing to compute from, yet each getter must still
// answer. The index, quality index, quality and error come back as they were passed in.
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
  EXPECT_EQ(firstBytePositionOf(*fragment), 0u);
  EXPECT_EQ(lastBytePositionOf(*fragment), 0u);
  EXPECT_EQ(byteSpanOf(*fragment), 0u);
  EXPECT_EQ(nthPacket(*fragment, 0), fragment->getPackets().end());
  EXPECT_EQ(fragment->getFetchResults().getCacheStatus(), TrackComponentFetchResults::kUnknown);
  EXPECT_FALSE(fragment->followsWarmup());
  EXPECT_EQ(fragment->getStreamDuration(), 0);
  // Warming up to the end iterator of an empty fragment counts as success, even with a null codec
  // context and an error stored in the fragment.
  EXPECT_EQ(fragment->warmUpCodec(fragment->getPackets().end()).getCode(), Error::kNoError);
}

// Packets at -23, 0, 23, ..., 9977 ms; the last lasts 1024 ticks of 1/44100 s.
// The end is trunc(9977 + 23.219...) moved back by the negative start.
TEST(FragmentTest, EndTimeAddsLastPacketDurationAndANegativeStart) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 44100), 0, 0, 0, Error(Error::kNoError));
  fragment->addPacket(-23, packetAt(-1024, 1024, 100, 10));
  // The packets in between are filler: the values checked below follow from the first packet and
  // the one at 9977 ms.
  for (int64_t ms = 0; ms < 9977; ms += 23)
    fragment->addPacket(ms, packetAt(ms * 44, 1024, 200, 10));
  fragment->addPacket(9977, packetAt(440000, 1024, 5000, 371));
  EXPECT_EQ(fragment->getStartTimeMs(), -23);
  // 1024 / 44100 s is 23.219 ms, so the sum is 10000.219, cut to 10000, and the start of -23 moves
  // it back to 9977. The duration is then 9977 - (-23) = 10000.
  EXPECT_EQ(fragment->getEndTimeMs(), 9977);
  EXPECT_EQ(fragment->getDurationMs(), 10000);
  EXPECT_EQ(fragment->getFirstPacketPts(), -1024);
  EXPECT_EQ(firstBytePositionOf(*fragment), 100u);
  // The last byte is inclusive: the last packet begins at 5000 and holds 371 bytes, so it ends at
  // 5000 + 371 - 1 = 5370.
  EXPECT_EQ(lastBytePositionOf(*fragment), 5370u);
  EXPECT_EQ(byteSpanOf(*fragment), 5269u);
}

TEST(FragmentTest, WithoutAPacketTimeBaseTheLastDurationCountsAsZero) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(0, 0), 0, 0, 0, Error(Error::kNoError));
  // A 0/0 time base gives the 1024 ticks no length in ms, so the end is the last packet's own
  // time, 100 + 0.
  fragment->addPacket(100, packetAt(0, 1024, 0, 1));
  EXPECT_EQ(fragment->getEndTimeMs(), 100);
}

TEST(FragmentTest, FindsPacketsByTimeAndPosition) {
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 1000), 0, 0, 0, Error(Error::kNoError));
  for (int64_t ms : {0, 10, 20, 30}) fragment->addPacket(ms, packetAt(ms, 10, ms, 1));
  const auto& packets = fragment->getPackets();
  // The search is by start time and takes the first packet that starts at or after the given one.
  // An exact 20 finds the third packet and 21 moves on to the fourth. 31 finds nothing, although
  // the last packet lasts until 40 ms.
  EXPECT_EQ(fragment->findPacketAtOrAfter(20), packets.begin() + 2);
  EXPECT_EQ(fragment->findPacketAtOrAfter(21), packets.begin() + 3);
  EXPECT_EQ(fragment->findPacketAtOrAfter(-5), packets.begin());
  EXPECT_EQ(fragment->findPacketAtOrAfter(31), packets.end());
  EXPECT_EQ(nthPacket(*fragment, 3), packets.begin() + 3);
  EXPECT_EQ(nthPacket(*fragment, 4), packets.end());
}

// By the packets' own times, not their whole-ms ones: 48 kHz AAC packets at
// 3989.33, 4010.67 and 4032 ms are given 3989, 4010 and 4032. A playlist's
// segments may carry a clock of their own, 1400 ms or 1421.33 ms (68224
// ticks) after the track's: whole ms would put 4010 ms after the second
// packet's start at 1421.33 ms.
TEST(FragmentTest, FindsThePacketHoldingATimeByItsOwnTimestamp) {
  const struct {
    const char* name;
    int64_t offset;  // the packets' own clock less the track's, in ticks
    int64_t timeMs;
    // Index of the expected packet. Times outside the fragment settle on its nearest end: 3000 ms
    // gives packet 0 and 9000 ms gives packet 2.
    std::ptrdiff_t held;
    bool startsAfter;  // the first packet starts after the time
  } cases[] = {
      {"inside the first", 0, 4000, 0, false},
      {"on the second's whole ms", 0, 4010, 0, false},
      {"inside the second", 0, 4011, 1, false},
      {"on the third", 0, 4032, 2, false},
      {"past the last", 0, 9000, 2, false},
      {"on the first's whole ms", 0, 3989, 0, true},
      {"before the first", 0, 3000, 0, true},
      {"shifted, on the second", 1400 * 48, 4010, 0, false},
      {"shifted, inside the second", 1400 * 48, 4011, 1, false},
      {"off the whole ms, on the second's whole ms", 68224, 4010, 0, false},
      {"off the whole ms, inside the second", 68224, 4011, 1, false},
      {"off the whole ms, on the first's whole ms", 68224, 3989, 0, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Fragment::Ptr fragment =
        Fragment::create(contextWithTimeBase(1, 48000), 2, 0, 0, Error(Error::kNoError));
    fragment->setTimelineOffset(each.offset);
    // The whole-ms time is taken from the track's clock and cut: 192512 ticks are 4010.67 ms and
    // become 4010. The packet itself carries the shifted pts, so the lookup has to take the offset
    // into account.
    for (const int64_t pts : {191488, 192512, 193536})
      fragment->addPacket(pts * 1000 / 48000, packetAt(pts + each.offset, 1024, 0, 1));
    // In ticks, 4010 ms is 192480, still before the second packet at 192512, so the first one
    // holds it; 4011 ms is 192528 and falls in the second. An offset moves both sides alike and
    // leaves the answer unchanged.
    EXPECT_EQ(fragment->findPacketHolding(each.timeMs) - fragment->getPackets().begin(), each.held);
    // 3989 ms is tick 191472, before the first packet at 191488. The lookup still returns that
    // packet, and startsAfter is what tells the caller that the time lies ahead of it.
    EXPECT_EQ(fragment->startsAfter(each.timeMs), each.startsAfter);
  }
  // Without packets the lookup returns end(), which must not be dereferenced, and startsAfter
  // answers false rather than true.
  const Fragment::Ptr empty =
      Fragment::create(contextWithTimeBase(1, 48000), 2, 0, 0, Error(Error::kNoError));
  EXPECT_EQ(empty->findPacketHolding(4000), empty->getPackets().end());
  EXPECT_FALSE(empty->startsAfter(4000));
}

// The last whole ms the audio covers, where a seek still lies in the
// fragment: the first DASH segment of 48 kHz AAC runs from its lead-in at
// -21.33 ms to 1984 ms, though its end time is moved back by the lead-in.
TEST(FragmentTest, LastCoveredMsIsTheLastWholeMsBeforeTheAudioEnds) {
  // The end time and the last covered ms differ after a lead-in. In the first case the audio ends
  // at tick 94208 + 1024 = 95232, exactly 1984 ms, so the last ms inside is 1983. The end time is
  // trunc(1962 + 21.33) = 1983, moved back by the start of -21 to 1962.
  const struct {
    const char* name;
    int den;
    int64_t offset;
    int64_t firstPts;
    int64_t lastPts;
    int64_t lastDuration;  // 0: one codec frame of 1024 samples at 48 kHz
    int64_t endTimeMs;
    int64_t lastCoveredMs;
  } cases[] = {
      {"ends on a whole ms, after a lead-in", 48000, 0, -1024, 94208, 1024, 1962, 1983},
      {"ends between two ms", 48000, 0, 95232, 190464, 1024, 3989, 3989},
      {"last duration unknown", 48000, 0, 95232, 190464, 0, 3968, 3989},
      {"on a clock 1421.33 ms later", 90000, 127920, 127920, 127920 + 92 * 1920, 1920, 1983, 1983},
      {"on a clock 1421.33 ms later, ends between", 90000, 127920, 127920, 127920 + 92 * 1920 + 960,
       1920, 1994, 1994},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::shared_ptr<AVCodecContext> context = contextWithTimeBase(1, each.den);
    // These two fields matter when the last packet's duration is 0: one frame of 1024 samples at
    // 48000 Hz lasts 21.33 ms, which takes the audio from 3968 to 3989.33 ms. The end time does
    // not use them and stays at 3968.
    context->frame_size = 1024;
    context->sample_rate = 48000;
    const Fragment::Ptr fragment = Fragment::create(context, 1, 0, 0, Error(Error::kNoError));
    fragment->setTimelineOffset(each.offset);
    // Integer division cuts towards zero, so the lead-in at -21.33 ms becomes -21, not -22.
    const auto trackMs = [&](int64_t pts) { return (pts - each.offset) * 1000 / each.den; };
    fragment->addPacket(trackMs(each.firstPts), packetAt(each.firstPts, 0, 0, 1));
    fragment->addPacket(trackMs(each.lastPts), packetAt(each.lastPts, each.lastDuration, 0, 1));
    EXPECT_EQ(fragment->getEndTimeMs(), each.endTimeMs);
    EXPECT_EQ(fragment->getLastCoveredMs(), each.lastCoveredMs);
  }
}

// Track times in the packets' time base: what the decoder's cut compares
// with the decoded frames' timestamps.
TEST(FragmentTest, TurnsTrackTimesIntoStreamTimes) {
  const struct {
    const char* name;
    int num;
    int den;
    int64_t offset;
    int64_t timeMs;
    // Time in ticks plus the offset: 1983 ms at 90 kHz is 178470, and 178470 + 127920 = 306390. A
    // time before the start stays negative, and without a time base the ms value is handed back
    // unchanged.
    int64_t streamTime;
  } cases[] = {
      {"48 kHz, same clock", 1, 48000, 0, 1983, 95184},
      {"48 kHz, 1421.33 ms later", 1, 48000, 68224, 1983, 163408},
      {"90 kHz, 1421.33 ms later", 1, 90000, 127920, 1983, 306390},
      {"44.1 kHz, before the start", 1, 44100, 0, -10, -441},
      {"no time base", 0, 0, 0, 1983, 1983},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Fragment::Ptr fragment =
        Fragment::create(contextWithTimeBase(each.num, each.den), 1, 0, 0, Error(Error::kNoError));
    fragment->setTimelineOffset(each.offset);
    EXPECT_EQ(fragment->toStreamTime(each.timeMs), each.streamTime);
  }
}

TEST(FragmentTest, WarmupStartsAtMostTheOffsetBefore) {
  test::ScopedSettings settings(R"({"zarnel": {"device": {"codecWarmup": {"packetOffset": 2}}}})");
  const Fragment::Ptr fragment =
      Fragment::create(contextWithTimeBase(1, 1000), 0, 0, 0, Error(Error::kNoError));
  for (int64_t ms = 0; ms < 8; ++ms) fragment->addPacket(ms, packetAt(ms, 1, 0, 1));
  const auto begin = fragment->getPackets().begin();
  // With an offset of 2 the warm-up for packet 5 starts at packet 3. For packets 2, 1 and 0 it
  // starts at the first packet, as the step back must not leave the container.
  EXPECT_EQ(warmupStartOf(*fragment, begin + 5), begin + 3);
  EXPECT_EQ(warmupStartOf(*fragment, begin + 2), begin);
  EXPECT_EQ(warmupStartOf(*fragment, begin + 1), begin);
  EXPECT_EQ(warmupStartOf(*fragment, begin), begin);
}

TEST(FragmentTest, WarmupOffsetComesFromTheSettings) {
  // The 5 differs from the 2 in the test above, so a number fixed in the code could not satisfy
  // both.
  test::ScopedSettings settings(R"({"zarnel": {"device": {"codecWarmup": {"packetOffset": 5}}}})");
  EXPECT_EQ(Fragment::create(nullptr, 0, 0, 0, Error(Error::kNoError))->getWarmupPacketOffset(), 5);
}

TEST(FragmentTest, WarmsUpARealDecoderAndReportsARefusedPacket) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.aacPath.empty());
  const std::vector<Fragment::Ptr> fragments = test::demuxFragments(media.aacPath, 20);
  ASSERT_GE(fragments.size(), 2u);
  const Fragment::Ptr& fragment = fragments[1];
  // Packet 5 has packets before it to warm up with, while packet 0 has none; both must succeed on
  // the same decoder, one after the other.
  EXPECT_EQ(fragment->warmUpCodec(nthPacket(*fragment, 5)).getCode(), Error::kNoError);
  EXPECT_EQ(fragment->warmUpCodec(nthPacket(*fragment, 0)).getCode(), Error::kNoError);

  // A fragment whose packet the decoder cannot take: an AAC decoder fed garbage.
  const Fragment::Ptr broken =
      Fragment::create(fragment->getCodecContext(), 9, 0, 0, Error(Error::kNoError));
  // The decoder reads this packet, so it needs real memory: av_new_packet allocates the 64 bytes
  // together with the padding FFmpeg requires behind them.
  std::shared_ptr<AVPacket> garbage(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  ASSERT_EQ(av_new_packet(garbage.get(), 64), 0);
  for (int i = 0; i < 64; ++i) garbage->data[i] = static_cast<uint8_t>(0xFF - i);
  broken->addPacket(0, garbage);
  // The capture has to exist before the warm-up call, or the message could be logged unseen.
  LogCapture log;
  // The garbage is the fragment's one packet and also the target, so the failure shows that the
  // target packet itself goes through the decoder.
  EXPECT_EQ(broken->warmUpCodec(nthPacket(*broken, 0)).getCode(), Error::kDecodeFailed);
  EXPECT_TRUE(log.waitFor("FFmpeg failed to decode warmup frame with code: ", test::kPoolTimeout));
}

TEST(FragmentTest, RealFragmentTimesFollowItsPackets) {
  const test::StreamingTestMedia& media = test::streamingTestMedia();
  ASSERT_FALSE(media.fragmentedPath.empty());
  const std::vector<test::DemuxedPacket> packets = test::demuxPackets(media.fragmentedPath);
  const std::vector<Fragment::Ptr> fragments = test::demuxFragments(media.fragmentedPath, 43);
  ASSERT_GE(fragments.size(), 10u);
  // Index in the flat packet list of the current fragment's first packet. It advances by each
  // fragment's packet count, so a lost or repeated packet shifts the comparisons that follow and
  // makes the final total differ.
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
