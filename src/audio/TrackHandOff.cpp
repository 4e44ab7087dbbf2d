// The current track's hand-over and the frame production from it; the
// seek that waits for its track; how the current track's failures are told.
#include "audio/TrackHandOff.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "audio/FrameRemaker.h"
#include "audio/PipelineSettings.h"
#include "audio/PlayPauseState.h"
#include "audio/StreamingStatusReporter.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "decode/Filter.h"
#include "decode/Frame.h"
#include "services/StreamingStatusUpdate.h"
#include "storage/DownloadStorage.h"
#include "streaming/PacketReader.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

constexpr char kHandOffSeekRule[] = "track changes must happen on main thread";
constexpr char kHandOffTrackRule[] = "changes to track must happen on main thread";

// A failure of the device or its driver: nothing queued will be heard.
bool isOutputFailure(const Error& error) {
  return error.getCode() == Error::kAudioDeviceUnavailable ||
         error.getCode() == Error::kAudioDriverFailure;
}

// The decoder side a track decodes through; empty until its builder made it.
std::shared_ptr<PacketTrackDecoder> decoderSideOf(const Track& track) {
  return std::dynamic_pointer_cast<PacketTrackDecoder>(track.getPacketDecoder());
}

// The format the track decodes to; none before its decoder has a context.
std::optional<AudioDriver::AudioFormat> decodedFormatOf(const Track& track) {
  const std::shared_ptr<PacketTrackDecoder> decoderSide = decoderSideOf(track);
  if (!decoderSide) return std::nullopt;
  const std::shared_ptr<AVCodecContext>& context =
      decoderSide->getPacketDecoder().getCodecContext();
  if (!context) return std::nullopt;
  return AudioDriver::AudioFormat::fromCodecContext(*context);
}

}  // namespace

TrackHandOff::TrackHandOff(Links links) : mLinks(std::move(links)) {}

void TrackHandOff::prepare(uint32_t enqueueBatchSize) {
  mEnqueueBatchSize = enqueueBatchSize;
  mWorkFrame.reset(av_frame_alloc());
  if (!mWorkFrame) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  }
}

void TrackHandOff::attach(FrameQueue& queue) {
  mFrameQueue = &queue;
  mBatch.reserve(mEnqueueBatchSize);
}

int64_t TrackHandOff::getPlaybackPosition() const {
  if (mSeekWaiting.load(std::memory_order_acquire)) {
    return mSeekWaitingPositionMs.load(std::memory_order_relaxed);
  }
  if (!mFrameQueue) return 0;
  if (mFrameQueue->getCurrentTrackId() == mCurrentSequenceId.load() ||
      mFrameQueue->isSeekPending()) {
    return mFrameQueue->getCurrentPosition();
  }
  return 0;
}

int32_t TrackHandOff::sequenceIdToPlay() const {
  return mCurrentTrack ? mCurrentTrack->getSequenceId() : mLinks.playQueue.frontSequenceId();
}

bool TrackHandOff::startsWithStoredAudio() const {
  TrackURI uri = TrackURI::empty();
  if (mCurrentTrack) {
    uri = mCurrentTrack->getTrackURI();
  } else if (!mLinks.playQueue.getPlaySequence().empty()) {
    uri = TrackURI::fromSequenceEntry(mLinks.playQueue.getPlaySequence().front().entry);
  }
  const std::string scheme = uri.getScheme();
  if (isFileScheme(scheme)) return true;
  // The quick-play store keeps only a track's start; the rest streams.
  return isDownloadedZelnScheme(scheme) &&
         !DownloadStorage::isTrackInQuickplayStore(uri, PlayerAudioQuality::Unknown);
}

int64_t TrackHandOff::currentDuration() const {
  return mCurrentTrack ? mCurrentTrack->getDuration() : 0;
}

AudioAttributes TrackHandOff::currentAudioAttributes() const {
  if (mCurrentTrack && mCurrentTrack->isInitialized()) return mCurrentTrack->getAudioAttributes();
  return AudioAttributes();
}

TrackURI TrackHandOff::currentTrackUri() const {
  return mCurrentTrack ? mCurrentTrack->getTrackURI() : TrackURI::empty();
}

