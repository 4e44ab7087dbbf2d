// The current track and the frames made from it: keeps the frame queue
// filled from the current track and moves on to the next queued track inside
// the same batch, so that consecutive tracks join without a gap; announces
// each track as it becomes current; holds a seek until its track can take
// it; and decides when a failure of the current track is told.
//
// Threads: everything runs on the main pool, except the queries marked "any
// thread", which read atomics and the frame queue.
#pragma once

#include "audio/RemadeFrames.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "decode/AudioDriver.h"
#include "decode/FFmpegPointers.h"
#include "tracks/PlayQueue.h"
#include "tracks/Track.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace plenkor {

class Frame;
class FrameQueue;
class FrameRemaker;
class PipelineSettings;
class PlayPauseState;
class PrebufferController;
class StreamingStatusReporter;

class TrackHandOff {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  struct PendingSeek {
    TrackURI target;
    int64_t positionMs;
  };

  // What the hand-off uses of the pipeline's other parts. driver may be
  // null; playback says whether the pipeline plays; refreshSnapshot runs
  // when a change is over;
  // deviceFormatSeen takes the capability of each output format applied to
  // a track.
  struct Links {
    AudioDriver* driver;
    PlayQueue& playQueue;
    PipelineSettings& settings;
    StreamingStatusReporter& streaming;
    const PlayPauseState& playback;
    std::function<void()> refreshSnapshot;
    std::function<void(const DeviceCapability&)> deviceFormatSeen;
  };

  explicit TrackHandOff(Links links);

  TrackHandOff(const TrackHandOff&) = delete;
  TrackHandOff& operator=(const TrackHandOff&) = delete;

  // Once, before attach. Throws std::system_error (not enough memory) when
  // the work frame cannot be allocated.
  void prepare(uint32_t enqueueBatchSize);
  // The frame queue production fills, once it exists.
  void attach(FrameQueue& queue);

  // --- Any thread ---
  // 0 when there is no current track.
  int32_t getCurrentTrackId() const { return mCurrentSequenceId.load(); }
  // ms: the pending seek's target while a seek waits; else what the frame
  // queue plays when it plays the current track or seeks; else 0.
  int64_t getPlaybackPosition() const;

  // --- Main thread: readings of the current track ---
  const Track::Ptr& current() const { return mCurrentTrack; }
  // The current track's, else the first queued entry's, else 0.
  int32_t sequenceIdToPlay() const;
  // Whether the track that plays first (current, else first queued) is read
  // from this machine, a local file or a whole download: its audio is there
  // at once, and it waits for nothing at start.
  bool startsWithStoredAudio() const;
  int64_t currentDuration() const;
  AudioAttributes currentAudioAttributes() const;
  TrackURI currentTrackUri() const;
  std::optional<AudioDriver::AudioFormat> outputFormat() const;
  bool holdsPlaybackFailure() const { return mHeldPlaybackFailure.has_value(); }

  // --- Main thread: changes ---
  // Fills the frame queue from the current track, and from the tracks after
  // it when it ends.
  void produce(bool useReserve);
  // Makes the next queued track current; false when there is none.
  bool advance();
  void replace(Track::Ptr track);
  void seek(const TrackURI& target, int64_t positionMs, SteadyTime requestTime);
  void setPendingSeek(std::optional<PendingSeek> seek);
  // The device's output format changed: the current track is rebuilt for it.
  void onOutputFormatChanged();
  // Reports status for the current track (aboutCurrent) or the last one
  // played, with where playback stands.
  void updateStreamingStatus(int32_t status, bool aboutCurrent);

  // --- Main thread: failures ---
  // Playback is asked for again: a track whose failure was told may end.
  void onPlayRequested();
  // A failure of the current track is told once, after the audio it
  // already gave has been heard: the frames queued and what its decoder and
  // filter still hold (held until the queue runs dry; told at once when
  // nothing is left, or when the output itself failed). Any other track's
  // failure is told at once.
  void onPlaybackFailed(const TrackKey& key, const Error& error);
  // Tells a held failure now: its frames are about to be flushed.
  void releaseHeldPlaybackFailure();
  // The frame queue has played the last frame before the change to no
  // track: a failure of the current track that waited for it is told now.
  // False when none waited.
  bool reportPendingInitFailure();
  void onTrackInitSucceeded(Track::Ptr track, std::shared_ptr<PrebufferController> controller);
  void onTrackInitFailed(const TrackKey& key, const Error& error);

