// Cuts the audio packets a progressive track's builder reads into fragments of
// the durations ProgressiveManifest plans for their indexes (short ones
// first), numbered from the fragment the download was last moved to, and
// hands each finished one on. It reads only while what has arrived
// holds more than the largest packet the codec can make, or the whole file is
// here, so that no packet is cut by the end of the bytes. A failure that more
// bytes cannot mend goes to its failure sink.
//
// IO pool only, as the parser that owns it; the builder and the buffer are
// the parser's and outlive it.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "metrics/TrackComponentFetchResults.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct AVPacket;

namespace plenkor {

class ProgressiveFragmentBuilder;
class ProgressiveIOContextBuffer;

class ProgressiveFragmentCutter {
 public:
  using FragmentSink = std::function<void(const std::shared_ptr<Fragment>&)>;
  using FailureSink = std::function<void(const Error&)>;
  // The fragment being cut, as far as its packets have arrived (to be
  // copied: it grows on).
  using SnapshotSink = std::function<void(const Fragment&)>;
  // True once the whole file has arrived.
  using CompletionQuery = std::function<bool()>;

  // Reads the fragment duration from the settings.
  ProgressiveFragmentCutter(const TrackURI& trackUri, uint32_t minBufferSize,
                            ProgressiveFragmentBuilder& builder, ProgressiveIOContextBuffer& buffer,
                            CompletionQuery downloadComplete, FragmentSink onFragment,
                            FailureSink onFailure);

  int64_t fragmentDurationMs() const { return mFragmentDurationMs; }
  // The index of the fragment being cut (or of the next one).
  int32_t fragmentIndex() const { return mFragmentIndex; }
  // The next fragment is `index`; packets of an MP3 file are timed from
  // `startTimeOffsetMs`. `firstPacketPts` is the stream time of its first
  // packet as the file read from its start gave it.
  void moveTo(int32_t index, int64_t startTimeOffsetMs, int64_t firstPacketPts);
  // Starts an empty fragment at the current index; without a codec context
  // there is none, and the failure is reported.
  void startNewFragment();
  // Reads the packets the bytes that have arrived allow. A fragment not yet
  // whole that gained packets goes to the snapshot sink, when one is set, so
  // that its packets are playable before it is whole.
  void build();
  void setSnapshotSink(SnapshotSink onSnapshot) { mOnSnapshot = std::move(onSnapshot); }
  void setFetchResults(const TrackComponentFetchResults& fetchResults);
  // No more bytes come for now (the download failed): every packet whole in
  // what arrived is read, without the margin that waits for more, and the
  // packets read are handed on as a last, shorter fragment, so that they are
  // heard before the failure.
  void handOnArrivedPackets();

 private:
  void emitFragment();
  // Hands on a copy of the fragment being cut when packets came since the last.
  void handOnSnapshot();
  void setStreamDuration(Fragment& fragment) const;
  void addPacket(const std::shared_ptr<AVPacket>& packet, int64_t timeMs);

  TrackURI mTrackUri;
  ProgressiveFragmentBuilder& mBuilder;
  ProgressiveIOContextBuffer& mBuffer;
  CompletionQuery mDownloadComplete;
  FragmentSink mOnFragment;
  FailureSink mOnFailure;
  SnapshotSink mOnSnapshot;
  // The packets of the current fragment its last snapshot held.
  size_t mSnapshotPackets = 0;
  int64_t mFragmentDurationMs;
  uint32_t mMinBufferSize;
  std::shared_ptr<Fragment> mCurrentFragment;
  int32_t mFragmentIndex = 0;
  int64_t mStartTimeOffset = 0;
  // A fragment with packets has been handed on.
  bool mRaisedAny = false;
  // The timestamp of the file's first audio packet, once read.
  std::optional<int64_t> mFirstPacketPts;
  // The largest audio packet read so far.
  uint64_t mLargestPacket = 0;
  // The packet time of a fragment's first packet after a move, as read
  // from the start of the file.
  std::optional<int64_t> mExpectedFirstPts;
  // How far the packets' timestamps lie after the track's timeline (its 0
  // is the first audible sample: an MP3 file's starts after the encoder's
  // delay), in the stream's time base; known from the first packet read
  // since the start or the last move.
  std::optional<int64_t> mTimelineOffset;
};

}  // namespace plenkor