std::optional<AudioDriver::AudioFormat> TrackHandOff::outputFormat() const {
  if (!mLinks.driver) return std::nullopt;
  try {
    return mLinks.driver->getOutputFormat();
  } catch (const std::exception& exception) {
    // A driver that never opened a device has no format yet.
    ENGINE_LOG(debug) << "No output format: " << exception.what();
    return std::nullopt;
  }
}

void TrackHandOff::setPendingSeek(std::optional<PendingSeek> seek) {
  mPendingSeek = std::move(seek);
  if (mPendingSeek) {
    mSeekWaitingPositionMs.store(mPendingSeek->positionMs, std::memory_order_relaxed);
    mSeekWaiting.store(true, std::memory_order_release);
  } else {
    mSeekWaiting.store(false, std::memory_order_release);
  }
}

void TrackHandOff::seek(const TrackURI& target, int64_t positionMs, SteadyTime requestTime) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOffSeekRule);
  Refresh refresh(*this);
  if (!mCurrentTrack || !mCurrentTrack->isInitialized()) {
    ENGINE_LOG(info) << "Deferring seek; current track not yet initialized. Target time is: "
                     << positionMs;
    setPendingSeek(PendingSeek{target, positionMs});
    return;
  }
  if (target.getSequenceId() != mCurrentTrack->getSequenceId()) {
    ENGINE_LOG(warning) << "Seek called for track which is not the current track. Discarding.";
    return;
  }
  AudioPipelineSeekEvent::publish(mCurrentTrack, getPlaybackPosition(), requestTime);
  setPendingSeek(PendingSeek{target, positionMs});
  if (!mCurrentTrack->seek(positionMs, true)) {
    ENGINE_LOG(info) << "Deferring seek; target timestamp (" << positionMs << ") not yet buffered.";
  }
  // The graph still holds audio from before the seek (a part-filled frame,
  // the tone filters' memory); built afresh, it starts from the new position.
  if (const std::optional<AudioDriver::AudioFormat> format = outputFormat()) {
    if (!applyOutputFormat(*format)) return;
  }
  // The frames a held failure waited for are flushed: it is told now.
  releaseHeldPlaybackFailure();
  mFrameQueue->seekTo(static_cast<int32_t>(positionMs), requestTime);
  produce(false);
}

void TrackHandOff::onOutputFormatChanged() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "track changes must happen on main thread");
  Refresh refresh(*this);
  const std::optional<AudioDriver::AudioFormat> format = outputFormat();
  if (!format) {
    ENGINE_LOG(error) << "Failed to get AudioDriver::AudioFormat in onAudioFormatChanged";
    return;
  }
  // What is queued, and what the current track's decoder and filter hold,
  // was made for the old device. It is made again for the new one: the
  // render side would not play it (another format), and dropped it would
  // leave the tail of the track heard, or of the track before it, unheard.
  const bool trackMadeForOldFormat = !mMadeFormat || *mMadeFormat != *format;
  const bool drained = remakeForFormat(*format, trackMadeForOldFormat);
  // A track that cannot be rebuilt has its failure told and gives no more
  // frames; what was made again is still queued.
  if (trackMadeForOldFormat && mCurrentTrack && mCurrentTrack->isInitialized() &&
      applyOutputFormat(*format)) {
    if (drained) mCurrentTrack->sound().getFilter().resumeAfterDrain();
    mLinks.settings.setVolume(mLinks.settings.getVolume());
  }
  // Also with no track left to rebuild: the device is not the one it was.
  mLinks.deviceFormatSeen(format->toDeviceCapability());
  produce(false);
}

bool TrackHandOff::remakeForFormat(const AudioDriver::AudioFormat& format, bool drainCurrent) {
  const RemadeFrames::Outcome outcome = mRemade.remake(
      *mFrameQueue, format, mMadeFormat, [this, drainCurrent](FrameRemaker& remaker) {
        return drainCurrent && drainCurrentTrackInto(remaker);
      });
  if (outcome != RemadeFrames::Outcome::kFailed) {
    return outcome == RemadeFrames::Outcome::kRemadeAndDrained;
  }
  if (mCurrentTrack) {
    onPlaybackFailed(TrackKey(mCurrentTrack->getTrackURI()), Error(Error::kAVCodecFailed));
  } else {
    // The end of the sequence was among what was taken back: it is still
    // heard, so playback does not wait for ever.
    mRemade.appendEnd();
  }
  return false;
}

