// The fragment builder of HLS segments: a FragmentBuilder whose packet times
// count from the start of the track. MPEG-TS segments carry the muxer's own
// timestamps, which rarely start at 0 (ffmpeg's start at 1.4 s); positions,
// seeks and the manifest's fragment times all count from the track's start.
//
// The first packet of the first segment sets where the track starts in the
// stream's timeline. A later segment parsed before it, or one whose times do
// not continue that timeline (ADTS segments each start at 0), is placed by
// its playlist time. Used by one thread at a time, as its base.
#pragma once

#include "decode/FragmentBuilder.h"
#include "decode/FragmentLocator.h"

#include <cstdint>
#include <optional>

namespace plenkor {

class HLSFragmentBuilder : public FragmentBuilder {
 public:
  HLSFragmentBuilder() = default;
  ~HLSFragmentBuilder() override;

  Error open(const std::shared_ptr<IOContextBuffer>& buffer,
             const FragmentLocator& request) override;
  std::shared_ptr<AVPacket> readNextPacket(int& status, int64_t& timeMs) override;

 protected:
  int64_t timelineOffset() const override { return mSegmentOffset.value_or(0); }

 private:
  // The segment being read.
  FragmentLocator mSegment;
  // Stream time minus track time for the segment being read, in the
  // stream's time base: whole ms would misplace a timeline that starts
  // between two (at 1421.33 ms) by a part of one. Empty until its first
  // packet.
  std::optional<int64_t> mSegmentOffset;
  // Where the first segment's first packet lies in the stream's timeline,
  // in its time base.
  std::optional<int64_t> mTrackStart;
};

}  // namespace plenkor
