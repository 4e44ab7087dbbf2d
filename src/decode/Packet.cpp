#include "decode/Packet.h"

#include <cmath>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

namespace plenkor {

int64_t packetTimeMs(int64_t ticks, double msPerTick) {
  // About 127,000 years: sums and differences of such times stay in range.
  constexpr double kLimit = 4.0e15;
  const double ms = static_cast<double>(ticks) * msPerTick;
  if (std::isnan(ms)) return 0;
  if (ms >= kLimit) return static_cast<int64_t>(kLimit);
  if (ms <= -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(ms);
}

Packet::Packet(int64_t timestampMs, std::shared_ptr<AVPacket> packet)
    : mPacket(std::move(packet)), mTimestampMs(timestampMs) {}

Packet::~Packet() {
  if (mPacket) av_packet_unref(mPacket.get());
}

}  // namespace plenkor