bool TrackHandOff::drainCurrentTrackInto(FrameRemaker& remaker) {
  if (!mCurrentTrack || !mCurrentTrack->isInitialized()) return false;
  const std::shared_ptr<PacketTrackDecoder> decoderSide = decoderSideOf(*mCurrentTrack);
  if (!decoderSide) return false;
  return RemadeFrames::drainTrack(*mCurrentTrack, decoderSide->getPacketDecoder(), *mWorkFrame,
                                  remaker);
}

void TrackHandOff::produce(bool useReserve) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "addFramesToQueue must be called on main thread");
  Refresh refresh(*this);
  fillFrameQueue(useReserve);
}

bool TrackHandOff::queueRemadeFrames(bool useReserve) {
  if (!mRemade.pending(*mFrameQueue)) return true;
  const bool allQueued = mRemade.queueInto(*mFrameQueue, useReserve);
  if (mLinks.driver) mLinks.driver->onFramesQueued();
  // With no current track the end was among them: nothing follows.
  return allQueued && mCurrentTrack;
}

void TrackHandOff::fillFrameQueue(bool useReserve) {
  if (!queueRemadeFrames(useReserve)) return;
  uint32_t room = mFrameQueue->writableCount(useReserve);
  if (room == 0) return;
  for (;;) {
    if (mCurrentTrack) {
      // Its initialisation callback starts it.
      if (!mCurrentTrack->isInitialized()) return;
      const uint32_t count = std::min(room, mEnqueueBatchSize);
      mBatch.clear();
      while (mBatch.size() < count) {
        FramePtr frame = decodeFrameFromCurrentTrack();
        if (!frame) break;
        mBatch.push_back(std::move(frame));
      }
      const bool trackEnded = mCurrentTrack->sound().getFilter().reachedEndOfStream();
      // No data yet: a reader signal or the next framesNeeded resumes. A
      // track whose failure was taken up is not ended here either: its
      // drained filter is at its end, and an end told now could reach the
      // host before the failure does.
      if (mBatch.empty() && (!trackEnded || mHeldPlaybackFailure || mCurrentTrackPlaybackFailed))
        return;
      const bool allFitted = mFrameQueue->pushFrames(mBatch);
      mBatch.clear();
      if (mLinks.driver) mLinks.driver->onFramesQueued();
      // A held failure lets the track give out what its decoder and filter
      // still hold, and nothing after it: the track is not over.
      if (mHeldPlaybackFailure) return;
      if (!allFitted) {
        ENGINE_LOG(error) << "Failed to enqueue decoded frame; will try again later: " << count
                          << ", " << room << ", " << useReserve;
        return;
      }
      if (!trackEnded) {
        room = mFrameQueue->writableCount(useReserve);
        if (room == 0) return;
        continue;
      }
    }
    // The current track is finished (or there is none): the next one's
    // frames follow in this same call.
    if (mFrameQueue->writableCount(useReserve) == 0) return;
    if (!advance()) {
      mFrameQueue->push(std::make_shared<Frame>());
      if (mLinks.driver) mLinks.driver->onFramesQueued();
      return;
    }
    room = mFrameQueue->writableCount(useReserve);
    if (room == 0) return;
  }
}

