// Frame production and track hand-over: keeps the frame queue filled from the
// current track and moves on to the next track inside the same batch, so that
// consecutive tracks join without a gap.
#include "audio/AudioPipeline.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "decode/Filter.h"
#include "decode/Frame.h"
#include "services/StreamingStatusUpdate.h"
#include "streaming/PacketReader.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"
#include "tracks/TrackEvents.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <exception>

namespace plenkor {

namespace {

constexpr char kTrackRule[] = "changes to track must happen on main thread";

// The decoder side a track decodes through; empty until its builder made it.
std::shared_ptr<PacketTrackDecoder> decoderSideOf(const Track& track) {
  return std::dynamic_pointer_cast<PacketTrackDecoder>(track.getPacketDecoder());
}

}  // namespace

void AudioPipeline::addFramesToQueue(bool useReserve) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "addFramesToQueue must be called on main thread");
  SnapshotRefresh refresh(*this);
  fillFrameQueue(useReserve);
}

void AudioPipeline::fillFrameQueue(bool useReserve) {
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
      const bool trackEnded = mCurrentTrack->getFilter().reachedEndOfStream();
      // No data yet: a reader signal or the next framesNeeded resumes.
      if (mBatch.empty() && (!trackEnded || mHeldPlaybackFailure)) return;
      const bool allFitted = mFrameQueue->pushFrames(mBatch);
      mBatch.clear();
      if (mDriver) mDriver->onFramesQueued();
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
    if (!advanceToNextTrack()) {
      mFrameQueue->push(std::make_shared<Frame>());
      if (mDriver) mDriver->onFramesQueued();
      return;
    }
    room = mFrameQueue->writableCount(useReserve);
    if (room == 0) return;
  }
}

