// One loaded piece of a track after demuxing: its packets in presentation
// order, the decoder context they belong to, its index and quality, the fetch
// results of its request and the result of its load. An error fragment carries
// only an index, a quality and its Error.
//
// Built on the thread of its builder, then handed to the main thread and only
// read from there; immutable once handed on (a fragment still being cut is
// handed on as copies).
#pragma once

#include "core/Error.h"
#include "decode/Packet.h"
#include "metrics/TrackComponentFetchResults.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVPacket;
}

namespace plenkor {

// The track's clip range from its gapless metadata; defined with the gapless reader.
class GaplessInfo;

class Fragment {
 public:
  using Ptr = std::shared_ptr<Fragment>;
  using Packets = std::vector<std::shared_ptr<Packet>>;
  using PacketIterator = Packets::const_iterator;

  Fragment(std::shared_ptr<AVCodecContext> codecContext, int32_t index, int32_t qualityIndex,
           int32_t quality, const Error& error);
  static Ptr create(std::shared_ptr<AVCodecContext> codecContext, int32_t index,
                    int32_t qualityIndex, int32_t quality, const Error& error);

  void addPacket(int64_t timestampMs, const std::shared_ptr<AVPacket>& packet);

  int32_t getIndex() const { return mIndex; }
  int32_t getQualityIndex() const { return mQualityIndex; }
  int32_t getQuality() const { return mQuality; }
  const std::shared_ptr<AVCodecContext>& getCodecContext() const { return mCodecContext; }
  const Packets& getPackets() const { return mPackets; }
  const Error& getError() const { return mError; }
  const TrackComponentFetchResults& getFetchResults() const { return mFetchResults; }
  void setFetchResults(const TrackComponentFetchResults& results) { mFetchResults = results; }

  // Times in ms from the packets' timestamps; 0 without packets.
  int64_t getStartTimeMs() const;
  // The last packet's timestamp plus its duration (in the codec context's
  // packet time base), moved earlier by a negative start.
  int64_t getEndTimeMs() const;
  int64_t getDurationMs() const;
  // The last whole ms of the track's timeline that the fragment's audio
  // covers: where its last packet's audio ends, exactly, not moved by a
  // negative start. A position after it lies in the next fragment.
  int64_t getLastCoveredMs() const;
  // The same end exactly, in seconds of the track's timeline; none without
  // packets or a time base.
  std::optional<long double> getCoveredEndSeconds() const;
  // The first packet's pts in the stream's time base, unconverted.
  int64_t getFirstPacketPts() const;

  // The first packet whose timestamp is not before the time; end() when none.
  PacketIterator findPacketAtOrAfter(int64_t timeMs) const;
  // The last packet that starts at or before the time, by its own timestamp
  // in the stream's time base rather than the whole ms it was given (a
  // packet given 4010 ms may start at 4010.67 ms, after a position at
  // 4010 ms); begin() when the first starts after it, end() without packets.
  PacketIterator findPacketHolding(int64_t timeMs) const;
  // Whether the first packet starts after the time, by the same measure;
  // false without packets.
  bool startsAfter(int64_t timeMs) const;
  // A time of the track's timeline in the stream's time base, the one the
  // packets' and decoded frames' timestamps use; `timeMs` itself without a
  // time base.
  int64_t toStreamTime(int64_t timeMs) const;
  // Flushes the decoder and decodes the warm-up packets up to and including
  // `position`, discarding the audio. kDecodeFailed when FFmpeg refuses one;
  // throws std::runtime_error when no frame can be allocated.
  Error warmUpCodec(PacketIterator position) const;

