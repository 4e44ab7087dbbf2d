// One demuxed packet of a fragment with its presentation time in ms.
#pragma once

#include "core/Error.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

namespace plenkor {

// A packet time in ms, for a stream whose ticks last `msPerTick` ms (its
// time base times 1000); a timestamp far beyond any real file (a damaged or
// hostile one) saturates instead of overflowing the conversion.
int64_t packetTimeMs(int64_t ticks, double msPerTick);

class Packet {
 public:
  Packet(int64_t timestampMs, std::shared_ptr<AVPacket> packet);
  // Unreferences the packet's data before the shared pointer goes.
  ~Packet();

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  const std::shared_ptr<AVPacket>& getAVPacket() const { return mPacket; }
  int64_t getTimestampMs() const { return mTimestampMs; }
  // For a reader that fills the same packet again once nobody else holds it.
  void setTimestampMs(int64_t timestampMs) { mTimestampMs = timestampMs; }

 private:
  std::shared_ptr<AVPacket> mPacket;
  int64_t mTimestampMs;
};

using Packets = std::vector<std::shared_ptr<Packet>>;

// Decodes the packets from `first` up to, not including, `last` and drops
// the audio they give: the decoder then holds the state that the packet
// after them needs to sound as in a decode from the start (the overlap of
// the frame before, the bits an MP3 frame takes from the frames before it,
// a codec's pre-roll). kDecodeFailed when FFmpeg refuses one; throws
// std::runtime_error when no frame can be allocated.
Error decodeForWarmUp(AVCodecContext& context, Packets::const_iterator first,
                      Packets::const_iterator last);

}  // namespace plenkor