TrackHandOff::FramePtr TrackHandOff::decodeFrameFromCurrentTrack() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "decodeFrameFromCurrentTrack must be called on main thread");
  Filter& filter = mCurrentTrack->sound().getFilter();
  const std::shared_ptr<PacketTrackDecoder> decoderSide = decoderSideOf(*mCurrentTrack);
  if (!filter.isReady() || !decoderSide) {
    ENGINE_LOG(debug)
        << "attempt to decode from the current track while its filter hasn't been initialized yet";
    return FramePtr();
  }
  PacketDecoder& decoder = decoderSide->getPacketDecoder();
  bool flushed = false;
  for (;;) {
    if (filter.getFrame(mWorkFrame.get())) {
      FramePtr frame;
      if (!mFrameQueue->takeFreeFrame(frame)) frame = std::make_shared<Frame>();
      try {
        frame->assignFromAVFrame(mCurrentTrack->getSequenceId(),
                                 mCurrentTrack->getPlaybackPosition(), mCurrentTrack->getDuration(),
                                 mCurrentTrack->getAudioAttributes(), *mWorkFrame);
      } catch (...) {
        av_frame_unref(mWorkFrame.get());
        throw;
      }
      av_frame_unref(mWorkFrame.get());
      return frame;
    }
    // Nothing more is read for a track whose failure is held.
    if (!mHeldPlaybackFailure && decoder.decode(mWorkFrame.get())) {
      filter.addFrame(mWorkFrame.get());
      av_frame_unref(mWorkFrame.get());
      continue;
    }
    if (filter.reachedEndOfStream()) {
      ENGINE_LOG(info) << "Could not process frame, EOF";
      return FramePtr();
    }
    // A track whose failure is held is read no further: what its decoder
    // and filter hold comes out as at its end.
    if ((!mCurrentTrack->isAtLastPacket() && !mHeldPlaybackFailure) || mPendingSeek) {
      ENGINE_LOG(debug) << "Could not process frame, no frames available";
      return FramePtr();
    }
    // A track whose decoder failed ends with that failure, which stops
    // playback; an end of stream here would also tell the host that it
    // finished, perhaps before it hears of the failure. Once the failure is
    // held, production ends before any end of stream: what was decoded
    // before it is drained and heard.
    if (mCurrentTrackDecodeFailed && !mHeldPlaybackFailure) {
      ENGINE_LOG(debug) << "Could not process frame, the track failed to decode";
      return FramePtr();
    }
    // The last packet is consumed: the resampler's delay line goes into the
    // graph first (without it each resampled track would lose its last
    // samples), then the graph's remaining frames come out, then its end of
    // stream. A graph that takes no flush, or still gives nothing after one,
    // would otherwise be asked forever.
    if (!flushed && decoder.drain(mWorkFrame.get())) {
      filter.addFrame(mWorkFrame.get());
      av_frame_unref(mWorkFrame.get());
      continue;
    }
    if (flushed || !filter.flush()) return FramePtr();
    flushed = true;
  }
}

bool TrackHandOff::advance() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOffTrackRule);
  if (mCurrentTrack && mPendingSeek) setPendingSeek(std::nullopt);
  replace(mLinks.playQueue.next());
  return static_cast<bool>(mCurrentTrack);
}

void TrackHandOff::replace(Track::Ptr track) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOffTrackRule);
  Refresh refresh(*this);
  // A track whose start queued all of it, which production leaves now.
  if (mStartingSequenceId != 0 && mCurrentTrack &&
      mCurrentTrack->getSequenceId() == mStartingSequenceId && !mCurrentTrackFailed &&
      !mCurrentTrackDecodeFailed && !mCurrentTrack->getError().isError()) {
    announceCurrentTrack(mAnnouncedSequenceId);
  }
  mStartingSequenceId = 0;
  bool aboutCurrent = false;
  if (mLinks.streaming.needsStop(track, mCurrentTrack, aboutCurrent)) {
    updateStreamingStatus(StreamingStatusUpdate::kStop, aboutCurrent);
  }
  // The track last announced as current, not one that failed before it
  // could be: the host hears the end only of a track it heard begin.
  const int32_t previousId = mAnnouncedSequenceId;
  mInitFailurePending = false;
  mCurrentTrackFailed = false;
  mCurrentTrackDecodeFailed = false;
  mCurrentTrackPlaybackFailed = false;
  // The host has left the failed track; its failure would now stop the one
  // that follows.
  mHeldPlaybackFailure.reset();
  if (mCurrentTrack) mLinks.streaming.setLastTrackUri(mCurrentTrack->getTrackURI());
  // The outgoing reader no longer drives production or the stall flag.
  mReaderConnections.clear();
  // An outgoing track still being built (its download stalled) would live on
  // with its builder.
  if (mCurrentTrack && mCurrentTrack != track) {
    mCurrentTrack->abandonBuild();
    mCurrentTrack->reportAbrSummary();
  }
  mCurrentTrack = track;
  if (!track) {
    ENGINE_LOG(trace) << "Set current track to null";
    mCurrentSequenceId = 0;
    // A track decoded to its end while stopped (a skip, then play) still has
    // its frames in the queue: its end is heard only once they are played,
    // so it is told as if playing, with the pause that follows them.
    const bool stillToPlay =
        mLinks.playback.isPlaying() || (mFrameQueue && mFrameQueue->hasFramesToPlay());
    AudioPipelineCurrentTrackChangedEvent::publish(
        TrackKey(), std::string(), systemClock().monotonic(), 0, previousId, stillToPlay,
        mLinks.playQueue.settings().getQualitySetting());
    mAnnouncedSequenceId = 0;
    return;
  }
  mCurrentSequenceId = track->getSequenceId();
  const Error initError = track->getError();
  if (initError.isError()) {
    failCurrentTrack(TrackKey(track->getTrackURI()), initError);
    return;
  }
  ENGINE_LOG(trace) << "Set current track to new track uri: " << track->getTrackURI().getURI()
                    << ", sequenceID: " << track->getSequenceId();
  if (track->isInitialized()) {
    mStartingSequenceId = track->getSequenceId();
    const bool started = startCurrentTrack();
    const bool stillStarting = mStartingSequenceId == track->getSequenceId();
    mStartingSequenceId = 0;
    // Production went on to the next track during the start: this one was
    // announced before it, or failed and is not announced.
    if (!started || !stillStarting) return;
  }
  announceCurrentTrack(previousId);
}

