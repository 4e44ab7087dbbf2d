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
  Ptr copy = std::make_shared<Fragment>(*this);
  copy->mMoreToFollow = true;
  return copy;
}

void Fragment::addPacket(int64_t timestampMs, const std::shared_ptr<AVPacket>& packet) {
  mPackets.push_back(std::make_shared<Packet>(timestampMs, packet));
}

int64_t Fragment::getStartTimeMs() const {
  return mPackets.empty() ? 0 : mPackets.front()->getTimestampMs();
}

int64_t Fragment::getEndTimeMs() const {
  if (mPackets.empty()) return 0;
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

int64_t Fragment::getDurationMs() const { return getEndTimeMs() - getStartTimeMs(); }

int64_t Fragment::getFirstPacketPts() const {
  if (mPackets.empty() || !mPackets.front()->getAVPacket()) return 0;
  return mPackets.front()->getAVPacket()->pts;
}

uint32_t Fragment::getFirstBytePosition() const {
  if (mPackets.empty() || !mPackets.front()->getAVPacket()) return 0;
  return static_cast<uint32_t>(mPackets.front()->getAVPacket()->pos);
}

uint32_t Fragment::getLastBytePosition() const {
  if (mPackets.empty() || !mPackets.back()->getAVPacket()) return 0;
  const AVPacket& last = *mPackets.back()->getAVPacket();
  return static_cast<uint32_t>(last.pos + last.size - 1);
}

uint32_t Fragment::getByteSpan() const {
  if (mPackets.empty()) return 0;
  return getLastBytePosition() - getFirstBytePosition() - 1;
}

Fragment::PacketIterator Fragment::getPacketAt(uint32_t position) const {
  if (position >= mPackets.size()) return mPackets.end();
  return mPackets.begin() + position;
}

Fragment::PacketIterator Fragment::findPacketAtOrAfter(int64_t timeMs) const {
  return std::lower_bound(mPackets.begin(), mPackets.end(), timeMs,
                          [](const std::shared_ptr<Packet>& packet, int64_t time) {
                            return packet->getTimestampMs() < time;
                          });
}

bool Fragment::packetStartsAfter(const Packet& packet, int64_t timeMs) const {
  const AVRational timeBase = mCodecContext ? mCodecContext->pkt_timebase : AVRational{0, 1};
  const AVPacket* raw = packet.getAVPacket().get();
  if (timeBase.num <= 0 || timeBase.den <= 0 || raw == nullptr || raw->pts == AV_NOPTS_VALUE) {
    return packet.getTimestampMs() > timeMs;
  }
  return av_compare_ts(raw->pts - mTimelineOffset, timeBase, timeMs, AVRational{1, 1000}) > 0;
}

Fragment::PacketIterator Fragment::findPacketHolding(int64_t timeMs) const {
  if (mPackets.empty()) return mPackets.end();
  const PacketIterator after =
      std::upper_bound(mPackets.begin(), mPackets.end(), timeMs,
                       [this](int64_t time, const std::shared_ptr<Packet>& packet) {
                         return packetStartsAfter(*packet, time);
                       });
  return after == mPackets.begin() ? after : std::prev(after);
}

bool Fragment::startsAfter(int64_t timeMs) const {
  return !mPackets.empty() && packetStartsAfter(*mPackets.front(), timeMs);
}

int64_t Fragment::toStreamTime(int64_t timeMs) const {
  const AVRational timeBase = mCodecContext ? mCodecContext->pkt_timebase : AVRational{0, 1};
  if (timeBase.num <= 0 || timeBase.den <= 0) return timeMs;
  return av_rescale_q(timeMs, AVRational{1, 1000}, timeBase) + mTimelineOffset;
}

bool Fragment::coveredEndTicks(int64_t& ticks, int& num, int& den) const {
  if (mPackets.empty() || !mCodecContext) return false;
  const AVRational timeBase = mCodecContext->pkt_timebase;
  const AVPacket* last = mPackets.back()->getAVPacket().get();
  if (timeBase.num <= 0 || timeBase.den <= 0 || last == nullptr || last->pts == AV_NOPTS_VALUE) {
    return false;
  }
  int64_t duration = last->duration;
  if (duration <= 0 && mCodecContext->frame_size > 0 && mCodecContext->sample_rate > 0) {
    duration = av_rescale_q(mCodecContext->frame_size, AVRational{1, mCodecContext->sample_rate},
                            timeBase);
  }
  ticks = last->pts - mTimelineOffset + std::max<int64_t>(duration, 0);
  num = timeBase.num;
  den = timeBase.den;
  return true;
}

int64_t Fragment::getLastCoveredMs() const {
  if (mPackets.empty()) return 0;
  int64_t endTicks = 0;
  int num = 0;
  int den = 1;
  if (!coveredEndTicks(endTicks, num, den)) return getEndTimeMs();
  // Rounded up, the first whole ms at or after the end, which lies outside.
  return av_rescale_rnd(endTicks, int64_t{num} * 1000, den, AV_ROUND_UP) - 1;
}

std::optional<long double> Fragment::getCoveredEndSeconds() const {
  int64_t endTicks = 0;
  int num = 0;
  int den = 1;
  if (!coveredEndTicks(endTicks, num, den)) return std::nullopt;
  return static_cast<long double>(endTicks) * num / den;
}

Fragment::PacketIterator Fragment::getWarmupStart(PacketIterator position) const {
  if (position - mPackets.begin() <= static_cast<std::ptrdiff_t>(mWarmupPacketOffset)) {
    return mPackets.begin();
  }
  return position - mWarmupPacketOffset;
}

Error Fragment::warmUpCodec(PacketIterator position) const {
  if (!mCodecContext || position == mPackets.end()) return Error(Error::kNoError);
  avcodec_flush_buffers(mCodecContext.get());
  return decodeForWarmUp(*mCodecContext, getWarmupStart(position), std::next(position));
}

}  // namespace plenkor
