// One demuxed packet of a fragment with its presentation time in ms.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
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

}  // namespace plenkor