void TrackHandOff::announceCurrentTrack(int32_t previousId) {
  const Track::Ptr& track = mCurrentTrack;
  AudioPipelineCurrentTrackChangedEvent::publish(
      TrackKey(track->getTrackURI()), track->getPrebufferState(), systemClock().monotonic(),
      track->getBitrate(), previousId, mLinks.playback.isPlaying(),
      mLinks.playQueue.settings().getQualitySetting());
  mAnnouncedSequenceId = track->getSequenceId();
}

bool TrackHandOff::startCurrentTrack() {
  Refresh refresh(*this);
  const Track::Ptr started = mCurrentTrack;
  mLinks.settings.setVolume(mLinks.settings.getVolume());
  setCurrentTrack();
  connectReaderSignals();
  mFrameQueue->setStallOnNetwork(false);
  if (mLinks.settings.getRangeFlag()) {
    started->setRangeFlag(true);
    started->seekToClipStart();
  }
  started->prepareForPlayback();
  if (mPendingSeek) {
    const PendingSeek pending = *mPendingSeek;
    seek(pending.target, pending.positionMs, systemClock().monotonic());
    setPendingSeek(std::nullopt);
  }
  if (mLinks.playback.isPlaying()) {
    updateStreamingStatus(StreamingStatusUpdate::kPlay, true);
    produce(false);
  }
  if (mCurrentTrack != started) {
    // A track shorter than the queue: all of it was queued during its own
    // start and production went on to the next. Nothing failed.
    ENGINE_LOG(info) << "Failed to play the current track due to EOF. Track uri was"
                     << started->getTrackURI().getURI() << ", sequenceID "
                     << started->getSequenceId();
    return false;
  }
  return true;
}

void TrackHandOff::setCurrentTrack() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOffTrackRule);
  // With nothing made for the device waiting to be played, a device with
  // no format of its own may take the track's and play it unconverted.
  std::optional<AudioDriver::AudioFormat> offeredTo;
  const std::optional<AudioDriver::AudioFormat> decoded = decodedFormatOf(*mCurrentTrack);
  if (mLinks.driver && decoded && !(mFrameQueue && mFrameQueue->hasFramesToPlay())) {
    offeredTo = outputFormat();
    mLinks.driver->offerSourceFormat(*decoded);
  }
  const std::optional<AudioDriver::AudioFormat> format = outputFormat();
  if (!format) {
    ENGINE_LOG(error) << "Failed to get AudioDriver::AudioFormat in setCurrentTrack";
    onPlaybackFailed(TrackKey(mCurrentTrack->getTrackURI()), Error(Error::kAudioDriverFailure));
    return;
  }
  // The tracks built from now on are made for the format the device took.
  if (offeredTo && offeredTo != format) mLinks.playQueue.settings().setAudioOutputFormat(*format);
  if (!applyOutputFormat(*format)) return;
  mLinks.deviceFormatSeen(format->toDeviceCapability());
}

