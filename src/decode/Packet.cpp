#include "decode/Packet.h"

#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

namespace plenkor {

Packet::Packet(int64_t timestampMs, std::shared_ptr<AVPacket> packet)
    : mPacket(std::move(packet)), mTimestampMs(timestampMs) {}

Packet::~Packet() {
  if (mPacket) av_packet_unref(mPacket.get());
}

}  // namespace plenkor
