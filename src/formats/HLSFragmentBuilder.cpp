#include "formats/HLSFragmentBuilder.h"

#include "decode/Packet.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace plenkor {
namespace {

// Playlist times are taken as far as packet times go (the builder saturates
// those at about 4e15 ms), so that no sum or difference of them overflows.
int64_t boundedPlaylistMs(int64_t ms) {
  constexpr int64_t kLimit = 4'000'000'000'000'000;
  return std::clamp<int64_t>(ms, -kLimit, kLimit);
}

// a - b, held at the int64 range: timestamps of a damaged or hostile segment
// may lie anywhere in it.
int64_t saturatingDifference(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

HLSFragmentBuilder::~HLSFragmentBuilder() = default;

Error HLSFragmentBuilder::open(const std::shared_ptr<IOContextBuffer>& buffer,
                               const FragmentLocator& request) {
  mSegment = request;
  mSegmentOffset.reset();
  return FragmentBuilder::open(buffer, request);
}

std::shared_ptr<AVPacket> HLSFragmentBuilder::readNextPacket(int& status, int64_t& timeMs) {
  std::shared_ptr<AVPacket> packet = FragmentBuilder::readNextPacket(status, timeMs);
  const AVStream* stream = getAudioStream();
  if (status < 0 || packet->pts == AV_NOPTS_VALUE || stream == nullptr ||
      stream->time_base.num <= 0 || stream->time_base.den <= 0) {
    return packet;
  }
  const AVRational timeBase = stream->time_base;
  const double msPerTick = static_cast<double>(timeBase.num) / timeBase.den * 1000.0;
  if (!mSegmentOffset) {
    if (mSegment.index == 0) mTrackStart = packet->pts;
    // Segments without a timeline of their own (ADTS) each start again at 0:
    // one that the track's start would put far from its playlist time is
    // placed by the playlist.
    const int64_t playlistStart = boundedPlaylistMs(mSegment.startTimeMs);
    const int64_t tolerance =
        std::max<int64_t>((boundedPlaylistMs(mSegment.endTimeMs) - playlistStart) / 2, 1);
    const bool followsTrack =
        mTrackStart &&
        std::abs(timeMs - packetTimeMs(*mTrackStart, msPerTick) - playlistStart) < tolerance;
    mSegmentOffset =
        followsTrack ? *mTrackStart
                     : saturatingDifference(
                           packet->pts, av_rescale_q(playlistStart, AVRational{1, 1000}, timeBase));
  }
  timeMs = packetTimeMs(saturatingDifference(packet->pts, *mSegmentOffset), msPerTick);
  return packet;
}

}  // namespace plenkor