bool TrackHandOff::applyOutputFormat(const AudioDriver::AudioFormat& format) {
  try {
    mCurrentTrack->setOutputFormat(format);
    mMadeFormat = format;
    return true;
  } catch (const std::exception& exception) {
    // The track cannot be decoded for this device; it stays current but
    // yields no frames, like a track without a format.
    ENGINE_LOG(error) << "Failed to set the output format of the current track: "
                      << exception.what();
    onPlaybackFailed(TrackKey(mCurrentTrack->getTrackURI()), Error(Error::kAVCodecFailed));
    return false;
  }
}

void TrackHandOff::connectReaderSignals() {
  mReaderConnections.clear();
  const std::shared_ptr<PacketTrackDecoder> decoderSide = decoderSideOf(*mCurrentTrack);
  if (!decoderSide) return;
  // Direct: the decoder fails inside decodeFrameFromCurrentTrack, on this
  // thread, before that call would end the track.
  mReaderConnections.emplace_back(decoderSide->mDecoderFailureSignal.connect(
      [this](const Error&) { mCurrentTrackDecodeFailed = true; }));
  PacketReader& reader = *decoderSide->getPacketReader();
  mReaderConnections.emplace_back(reader.mStallResumeSignal.connect(
      Dispatcher::bind(Dispatcher::kMainThread, [this] { onStallResume(); })));
  mReaderConnections.emplace_back(reader.mSeekResumeSignal.connect(
      Dispatcher::bind(Dispatcher::kMainThread, [this] { onSeekResume(); })));
  // Direct: the flag is true exactly while the reader waits for a fragment.
  FrameQueue* queue = mFrameQueue;
  mReaderConnections.emplace_back(
      reader.mStallSignal.connect([queue](bool stalled) { queue->setStallOnNetwork(stalled); }));
}

