// Hands out the compressed audio packets of one track, in order, from the
// fragments its prebuffer controller buffers. Waits when the next fragment is
// not there yet, seeks, places the reader in each new fragment and warms the
// decoder up where a fragment starts mid-stream. Reports fragment changes,
// stalls, failures and settled seeks through signals. Main thread only; the
// signals are synchronous.
#pragma once

#include "core/Error.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "decode/AudioDriver.h"
#include "decode/Fragment.h"
#include "decode/GaplessInfo.h"
#include "decode/Packet.h"
#include "formats/TrackManifest.h"
#include "metrics/TrackComponentFetchResults.h"
#include "streaming/BufferReadyStep.h"
#include "streaming/CodecWarmUp.h"
#include "streaming/ProgressiveSeekTarget.h"
#include "streaming/SeekLanding.h"
#include "streaming/SeekSettlement.h"
#include "streaming/UnbuildableSegmentSkips.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

extern "C" {
struct AVCodecContext;
}

namespace plenkor {

class PrebufferController;

class PacketReader {
 public:
  using CompletionCallback = std::function<void(const Error&, const TrackComponentFetchResults&)>;

  // (fragment index, moved, seeking, quality)
  boost::signals2::signal<void(uint32_t, bool, bool, int32_t)> mFragmentChangedSignal;
  boost::signals2::signal<void(const Error&)> mLoadFailedSignal;
  boost::signals2::signal<void(bool, bool)> mCodecRefreshSignal;
  boost::signals2::signal<void()> mStallResumeSignal;
  boost::signals2::signal<void()> mSeekResumeSignal;
  boost::signals2::signal<void(int64_t)> mSeekFinishedSignal;
  boost::signals2::signal<void(bool)> mStallSignal;
  boost::signals2::signal<void(bool)> mRefreshManifestSignal;

  PacketReader(std::shared_ptr<TrackManifest> manifest,
               std::shared_ptr<PrebufferController> controller, uint32_t startFragmentIndex);
  virtual ~PacketReader();
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  virtual void loadFirstFragment(CompletionCallback completion);
  // The next packet, or empty when there is nothing to hand out now.
  virtual std::shared_ptr<Packet> readPacket();
  // offsetMs is relative to the clip start when the range flag is set. False
  // when the reader must wait for a fragment.
  virtual bool seek(int64_t offsetMs, bool settle, bool& fragmentChanged);
  virtual std::shared_ptr<AVCodecContext> getCurrentCodecContext() const;
  virtual bool isAtLastPacket() const;
  virtual int64_t getDuration() const;
  // The end of the audio in the stream's time base.
  virtual int64_t getBufferedEndTime() const;
  virtual void updateAudioAttributes(const AudioDriver::AudioFormat& format);
  // False only when a codec warm-up failed.
  virtual bool updateCurrentPacket();

  int64_t getPosition() const;
  GaplessInfo getClipRange() const;
  void setRangeFlag(bool rangeFlag) { mRangeFlag = rangeFlag; }
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool reload);
  // Both are asked for every decoded frame: references, not copies. They
  // stay valid while the reader keeps its manifest.
  const TrackManifest::Variant& getBestVariant() const;
  int32_t getCurrentAudioQuality() const;
  // The bandwidth the manifest gives the current fragment's representation;
  // 0 when it gives none.
  int32_t getCurrentBandwidth() const;
  const URI& getTrackURI() const;

  void startRebuffer();
  // Hands the setting to the controller; answers the end of its buffer in ms.
  int64_t setQualitySetting(int32_t setting);
  bool isSeekPending() const { return mSeek.isPending(); }
  void raisePrebufferTarget();
  void onPlaybackPaused();
  void onPlaybackResumed();

  void setPosition(bool settle, int64_t timeMs);

  // The decoder refused the packet last read, which starts at `startMs`
  // and holds `lostUs` microseconds of audio, with
  // `error`: true when it is passed over as part of a bad segment, false
  // when the track must fail.
  bool passOverUndecodablePacket(int64_t startMs, int64_t lostUs, const Error& error);
  // The decoder made audio: a run of bad segments has ended.
  void noteAudioDecoded();
  // Where a seek landed inside the packet last read, in the stream's time
  // base (that of the packet's timestamps): its audio before that position
  // is not to be heard. Empty for every other packet.
  std::optional<int64_t> seekCutOfLastPacket() const { return mLanding.cutOfLastPacket(); }

 protected:
  bool isAtEndOfFragment() const;
  // By value: replacing the buffer-ready step destroys the slot that holds it.
  void retryFirstFragment(CompletionCallback completion);
  // After a pass over the fragment at `index`: true when it was the track's
  // last, the reader then standing at the end.
  bool passedOverTheLast(int32_t index);
  void onFirstFragmentReady(CompletionCallback completion);
  bool moveToNextFragment();
  void announceFragment(bool moved);
  void onStall();
  void onFragmentError(const Error& error);
  void onFragmentAvailable();
  void checkSeekSettled();
  void onFragmentReady(const Fragment::Ptr& fragment);
  Masked trackUriText() const;

  std::shared_ptr<TrackManifest> mManifest;
  int64_t mPosition = 0;
  std::shared_ptr<PrebufferController> mPrebufferController;
  // A seek that must settle holds packets back until enough is buffered.
  SeekSettlement mSeek;
  // Retries the first fragment while loading, then takes the next fragment.
  BufferReadyStep mOnBufferReady;
  // Warms the decoder up with the fragment before one entered mid-stream.
  CodecWarmUp mWarmUp;
  Fragment::Ptr mCurrentFragment;
  uint32_t mCurrentFragmentIndex;
  // The fragment last read was cut short by its failed download, or a
  // fragment failed to load, and none has been current since: the track has
  // not reached its end, whatever fragment that was.
  bool mEndNotReached = false;
  Fragment::PacketIterator mCurrentPacket;
  bool mRangeFlag = false;
  // A progressive seek past the mapped part, until its fragment arrives.
  ProgressiveSeekTarget mSeekTarget;
  int64_t mExpectedTimeMs = 0;
  // The seek's cut, lead packet and warm-up fragments.
  SeekLanding mLanding;
  // The fragment read through when the next was not there yet; none once
  // the reader moved on or was placed elsewhere.
  std::optional<uint32_t> mWaitingAfterIndex;
  // The reader read through a copy of a fragment still being cut: it goes
  // on after the packets it read in a later copy of the same fragment.
  struct Continuation {
    int32_t index;
    size_t packetsRead;
  };
  std::optional<Continuation> mContinuation;
  // Raw pts of the first fragment's first packet, in the stream's time base.
  int64_t mFirstPacketTimestamp = 0;
  // Segments that could not be built, passed over while their run is short.
  UnbuildableSegmentSkips mSkips;

 private:
  // Goes on in `fragment` after the packets read of the copy before, when it
  // is a later copy of that fragment; the continuation ends either way.
  bool continueIn(const Fragment::Ptr& fragment);

  boost::signals2::connection mFragmentReadyConnection;
  boost::signals2::connection mRefreshManifestConnection;
  boost::signals2::connection mBufferRefilledConnection;
};

}  // namespace plenkor