 private:
  using FramePtr = std::shared_ptr<Frame>;

  // Refreshes the pipeline's snapshot when it goes out of scope.
  class Refresh {
   public:
    explicit Refresh(const TrackHandOff& handOff) : mHandOff(handOff) {}
    ~Refresh() { mHandOff.mLinks.refreshSnapshot(); }
    Refresh(const Refresh&) = delete;
    Refresh& operator=(const Refresh&) = delete;

   private:
    const TrackHandOff& mHandOff;
  };

  void fillFrameQueue(bool useReserve);
  // Queues the frames made again for a new format first; false when
  // nothing more may follow them now (no room, or the end was among them).
  bool queueRemadeFrames(bool useReserve);
  // Takes back what is queued and makes it again for the format, followed
  // (drainCurrent) by what the current track's decoder and filter hold;
  // true when the current track's filter was drained to its end for that.
  bool remakeForFormat(const AudioDriver::AudioFormat& format, bool drainCurrent);
  bool drainCurrentTrackInto(FrameRemaker& remaker);
  FramePtr decodeFrameFromCurrentTrack();
  bool startCurrentTrack();
  // Announces the current track as "AudioPipeline.CurrentTrackChanged", with
  // the track announced before it as the previous one.
  void announceCurrentTrack(int32_t previousId);
  void setCurrentTrack();
  // Rebuilds the current track's decoder and filter for the format; false,
  // with the failure reported, when that cannot be done.
  bool applyOutputFormat(const AudioDriver::AudioFormat& format);
  void connectReaderSignals();
  // The current track failed to initialise: told now, or once what the
  // track before it left in the frame queue has been played.
  void failCurrentTrack(const TrackKey& key, const Error& error);
  // Publishes the current track's failure, once.
  void reportCurrentTrackInitFailed(const TrackKey& key, const Error& error);
  void publishPlaybackFailed(const TrackKey& key, const Error& error);
  void onStallResume();
  void onSeekResume();

  Links mLinks;
  // Empty until attach.
  FrameQueue* mFrameQueue = nullptr;
  Track::Ptr mCurrentTrack;
  std::atomic<int32_t> mCurrentSequenceId{0};
  // The track last announced by "AudioPipeline.CurrentTrackChanged"; 0 after
  // announcing none. A track that failed before it began is never announced.
  int32_t mAnnouncedSequenceId = 0;
  // The track being started, announced once its start is over. A track
  // shorter than the frame queue is queued whole during its start, and
  // production goes on to the next track before that: it is announced then,
  // before the next one, so that the host hears every track begin.
  int32_t mStartingSequenceId = 0;
  // The current track failed while the one before it still plays from the
  // queue; told when the end marker behind that one has been played.
  bool mInitFailurePending = false;
  // The current track's failure to initialise has been taken up.
  bool mCurrentTrackFailed = false;
  // The current track's decoder raised a failure: the track is not decoded
  // to an end of stream until playback is started again (the failure's
  // report stops it), so it is never told finished before it is told failed.
  bool mCurrentTrackDecodeFailed = false;
  // The current track's playback failure has been taken up: later reports of
  // it (the decoder asked again, the reader's own report) are not told
  // again until playback is started anew.
  bool mCurrentTrackPlaybackFailed = false;
  // A playback failure of the current track waiting for the frames queued
  // before it to be played; production stops meanwhile.
  std::optional<std::pair<TrackKey, Error>> mHeldPlaybackFailure;
  uint32_t mEnqueueBatchSize = 44;
  FFmpegUtil::FramePtr mWorkFrame;
  std::optional<PendingSeek> mPendingSeek;
  // The pending seek as the render thread and the host's threads see it.
  std::atomic<bool> mSeekWaiting{false};
  std::atomic<int64_t> mSeekWaitingPositionMs{0};
  // The current reader's signals; they end when the track is replaced.
  std::vector<boost::signals2::scoped_connection> mReaderConnections;
  // Reused by every production batch.
  std::vector<FramePtr> mBatch;
  // The format the current track's frames are made in.
  std::optional<AudioDriver::AudioFormat> mMadeFormat;
  // Frames made again for a new device format, queued before anything new.
  RemadeFrames mRemade;
};

}  // namespace plenkor