void TrackHandOff::onTrackInitSucceeded(Track::Ptr track,
                                        std::shared_ptr<PrebufferController> /*controller*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kHandOffTrackRule);
  Refresh refresh(*this);
  const bool isCurrent =
      mCurrentTrack && track && mCurrentTrack->getSequenceId() == track->getSequenceId();
  if (isCurrent) mCurrentTrack = track;
  ENGINE_LOG(info) << "Track Initialization Succeeded: track uri " << track->getTrackURI().getURI()
                   << ", sequenceID " << track->getSequenceId();
  if (isCurrent) startCurrentTrack();
}

void TrackHandOff::onTrackInitFailed(const TrackKey& key, const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track init failure handling must happen on main thread");
  if (mCurrentTrack && mCurrentTrack->getSequenceId() == key.getSequenceId()) {
    // A track that already failed as it became current is not failed twice
    // when its builder's own report of the same failure arrives after that.
    if (mCurrentTrackFailed) return;
    failCurrentTrack(key, error);
    return;
  }
  ENGINE_LOG(debug) << "Track initialization failed for track ID: " << key.getSequenceId()
                    << " , deferring callback until playback requested";
}

void TrackHandOff::failCurrentTrack(const TrackKey& key, const Error& error) {
  mCurrentTrackFailed = true;
  mCurrentTrack->setError(error);
  // The track before it may still be playing from the queue. Told now, the
  // failure would stop playback and cut that track short; told when the
  // render side has played its last frame (the marker behind it), it lets
  // that track be heard to its end.
  if (mFrameQueue->hasFramesToPlay() && mFrameQueue->push(std::make_shared<Frame>())) {
    mInitFailurePending = true;
    return;
  }
  reportCurrentTrackInitFailed(key, error);
}

void TrackHandOff::reportCurrentTrackInitFailed(const TrackKey& key, const Error& error) {
  ENGINE_LOG(error) << "Track Initialization Failed: track SequenceID: " << key.getSequenceId()
                    << ", uri: " << key.getTrackURI() << ", error: " << error;
  mInitFailurePending = false;
  if (mAnnouncedSequenceId != 0 && mAnnouncedSequenceId != key.getSequenceId()) {
    // The track heard before the failed one has ended; the failed one never
    // began, so it is not the one whose end the host hears.
    AudioPipelineCurrentTrackChangedEvent::publish(
        TrackKey(), std::string(), systemClock().monotonic(), 0, mAnnouncedSequenceId,
        mLinks.playback.isPlaying(), mLinks.playQueue.settings().getQualitySetting());
  }
  mAnnouncedSequenceId = 0;
  AudioPipelineTrackInitFailedEvent::publish(key, error, "error", systemClock().monotonic());
}

void TrackHandOff::onPlaybackFailed(const TrackKey& key, const Error& error) {
  const bool aboutCurrent = mCurrentTrack && key.getSequenceId() != 0 &&
                            key.getSequenceId() == mCurrentTrack->getSequenceId();
  if (!aboutCurrent) {
    publishPlaybackFailed(key, error);
    return;
  }
  if (mCurrentTrackPlaybackFailed) {
    ENGINE_LOG(debug) << "Playback of track #" << key.getSequenceId()
                      << " already failed; not told again: " << error;
    // The output that was to play the held audio is gone: waiting for it
    // to run dry would wait for ever.
    if (isOutputFailure(error)) releaseHeldPlaybackFailure();
    return;
  }
  mCurrentTrackPlaybackFailed = true;
  // Told now, the failure would stop playback with correctly received audio
  // unheard: what is queued, and what the decoder and filter still hold of
  // it (a part-filled frame, the resampler's delay). That is the case after
  // a stall as well, when the device has run dry but the filter has not. It
  // all goes to the queue now, nothing more is read, and the device running
  // dry after its last frame tells the failure. A failure of the output
  // itself is told at once: no device would play what is held.
  if (mLinks.playback.isPlaying() && !mFrameQueue->isSeekPending() && !isOutputFailure(error)) {
    mHeldPlaybackFailure.emplace(key, error);
    produce(false);
    if (mFrameQueue->hasFramesToPlay()) {
      ENGINE_LOG(info) << "Playback of track #" << key.getSequenceId() << " failed (" << error
                       << "); the audio already received plays first";
      return;
    }
    // Nothing is left to hear: no dry cycle will come to tell it.
    mHeldPlaybackFailure.reset();
  }
  publishPlaybackFailed(key, error);
}

void TrackHandOff::publishPlaybackFailed(const TrackKey& key, const Error& error) {
  ENGINE_LOG(error) << "Playback failed for Track: #" << key.getSequenceId()
                    << " reason: " << error;
  AudioPipelineTrackPlaybackFailedEvent::publish(key, error);
}

void TrackHandOff::releaseHeldPlaybackFailure() {
  if (!mHeldPlaybackFailure) return;
  const std::pair<TrackKey, Error> held = std::move(*mHeldPlaybackFailure);
  mHeldPlaybackFailure.reset();
  publishPlaybackFailed(held.first, held.second);
}

void TrackHandOff::onSeekResume() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "seek resume must happen on main thread");
  produce(false);
}

void TrackHandOff::onStallResume() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "stall resume must happen on main thread");
  // Only a seek the track still waits for is asked again: once landed, its
  // audio may have been heard already (the end of the seek reaches the
  // pipeline later, by way of the broker), and heard again from the
  // landing after this.
  if (mPendingSeek && mCurrentTrack && mCurrentTrack->getPacketDecoder() &&
      mCurrentTrack->getPacketDecoder()->isSeekPending()) {
    const PendingSeek pending = *mPendingSeek;
    seek(pending.target, pending.positionMs, systemClock().monotonic());
  }
  produce(false);
}

void TrackHandOff::updateStreamingStatus(int32_t status, bool aboutCurrent) {
  mLinks.streaming.update(status, aboutCurrent, mCurrentTrack, getPlaybackPosition(),
                          currentDuration());
}

void TrackHandOff::onPlayRequested() {
  // Played on after its failure was told, a failed track ends as any other.
  mCurrentTrackDecodeFailed = false;
  // A failure still held behind its frames is told when they have played.
  if (!mHeldPlaybackFailure) mCurrentTrackPlaybackFailed = false;
}

bool TrackHandOff::reportPendingInitFailure() {
  if (!mInitFailurePending || !mCurrentTrack) return false;
  // The track before the failed one has been heard to its end.
  reportCurrentTrackInitFailed(TrackKey(mCurrentTrack->getTrackURI()), mCurrentTrack->getError());
  return true;
}

}  // namespace plenkor