AudioPipeline::FramePtr AudioPipeline::decodeFrameFromCurrentTrack() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "decodeFrameFromCurrentTrack must be called on main thread");
  Filter& filter = mCurrentTrack->getFilter();
  const std::shared_ptr<PacketTrackDecoder> decoderSide = decoderSideOf(*mCurrentTrack);
  if (!filter.isReady() || !decoderSide) {
    ENGINE_LOG(debug)
        << "attempt to decode from the current track while its filter hasn't been initialized yet";
    return FramePtr();
  }
  PacketDecoder& decoder = *decoderSide->getPacketDecoder();
  bool flushed = false;
  for (;;) {
    if (filter.getFrame(mWorkFrame.get())) {
      FramePtr frame;
      if (!mFrameQueue->takeFreeFrame(frame)) frame = std::make_shared<Frame>();
      try {
        frame->assignFromAVFrame(mCurrentTrack->getSequenceId(), mCurrentTrack->getPlaybackPosition(),
                                 mCurrentTrack->getDuration(), mCurrentTrack->getAudioAttributes(),
                                 *mWorkFrame);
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
    // finished, perhaps before it hears of the failure.
    if (mCurrentTrackDecodeFailed) {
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

bool AudioPipeline::advanceToNextTrack() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  if (mCurrentTrack && mPendingSeek) setPendingSeek(std::nullopt);
  replaceCurrentTrack(mPlayQueue.next());
  return static_cast<bool>(mCurrentTrack);
}

void AudioPipeline::replaceCurrentTrack(Track::Ptr track) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  SnapshotRefresh refresh(*this);
  // A track whose start queued all of it, which production leaves now.
  if (mStartingSequenceId != 0 && mCurrentTrack &&
      mCurrentTrack->getSequenceId() == mStartingSequenceId && !mCurrentTrackFailed &&
      !mCurrentTrackDecodeFailed && !mCurrentTrack->getError().isError()) {
    announceCurrentTrack(mAnnouncedSequenceId);
  }
  mStartingSequenceId = 0;
  bool aboutCurrent = false;
  if (needsStreamingStop(track, aboutCurrent)) {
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
  if (mCurrentTrack) mLastTrackUri = mCurrentTrack->getTrackURI();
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
    const bool stillToPlay = mPlaying.load() || (mFrameQueue && mFrameQueue->hasFramesToPlay());
    AudioPipelineCurrentTrackChangedEvent::publish(TrackKey(), std::string(),
                                                   MonotonicClock::Clock::now(), 0, previousId,
                                                   stillToPlay, mPlayQueue.getQualitySetting());
    mAnnouncedSequenceId = 0;
    return;
  }
  mCurrentSequenceId = track->getSequenceId();
  const Error initError = track->getError();
  if (initError.isError()) {
    failCurrentTrack(TrackKey(track->getTrackURI()), initError);
    return;
  }
  ENGINE_LOG(trace) << "Set current track to new track uri: " << track->getURI().toString()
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

void AudioPipeline::announceCurrentTrack(int32_t previousId) {
  const Track::Ptr& track = mCurrentTrack;
  AudioPipelineCurrentTrackChangedEvent::publish(
      TrackKey(track->getTrackURI()), track->getPrebufferState(), MonotonicClock::Clock::now(),
      track->getBitrate(), previousId, mPlaying.load(), mPlayQueue.getQualitySetting());
  mAnnouncedSequenceId = track->getSequenceId();
}

bool AudioPipeline::startCurrentTrack() {
  SnapshotRefresh refresh(*this);
  const Track::Ptr started = mCurrentTrack;
  mSettings.setVolume(mSettings.getVolume());
  setCurrentTrack();
  connectReaderSignals();
  mFrameQueue->setStallOnNetwork(false);
  if (mSettings.getRangeFlag()) {
    started->setRangeFlag(true);
    started->seekToClipStart();
  }
  started->prepareForPlayback();
  if (mPendingSeek) {
    const PendingSeek pending = *mPendingSeek;
    seek(pending.target, pending.positionMs, MonotonicClock::Clock::now());
    setPendingSeek(std::nullopt);
  }
  if (mPlaying) {
    updateStreamingStatus(StreamingStatusUpdate::kPlay, true);
    addFramesToQueue(false);
  }
  if (mCurrentTrack != started) {
    // A track shorter than the queue: all of it was queued during its own
    // start and production went on to the next. Nothing failed.
    ENGINE_LOG(info) << "Failed to play the current track due to EOF. Track uri was"
                      << started->getURI().toString() << ", sequenceID " << started->getSequenceId();
    return false;
  }
  return true;
}

void AudioPipeline::setCurrentTrack() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  const std::optional<AudioDriver::AudioFormat> format = driverOutputFormat();
  if (!format) {
    ENGINE_LOG(error) << "Failed to get AudioDriver::AudioFormat in setCurrentTrack";
    onPlaybackFailed(TrackKey(mCurrentTrack->getTrackURI()), Error(Error::kAudioDriverFailure));
    return;
  }
  if (!applyOutputFormat(*format)) return;
  updateDeviceCapability(format->toDeviceCapability());
}

bool AudioPipeline::applyOutputFormat(const AudioDriver::AudioFormat& format) {
  try {
    mCurrentTrack->setOutputFormat(format);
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

void AudioPipeline::connectReaderSignals() {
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
  FrameQueue* queue = mFrameQueue.get();
  mReaderConnections.emplace_back(
      reader.mStallSignal.connect([queue](bool stalled) { queue->setStallOnNetwork(stalled); }));
}

void AudioPipeline::onTrackInitSucceeded(Track::Ptr track,
                                         std::shared_ptr<PrebufferController> /*controller*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  SnapshotRefresh refresh(*this);
  const bool isCurrent = mCurrentTrack && track &&
                         mCurrentTrack->getSequenceId() == track->getSequenceId();
  if (isCurrent) mCurrentTrack = track;
  ENGINE_LOG(info) << "Track Initialization Succeeded: track uri " << track->getURI().toString()
                   << ", sequenceID " << track->getSequenceId();
  if (isCurrent) startCurrentTrack();
}

void AudioPipeline::onTrackInitFailed(const TrackKey& key, const Error& error) {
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

void AudioPipeline::failCurrentTrack(const TrackKey& key, const Error& error) {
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

void AudioPipeline::reportCurrentTrackInitFailed(const TrackKey& key, const Error& error) {
  ENGINE_LOG(error) << "Track Initialization Failed: track SequenceID: " << key.getSequenceId()
                    << ", uri: " << key.getTrackURI().toString() << ", error: " << error;
  mInitFailurePending = false;
  if (mAnnouncedSequenceId != 0 && mAnnouncedSequenceId != key.getSequenceId()) {
    // The track heard before the failed one has ended; the failed one never
    // began, so it is not the one whose end the host hears.
    AudioPipelineCurrentTrackChangedEvent::publish(TrackKey(), std::string(),
                                                   MonotonicClock::Clock::now(), 0,
                                                   mAnnouncedSequenceId, mPlaying.load(),
                                                   mPlayQueue.getQualitySetting());
  }
  mAnnouncedSequenceId = 0;
  AudioPipelineTrackInitFailedEvent::publish(key, error, "error", MonotonicClock::Clock::now());
}

void AudioPipeline::onPlaybackFailed(const TrackKey& key, const Error& error) {
  const bool aboutCurrent = mCurrentTrack && key.getSequenceId() != 0 &&
                            key.getSequenceId() == mCurrentTrack->getSequenceId();
  if (!aboutCurrent) {
    publishPlaybackFailed(key, error);
    return;
  }
  if (mCurrentTrackPlaybackFailed) {
    ENGINE_LOG(debug) << "Playback of track #" << key.getSequenceId()
                      << " already failed; not told again: " << error;
    return;
  }
  mCurrentTrackPlaybackFailed = true;
  // Told now, the failure would stop playback with up to a queue of
  // correctly received audio unheard; the stall that follows its last frame
  // tells it instead.
  if (mPlaying.load() && !mStalled.load() && mFrameQueue->hasFramesToPlay() &&
      !mFrameQueue->isSeekPending()) {
    ENGINE_LOG(info) << "Playback of track #" << key.getSequenceId() << " failed (" << error
                     << "); the audio already queued plays first";
    mHeldPlaybackFailure.emplace(key, error);
    addFramesToQueue(false);
    return;
  }
  publishPlaybackFailed(key, error);
}

void AudioPipeline::publishPlaybackFailed(const TrackKey& key, const Error& error) {
  ENGINE_LOG(error) << "Playback failed for Track: #" << key.getSequenceId()
                    << " reason: " << error;
  AudioPipelineTrackPlaybackFailedEvent::publish(key, error);
}

void AudioPipeline::releaseHeldPlaybackFailure() {
  if (!mHeldPlaybackFailure) return;
  const std::pair<TrackKey, Error> held = std::move(*mHeldPlaybackFailure);
  mHeldPlaybackFailure.reset();
  publishPlaybackFailed(held.first, held.second);
}

void AudioPipeline::onTrackPlaybackFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "AudioPipeline changes must happen on main thread");
  const auto [key, error] = TrackPlaybackFailedEvent::read(values);
  onPlaybackFailed(key, error);
}

void AudioPipeline::onTrackSeekFinished(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "AudioPipeline changes must happen on main thread");
  setPendingSeek(std::nullopt);
}

void AudioPipeline::onSeekResume() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "seek resume must happen on main thread");
  addFramesToQueue(false);
}

void AudioPipeline::onStallResume() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "stall resume must happen on main thread");
  if (mPendingSeek) {
    const PendingSeek pending = *mPendingSeek;
    seek(pending.target, pending.positionMs, MonotonicClock::Clock::now());
  }
  addFramesToQueue(false);
}

void AudioPipeline::onEndOfSequence(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "AudioPipeline changes must happen on the main thread");
  SnapshotRefresh refresh(*this);
  // Only the change to no track ends the sequence: when the last track was
  // decoded to its end before it began to play, the change to it finds the
  // same empty state, and stopping then would cut it off unheard.
  const int32_t newTrackId = std::get<4>(FrameQueueTrackChangedEvent::read(values));
  if (newTrackId != 0) return;
  if (mInitFailurePending && mCurrentTrack) {
    // The track before the failed one has been heard to its end.
    reportCurrentTrackInitFailed(TrackKey(mCurrentTrack->getTrackURI()), mCurrentTrack->getError());
    return;
  }
  if (!mPlaying || !mPlayQueue.isEmpty() || mCurrentTrack) return;
  ENGINE_LOG(debug) << "End of track sequence reached; stopping pipeline";
  stopPlayback(kEndOfSequence);
}

}  // namespace plenkor