  const std::shared_ptr<GaplessInfo>& getClipRange() const { return mClipRange; }
  void setClipRange(const std::shared_ptr<GaplessInfo>& clipRange) { mClipRange = clipRange; }
  int64_t getStreamDuration() const { return mStreamDuration; }
  void setStreamDuration(int64_t duration) { mStreamDuration = duration; }
  // The packets stop before the fragment's planned end because its download
  // failed: the failure comes next, never the track's end, even where the
  // fragment is the manifest's last.
  bool isCutShort() const { return mCutShort; }
  void setCutShort(bool cutShort) { mCutShort = cutShort; }
  // The packets of a fragment still being cut, as far as they have arrived:
  // a later copy of the same fragment holds these and more, and a reader at
  // its end goes on in that copy, never past the fragment.
  bool hasMoreToFollow() const { return mMoreToFollow; }
  // A copy of the fragment as it stands, its packets shared, that says more
  // of them follow.
  Ptr snapshotSoFar() const;
  // Its audio does not continue the fragment before (its locator's
  // startsAfresh): read from its first packet, whatever time it gives.
  bool startsAfresh() const { return mStartsAfresh; }
  void setStartsAfresh(bool afresh) { mStartsAfresh = afresh; }
  // Where the audio of an encode that starts afresh begins, in the stream's
  // time base: its encoder's lead-in before it is not heard. None where the
  // lead-in is the source's (no edit list cuts it).
  const std::optional<int64_t>& getAudibleFrom() const { return mAudibleFrom; }
  void setAudibleFrom(std::optional<int64_t> ticks) { mAudibleFrom = ticks; }
  bool followsWarmup() const { return mFollowsWarmup; }
  void setFollowsWarmup(bool follows) { mFollowsWarmup = follows; }
  uint16_t getWarmupPacketOffset() const { return mWarmupPacketOffset; }
  // Where the media's own timeline is ahead of the presentation (an edit
  // list's lead-in, in samples at `sampleRate`): the segments of a manifest
  // laid out on the media timeline run that much past the presentation.
  // 0 samples when the fragment's initialisation segment has no such edit.
  int64_t getMediaLeadInSamples() const { return mMediaLeadInSamples; }
  int32_t getMediaLeadInRate() const { return mMediaLeadInRate; }
  void setMediaLeadIn(int64_t samples, int32_t sampleRate) {
    mMediaLeadInSamples = samples;
    mMediaLeadInRate = sampleRate;
  }
  // How far the packets' own timestamps lie after the track's timeline, in
  // the stream's time base (a playlist's segments carry the muxer's clock).
  void setTimelineOffset(int64_t ticks) { mTimelineOffset = ticks; }

 private:
  std::shared_ptr<AVCodecContext> mCodecContext;
  Packets mPackets;
  int32_t mIndex;
  int32_t mQualityIndex;
  int32_t mQuality;
  std::shared_ptr<GaplessInfo> mClipRange;
  TrackComponentFetchResults mFetchResults;
  uint16_t mWarmupPacketOffset;
  Error mError;
  int64_t mStreamDuration = 0;
  int64_t mTimelineOffset = 0;
  bool mFollowsWarmup = false;
  bool mCutShort = false;
  bool mMoreToFollow = false;
  bool mStartsAfresh = false;
  std::optional<int64_t> mAudibleFrom;
  int64_t mMediaLeadInSamples = 0;
  int32_t mMediaLeadInRate = 0;
};

// What follows from a fragment's public face alone lives beside the class
// rather than in it.

// The packet at that position; end() when there is none.
Fragment::PacketIterator nthPacket(const Fragment& fragment, uint32_t position);
// Byte positions of the first packet's first byte and of the last packet's
// last byte in their source (low 32 bits); 0 without packets.
uint32_t firstBytePositionOf(const Fragment& fragment);
uint32_t lastBytePositionOf(const Fragment& fragment);
// The bytes between the first and the last packet; 0 without packets.
uint32_t byteSpanOf(const Fragment& fragment);
// Where decoding must start so that the decoder is warm at `position`.
Fragment::PacketIterator warmupStartOf(const Fragment& fragment, Fragment::PacketIterator position);

}  // namespace plenkor
