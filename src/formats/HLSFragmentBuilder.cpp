#include "formats/HLSFragmentBuilder.h"

#include <algorithm>
#include <cstdlib>

namespace plenkor {
namespace {

// Playlist times are taken as far as packet times go (the builder saturates
// those at about 4e15 ms), so that no sum or difference of them overflows.
int64_t boundedPlaylistMs(int64_t ms) {
  constexpr int64_t kLimit = 4'000'000'000'000'000;
  return std::clamp<int64_t>(ms, -kLimit, kLimit);
}

}  // namespace

HLSFragmentBuilder::~HLSFragmentBuilder() = default;

Error HLSFragmentBuilder::open(const std::shared_ptr<IOContextBuffer>& buffer,
                               const FragmentLocator& request) {
  mSegment = request;
  mSegmentOffsetMs.reset();
  return FragmentBuilder::open(buffer, request);
}

std::shared_ptr<AVPacket> HLSFragmentBuilder::readNextPacket(int& status, int64_t& timeMs) {
  std::shared_ptr<AVPacket> packet = FragmentBuilder::readNextPacket(status, timeMs);
  if (status < 0) return packet;
  if (!mSegmentOffsetMs) {
    if (mSegment.index == 0) mTrackStartMs = timeMs;
    // Segments without a timeline of their own (ADTS) each start again at 0:
    // one that the track's start would put far from its playlist time is
    // placed by the playlist.
    const int64_t playlistStart = boundedPlaylistMs(mSegment.startTimeMs);
    const int64_t tolerance =
        std::max<int64_t>((boundedPlaylistMs(mSegment.endTimeMs) - playlistStart) / 2, 1);
    const bool followsTrack =
        mTrackStartMs && std::abs(timeMs - *mTrackStartMs - playlistStart) < tolerance;
    mSegmentOffsetMs = followsTrack ? *mTrackStartMs : timeMs - playlistStart;
  }
  timeMs -= *mSegmentOffsetMs;
  return packet;
}

}  // namespace plenkor
