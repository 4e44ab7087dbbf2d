/*
 * Bounds packet times, ties a demuxed packet's data to the life of its wrapper, and runs packets
 * through a codec only for the state they leave in it. Warm-up sends one packet, takes out every
 * frame it yields, then sends the next, reusing a single frame.
 */
#include "decode/Packet.h"

#include "core/Log.h"
#include "decode/FFmpegUtil.h"

#include <cmath>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

namespace plenkor {

int64_t packetTimeMs(int64_t ticks, double msPerTick) {
  // About 127,000 years: sums and differences of such times stay in range.
  constexpr double kLimit = 4.0e15;
  const double ms = static_cast<double>(ticks) * msPerTick;
  // NaN, which zero ticks times an infinite tick length gives, would fail both comparisons below
  // and reach a cast that is undefined for it.
  if (std::isnan(ms)) return 0;
  if (ms >= kLimit) return static_cast<int64_t>(kLimit);
  if (ms <= -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(ms);
}

Packet::Packet(int64_t timestampMs, std::shared_ptr<AVPacket> packet)
    : mPacket(std::move(packet)), mTimestampMs(timestampMs) {}

Packet::~Packet() {
  // The data goes even if someone still holds the shared pointer, who then finds an empty packet.
  if (mPacket) av_packet_unref(mPacket.get());
}

Error decodeForWarmUp(AVCodecContext& context, Packets::const_iterator first,
                      Packets::const_iterator last) {
  if (first == last) return Error(Error::kNoError);
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  if (!frame) throw std::runtime_error("Failed to allocate frame to warm up the codec");
  const auto failed = [](int code) {
    ENGINE_LOG(error) << "FFmpeg failed to decode warmup frame with code: "
                      << FFmpegUtil::errorString(code);
    return Error(Error::kDecodeFailed);
  };
  for (Packets::const_iterator packet = first; packet != last; ++packet) {
    int result = avcodec_send_packet(&context, (*packet)->getAVPacket().get());
    if (result < 0 && result != AVERROR(EAGAIN)) return failed(result);
    // One packet may give several frames; the audio itself is not wanted.
    while ((result = avcodec_receive_frame(&context, frame.get())) >= 0) {
      av_frame_unref(frame.get());
    }
    // EAGAIN is the usual way out of the loop: the decoder wants another packet.
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) return failed(result);
  }
  return Error(Error::kNoError);
}

}  // namespace plenkor
