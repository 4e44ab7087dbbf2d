/*
 * Holds a run of demuxed packets beside the decoder context they belong to, and answers where that
 * run starts, ends and holds a given time. Packets are appended first; the time queries then read
 * the ends of the list or search it by halving. Two measures of time run side by side: the whole
 * milliseconds given with each packet, and the exact pts less the timeline offset, which needs the
 * context's packet time base and falls back to milliseconds without it. Warming up flushes the
 * decoder and feeds it the packets leading to a position.
 */
#include "decode/Fragment.h"

#include "config/SettingsKeys.h"

#include <algorithm>
#include <iterator>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

namespace plenkor {
namespace {

// Whether the packet starts after `timeMs` of the track's timeline, its pts
// `offset` ticks after that timeline.
bool packetStartsAfter(const Packet& packet, int64_t timeMs, const AVCodecContext* context,
                       int64_t offset) {
  // 0/1 stands for no time base, so a null context fails the check below and the whole
  // milliseconds decide.
  const AVRational timeBase = context ? context->pkt_timebase : AVRational{0, 1};
  const AVPacket* raw = packet.getAVPacket().get();
  if (timeBase.num <= 0 || timeBase.den <= 0 || raw == nullptr || raw->pts == AV_NOPTS_VALUE) {
    return packet.getTimestampMs() > timeMs;
  }
  // Compared across the two time bases without rounding either: 192512 ticks of 1/48000 s is
  // 4010.67 ms and counts as after 4010, while 192480 ticks is exactly 4010 and does not.
  return av_compare_ts(raw->pts - offset, timeBase, timeMs, AVRational{1, 1000}) > 0;
}

// Where the last packet's audio ends, in ticks of num/den seconds of the
// track's timeline; false without packets or a time base.
bool coveredEndTicks(const Fragment::Packets& packets, const AVCodecContext* context,
                     int64_t offset, int64_t& ticks, int& num, int& den) {
  if (packets.empty() || context == nullptr) return false;
  const AVRational timeBase = context->pkt_timebase;
  const AVPacket* last = packets.back()->getAVPacket().get();
  if (timeBase.num <= 0 || timeBase.den <= 0 || last == nullptr || last->pts == AV_NOPTS_VALUE) {
    return false;
  }
  int64_t duration = last->duration;
  // A packet without a duration is taken to hold one codec frame: 1024 samples at 44100 Hz become
  // 2090 ticks of 1/90000 s.
  if (duration <= 0 && context->frame_size > 0 && context->sample_rate > 0) {
    duration = av_rescale_q(context->frame_size, AVRational{1, context->sample_rate}, timeBase);
  }
  ticks = last->pts - offset + std::max<int64_t>(duration, 0);
  num = timeBase.num;
  den = timeBase.den;
  return true;
}

}  // namespace

// The warm-up offset is read from the settings once, here; snapshots copy the value rather than
// read it again.
Fragment::Fragment(std::shared_ptr<AVCodecContext> codecContext, int32_t index,
                   int32_t qualityIndex, int32_t quality, const Error& error)
    : mCodecContext(std::move(codecContext)),
      mIndex(index),
      mQualityIndex(qualityIndex),
      mQuality(quality),
      mWarmupPacketOffset(settings::kDeviceCodecWarmupPacketOffset.get()),
      mError(error) {}

Fragment::Ptr Fragment::create(std::shared_ptr<AVCodecContext> codecContext, int32_t index,
                               int32_t qualityIndex, int32_t quality, const Error& error) {
  return std::make_shared<Fragment>(std::move(codecContext), index, qualityIndex, quality, error);
}

Fragment::Ptr Fragment::snapshotSoFar() const {
  // The list is copied while the packets in it are shared, so later addPacket calls on this
  // fragment do not lengthen the snapshot.
  Ptr copy = std::make_shared<Fragment>(*this);
  copy->mMoreToFollow = true;
  return copy;
}

// Nothing sorts the packets, so they must be added in ascending time or the binary searches below
// give wrong positions.
void Fragment::addPacket(int64_t timestampMs, const std::shared_ptr<AVPacket>& packet) {
  mPackets.push_back(std::make_shared<Packet>(timestampMs, packet));
}

int64_t Fragment::getStartTimeMs() const {
  return mPackets.empty() ? 0 : mPackets.front()->getTimestampMs();
}

int64_t Fragment::getEndTimeMs() const {
  if (mPackets.empty()) return 0;
  // Stays 0 without a time base, so the end is then the last packet's start.
  double msPerTick = 0.0;
  if (mCodecContext && mCodecContext->pkt_timebase.num != 0 &&
      mCodecContext->pkt_timebase.den != 0) {
    msPerTick = static_cast<double>(mCodecContext->pkt_timebase.num) /
                static_cast<double>(mCodecContext->pkt_timebase.den) * 1000.0;
  }
  const Packet& last = *mPackets.back();
  const int64_t lastDuration = last.getAVPacket() ? last.getAVPacket()->duration : 0;
  int64_t end = static_cast<int64_t>(static_cast<double>(last.getTimestampMs()) +
                                     static_cast<double>(lastDuration) * msPerTick);
  // A fragment that starts before 0 ends earlier by as much.
  const int64_t start = getStartTimeMs();
  if (start < 0) end += start;
  return end;
}

// With a start of -20 and a last packet ending at 1000, the end is given as 980 and the duration
// as 1000.
int64_t Fragment::getDurationMs() const { return getEndTimeMs() - getStartTimeMs(); }

int64_t Fragment::getFirstPacketPts() const {
  if (mPackets.empty() || !mPackets.front()->getAVPacket()) return 0;
  return mPackets.front()->getAVPacket()->pts;
}

uint32_t firstBytePositionOf(const Fragment& fragment) {
  const Fragment::Packets& packets = fragment.getPackets();
  if (packets.empty() || !packets.front()->getAVPacket()) return 0;
  return static_cast<uint32_t>(packets.front()->getAVPacket()->pos);
}

uint32_t lastBytePositionOf(const Fragment& fragment) {
  const Fragment::Packets& packets = fragment.getPackets();
  if (packets.empty() || !packets.back()->getAVPacket()) return 0;
  const AVPacket& last = *packets.back()->getAVPacket();
  // The last byte is inclusive: a packet of 200 bytes at 1000 ends at 1199.
  return static_cast<uint32_t>(last.pos + last.size - 1);
}

uint32_t byteSpanOf(const Fragment& fragment) {
  if (fragment.getPackets().empty()) return 0;
  return lastBytePositionOf(fragment) - firstBytePositionOf(fragment) - 1;
}

Fragment::PacketIterator nthPacket(const Fragment& fragment, uint32_t position) {
  const Fragment::Packets& packets = fragment.getPackets();
  // Checked first, because moving an iterator beyond end() is undefined.
  if (position >= packets.size()) return packets.end();
  return packets.begin() + position;
}

Fragment::PacketIterator Fragment::findPacketAtOrAfter(int64_t timeMs) const {
  return std::lower_bound(mPackets.begin(), mPackets.end(), timeMs,
                          [](const std::shared_ptr<Packet>& packet, int64_t time) {
                            return packet->getTimestampMs() < time;
                          });
}

Fragment::PacketIterator Fragment::findPacketHolding(int64_t timeMs) const {
  if (mPackets.empty()) return mPackets.end();
  // Finds the first packet starting after the time; the one before it is the answer. With starts
  // at 0, 21.33 and 42.67 ms, a time of 30 finds the third and returns the second. A time past all
  // the audio gives the last packet.
  const PacketIterator after = std::upper_bound(
      mPackets.begin(), mPackets.end(), timeMs,
      [this](int64_t time, const std::shared_ptr<Packet>& packet) {
        return packetStartsAfter(*packet, time, mCodecContext.get(), mTimelineOffset);
      });
  return after == mPackets.begin() ? after : std::prev(after);
}

bool Fragment::startsAfter(int64_t timeMs) const {
  return !mPackets.empty() &&
         packetStartsAfter(*mPackets.front(), timeMs, mCodecContext.get(), mTimelineOffset);
}

int64_t Fragment::toStreamTime(int64_t timeMs) const {
  const AVRational timeBase = mCodecContext ? mCodecContext->pkt_timebase : AVRational{0, 1};
  if (timeBase.num <= 0 || timeBase.den <= 0) return timeMs;
  // The offset is added here and subtracted in packetStartsAfter; the two must keep opposite
  // signs.
  return av_rescale_q(timeMs, AVRational{1, 1000}, timeBase) + mTimelineOffset;
}

// An end at 4010.67 ms rounds up to 4011 and gives 4010; an end at exactly 4010 gives 4009, since
// that millisecond already belongs to what follows.
int64_t Fragment::getLastCoveredMs() const {
  if (mPackets.empty()) return 0;
  int64_t endTicks = 0;
  int num = 0;
  int den = 1;
  if (!coveredEndTicks(mPackets, mCodecContext.get(), mTimelineOffset, endTicks, num, den)) {
    return getEndTimeMs();
  }
  // Rounded up, the first whole ms at or after the end, which lies outside.
  return av_rescale_rnd(endTicks, int64_t{num} * 1000, den, AV_ROUND_UP) - 1;
}

std::optional<long double> Fragment::getCoveredEndSeconds() const {
  int64_t endTicks = 0;
  int num = 0;
  int den = 1;
  if (!coveredEndTicks(mPackets, mCodecContext.get(), mTimelineOffset, endTicks, num, den)) {
    return std::nullopt;
  }
  // Widened before multiplying, so the product cannot overflow 64-bit integers.
  return static_cast<long double>(endTicks) * num / den;
}

Fragment::PacketIterator warmupStartOf(const Fragment& fragment,
                                       Fragment::PacketIterator position) {
  const Fragment::PacketIterator first = fragment.getPackets().begin();
  const uint16_t offset = fragment.getWarmupPacketOffset();
  // Compared as a distance, since stepping back before the first packet is undefined. With an
  // offset of 3, position 2 gives the first packet and position 10 gives packet 7.
  if (position - first <= static_cast<std::ptrdiff_t>(offset)) return first;
  return position - offset;
}

// Const for the fragment, yet it changes the decoder, which other fragments may share: whatever
// state they left in it is lost.
Error Fragment::warmUpCodec(PacketIterator position) const {
  if (!mCodecContext || position == mPackets.end()) return Error(Error::kNoError);
  avcodec_flush_buffers(mCodecContext.get());
  // The end of the range is exclusive, hence std::next to include `position` itself; this is also
  // why end() is turned away above.
  return decodeForWarmUp(*mCodecContext, warmupStartOf(*this, position), std::next(position));
}

}  // namespace plenkor
