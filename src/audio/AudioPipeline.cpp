// Construction, wiring, queries and the playback commands. Frame production
// is in AudioPipelineProduction.cpp, the driver callbacks and stalls in
// AudioPipelineDriver.cpp, the streaming-status reports in
// AudioPipelineStreaming.cpp.
#include "audio/AudioPipeline.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "decode/AudioDriverEvents.h"
#include "decode/Filter.h"
#include "services/StreamingStatusUpdate.h"
#include "storage/DownloadStorage.h"
#include "streaming/PrebufferController.h"
#include "tracks/TrackEvents.h"
#include "tracks/TrackFactory.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

constexpr char kChangesRuleThe[] = "AudioPipeline changes must happen on the main thread";
constexpr char kSeekRule[] = "track changes must happen on main thread";
constexpr char kTrackRule[] = "changes to track must happen on main thread";
constexpr char kStartRule[] = "Starting the audio pipeline must happen on main thread";
constexpr char kStopRule[] = "Stopping the audio pipeline must happen on main thread";

}  // namespace

AudioPipeline::AudioPipeline(std::shared_ptr<AudioDriver> driver, const int32_t& equalizerBandLayout)
    : AudioPipeline(std::move(driver), equalizerBandLayout, std::make_unique<TrackFactory>()) {}

AudioPipeline::AudioPipeline(std::shared_ptr<AudioDriver> driver,
                             const int32_t& equalizerBandLayout,
                             std::unique_ptr<TrackFactory> trackFactory)
    : mDriver(std::move(driver)),
      mLastTrackUri(TrackURI::empty()),
      mNetworkStallMonitor(settings::kNetworkStallTimeoutMS.get()),
      mPlayQueue(equalizerBandLayout, std::move(trackFactory)),
      mSettings(mDriver.get(), mPlayQueue, mCurrentTrack, mMutedSignal,
                [this] { refreshSnapshot(); }),
      mStallPoster(Dispatcher::bind(
          Dispatcher::kMainThread,
          [this](SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                 bool network) { onStallEvent(time, starved, positionMs, sequenceId, network); })),
      mSelf(std::make_shared<AudioPipeline*>(this)) {
  mSnapshot.update([this](PipelineSnapshot::Values& values) {
    values.quality = mPlayQueue.getQualitySetting();
    values.equalizer = mPlayQueue.getEqualizerSettings();
    values.bassGain = static_cast<int16_t>(mPlayQueue.getBassGain());
    values.trebleGain = static_cast<int16_t>(mPlayQueue.getTrebleGain());
    values.loudnessNormalization = mPlayQueue.isLoudnessNormalizationEnabled();
  });
}

AudioPipeline::~AudioPipeline() {
  mSelf.reset();
  mNetworkStallMonitor.stop();
  if (mCurrentTrack) mCurrentTrack->abandonBuild();
}

void AudioPipeline::init() {
  // FFmpeg registers its formats and codecs itself since 4.0; nothing to do
  // before the first use.
  const uint32_t maxSize = settings::kFrameQueueMaxSize.get();
  const uint32_t notifySize = settings::kFrameQueueNotifySize.get();
  const uint32_t transitionBufferSize = settings::kFrameQueueTransitionBufferSize.get();
  mEnqueueBatchSize = settings::kFrameQueueMaxEnqueueBatchSize.get();

  mWorkFrame.reset(av_frame_alloc());
  if (!mWorkFrame) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  }

  const auto subscribe = [this](const char* name, void (AudioPipeline::*handler)(const AnyArgs&)) {
    mSubscriptions.push_back(Broker::subscribe(
        name, [this, handler](const AnyArgs& values) { (this->*handler)(values); },
        Dispatcher::kMainThread));
  };
  subscribe(FrameQueueTrackChangedEvent::kName, &AudioPipeline::onEndOfSequence);
  subscribe(TrackPlaybackFailedEvent::kName, &AudioPipeline::onTrackPlaybackFailed);
  subscribe(AudioFormatChangedEvent::kName, &AudioPipeline::onAudioFormatChanged);
  subscribe(TrackSeekFinishedEvent::kName, &AudioPipeline::onTrackSeekFinished);
  subscribe(TrackAudioAttributesChangedEvent::kName, &AudioPipeline::onTrackAudioAttributesChanged);

  mFrameQueue = std::make_unique<FrameQueue>(maxSize, notifySize, transitionBufferSize);
  mBatch.reserve(mEnqueueBatchSize);

  // An emission, on whatever thread, becomes a production batch on the main
  // thread. A batch fills all the room there is, so one waiting batch is
  // enough: emissions before it has begun are folded into it, and the first
  // one after it begins posts the next. A render thread that outruns
  // production would otherwise leave a batch waiting for every time it
  // passed the notify size.
  const Task fill = Dispatcher::bind(Dispatcher::kMainThread, [this] {
    mFillPosted.store(false, std::memory_order_release);
    addFramesToQueue(false);
  });
  mFrameQueue->framesNeeded.connect([this, fill] {
    if (!mFillPosted.exchange(true, std::memory_order_acq_rel)) fill();
  });
  mFrameQueue->trackChanged.connect(
      [this](SteadyTime time, int32_t oldTrackId, int32_t oldPosition, int64_t oldHighestPosition,
             int32_t oldDuration, int32_t newTrackId, int32_t newPosition,
             const AudioAttributes& attributes) {
        publishFrameQueueTrackChanged(time, oldTrackId, oldPosition, oldHighestPosition,
                                      oldDuration, newTrackId, newPosition, attributes);
      });
  // Tracks the pipeline's signal, so the relay ends with it.
  mFrameQueue->progress.connect(ProgressSignal::slot_type(mProgressSignal).track(mProgressSignal));

  mPlayQueue.setOnTrackReady(
      [this](Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
        onTrackInitSucceeded(std::move(track), std::move(controller));
      });
  mPlayQueue.setOnTrackFailed(Dispatcher::bind(
      Dispatcher::kMainThread,
      [this](const TrackKey& key, const Error& error) { onTrackInitFailed(key, error); }));
  mPlayQueue.mPlaybackFailedSignal.connect(
      [this](const TrackKey& key, const Error& error) { onPlaybackFailed(key, error); });
}

void AudioPipeline::publishFrameQueueTrackChanged(SteadyTime time, int32_t oldTrackId,
                                                  int32_t oldPosition, int64_t oldHighestPosition,
                                                  int32_t oldDuration, int32_t newTrackId,
                                                  int32_t newPosition,
                                                  const AudioAttributes& attributes) {
  // The old duration moves from the fifth place of the signal to the seventh
  // of the event; subscribers read by these positions.
  FrameQueueTrackChangedEvent::publish(time, oldTrackId, static_cast<int64_t>(oldPosition),
                                       oldHighestPosition, newTrackId,
                                       static_cast<int64_t>(newPosition),
                                       static_cast<int64_t>(oldDuration), attributes);
}

// --- Queries ---

int32_t AudioPipeline::getCurrentSequenceId() const {
  const int32_t current = mCurrentSequenceId.load();
  if (current != 0) return current;
  return mSnapshot.getFrontSequenceId();
}

int64_t AudioPipeline::getPlaybackPosition() const {
  if (mSeekWaiting.load(std::memory_order_acquire)) {
    return mSeekWaitingPositionMs.load(std::memory_order_relaxed);
  }
  if (!mFrameQueue) return 0;
  if (mFrameQueue->getCurrentTrackId() == mCurrentSequenceId.load() || mFrameQueue->isSeekPending()) {
    return mFrameQueue->getCurrentPosition();
  }
  return 0;
}

double AudioPipeline::getFrameQueueFillRatio() const {
  return mFrameQueue ? mFrameQueue->getFillRatio() : 0.0;
}

int64_t AudioPipeline::getProgressInterval() const {
  return mFrameQueue ? mFrameQueue->getProgressInterval() : 0;
}

// --- Main-thread readings ---

int32_t AudioPipeline::currentSequenceId() const {
  return mCurrentTrack ? mCurrentTrack->getSequenceId() : mPlayQueue.frontSequenceId();
}

bool AudioPipeline::startsWithStoredAudio() const {
  TrackURI uri = TrackURI::empty();
  if (mCurrentTrack) {
    uri = mCurrentTrack->getTrackURI();
  } else if (!mPlayQueue.getPlaySequence().empty()) {
    uri = TrackURI::fromSequenceEntry(mPlayQueue.getPlaySequence().front().entry);
  }
  const std::string scheme = uri.getScheme();
  if (isFileScheme(scheme)) return true;
  // The quick-play store keeps only a track's start; the rest streams.
  return isDownloadedZelnScheme(scheme) &&
         !DownloadStorage::isTrackInQuickplayStore(uri, PlayerAudioQuality::Unknown);
}

int64_t AudioPipeline::currentDuration() const {
  return mCurrentTrack ? mCurrentTrack->getDuration() : 0;
}

AudioAttributes AudioPipeline::currentAudioAttributes() const {
  if (mCurrentTrack && mCurrentTrack->isInitialized()) return mCurrentTrack->getAudioAttributes();
  return AudioAttributes();
}

TrackURI AudioPipeline::currentTrackUri() const {
  return mCurrentTrack ? mCurrentTrack->getTrackURI() : TrackURI::empty();
}

std::optional<AudioDriver::AudioFormat> AudioPipeline::driverOutputFormat() const {
  if (!mDriver) return std::nullopt;
  try {
    return mDriver->getOutputFormat();
  } catch (const std::exception& exception) {
    // A driver that never opened a device has no format yet.
    ENGINE_LOG(debug) << "No output format: " << exception.what();
    return std::nullopt;
  }
}

void AudioPipeline::refreshSnapshot() {
  // One refresh per production batch: the two values that own memory (the
  // track's address and the equaliser's bands) are copied into the
  // snapshot's own, whose capacity stays, so that a refresh allocates
  // nothing while they keep their size. Everything else is read before the
  // lock is taken.
  static const TrackURI kNoTrack = TrackURI::empty();
  const int32_t frontSequenceId = mPlayQueue.frontSequenceId();
  const int64_t durationMs = currentDuration();
  const int32_t bitrate = mCurrentTrack ? mCurrentTrack->getBitrate() : 0;
  const QualitySetting quality =
      mCurrentTrack ? mCurrentTrack->getQualitySetting() : mPlayQueue.getQualitySetting();
  const int16_t bassGain = mSettings.currentBassGain();
  const int16_t trebleGain = mSettings.currentTrebleGain();
  std::optional<EqualizerSettings> queuedEqualizer;
  if (!mCurrentTrack) queuedEqualizer = mPlayQueue.getEqualizerSettings();
  const EqualizerSettings& equalizer =
      mCurrentTrack ? mCurrentTrack->getFilter().getEqualizerSettings() : *queuedEqualizer;
  const bool loudnessNormalization = mPlayQueue.isLoudnessNormalizationEnabled();
  const AudioAttributes attributes = currentAudioAttributes();
  const std::optional<int64_t> liveStartTime =
      mCurrentTrack ? mCurrentTrack->getLiveStartTime() : std::nullopt;
  const TrackURI& uri = mCurrentTrack ? mCurrentTrack->getTrackURI() : kNoTrack;
  mSnapshot.update([&](PipelineSnapshot::Values& values) {
    values.currentTrackUri = uri;
    values.frontSequenceId = frontSequenceId;
    values.durationMs = durationMs;
    values.bitrate = bitrate;
    values.quality = quality;
    values.bassGain = bassGain;
    values.trebleGain = trebleGain;
    values.equalizer = equalizer;
    values.loudnessNormalization = loudnessNormalization;
    values.attributes = attributes;
    values.deviceCapability = mDeviceCapability;
    values.liveStartTime = liveStartTime;
  });
}

void AudioPipeline::setPendingSeek(std::optional<PendingSeek> seek) {
  mPendingSeek = std::move(seek);
  if (mPendingSeek) {
    mSeekWaitingPositionMs.store(mPendingSeek->positionMs, std::memory_order_relaxed);
    mSeekWaiting.store(true, std::memory_order_release);
  } else {
    mSeekWaiting.store(false, std::memory_order_release);
  }
}

// --- Commands ---

void AudioPipeline::startPipeline(const std::vector<TrackURI>& uris, SteadyTime requestTime) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartRule);
  SnapshotRefresh refresh(*this);
  if (uris.empty()) {
    // The engine refuses an empty list before posting; nothing to start.
    ENGINE_LOG(warning) << "Attempted to start the pipeline with nothing in the PlayQueue";
    return;
  }
  if (mPlaying) AudioPipelineUserStopCurrentPlayRequestedTrackEvent::publish(mCurrentSequenceId.load());
  AudioPipelinePlayEvent::publish(requestTime, uris.front().getSequenceId());
  clearAudioQueues();
  mPlayQueue.replaceTracks(uris);
  const Error error = startPlayback(kUserRequested);
  if (!error.isError()) {
    advanceToNextTrack();
    return;
  }
  ENGINE_LOG(error) << "Could not start pipeline: " << error;
  onPlaybackFailed(TrackKey(), error);
}

void AudioPipeline::play(SteadyTime requestTime, InitiationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartRule);
  SnapshotRefresh refresh(*this);
  // Once the last track is decoded to its end it is no longer current, but
  // its last frames may still wait in the frame queue: a pause there must
  // still be resumable, or the end of the sequence would never be heard.
  const bool framesWaiting = mFrameQueue->getFillRatio() > 0.0;
  if (!mCurrentTrack && mPlayQueue.isEmpty() && !framesWaiting) {
    ENGINE_LOG(warning) << "Attempted to start the pipeline with nothing in the PlayQueue";
    return;
  }
  if (mPlaying) {
    ENGINE_LOG(info) << "Attempted to start pipeline when already playing";
    return;
  }
  if (mCurrentTrack && mCurrentTrack->isLive()) resumeLiveTrack();
  // Played on after its failure was told, a failed track ends as any other.
  mCurrentTrackDecodeFailed = false;
  // A failure still held behind its frames is told when they have played.
  if (!mHeldPlaybackFailure) mCurrentTrackPlaybackFailed = false;
  const int32_t id = currentSequenceId();
  if (id != 0) AudioPipelinePlayEvent::publish(requestTime, id);
  const Error error = startPlayback(reason);
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not start pipeline: " << error.toString();
    onPlaybackFailed(mCurrentTrack ? TrackKey(mCurrentTrack->getTrackURI()) : TrackKey(), error);
  }
  if (mCurrentTrack || advanceToNextTrack()) {
    // A track that failed to initialise is built afresh each time playback
    // is asked for.
    if (mCurrentTrack && mCurrentTrack->getError().isError()) {
      replaceCurrentTrack(mPlayQueue.createTrack(mCurrentTrack->getTrackURI()));
    }
  }
}

void AudioPipeline::stopPipeline(TerminationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStopRule);
  SnapshotRefresh refresh(*this);
  if (!mPlaying) {
    ENGINE_LOG(info) << "Attempted to stop pipeline when already stopped";
    return;
  }
  const Error error = stopPlayback(reason);
  markPause(reason);
  if (reason == kUserPaused || reason == kTrackFailed) {
    updateStreamingStatus(StreamingStatusUpdate::kPause, true);
  }
  if (error.isError()) {
    ENGINE_LOG(error) << "Error stopping pipeline: " << error.toString();
    onPlaybackFailed(mCurrentTrack ? TrackKey(mCurrentTrack->getTrackURI()) : TrackKey(), error);
  }
}

Error AudioPipeline::startPlayback(InitiationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartRule);
  if (reason != kRemoteStreamTerminated) updateStreamingStatus(StreamingStatusUpdate::kPlay, true);
  if (mCurrentTrack) mFrameQueue->setResumePending();
  int32_t initialStallId = 0;
  if (mStalled.load()) {
    const int32_t id = currentSequenceId();
    // Nothing rendered yet: a stream waits for its first fragments; a local
    // file's frames are read at once, and a host would hear a stall that
    // never happened.
    if (id != 0 && !startsWithStoredAudio()) initialStallId = id;
    // Frames ready before the device starts.
    if (mStalled.load() && mCurrentTrack && mCurrentTrack->isInitialized()) addFramesToQueue(false);
  }
  if (!mDriver) return Error(Error::kAudioDriverFailure);
  const Error started = mDriver->start();
  // A device that does not start renders nothing: the failure is reported,
  // never a stall that would not end.
  if (started.isError()) return started;
  if (initialStallId != 0) {
    AudioPipelineInitialPlayStallEvent::publish(initialStallId);
    mStallAnnounced = true;
    mStallAnnouncedId = initialStallId;
  }
  const std::optional<AudioDriver::AudioFormat> format = driverOutputFormat();
  if (!format) return Error(Error::kAudioDriverFailure);
  mPlayQueue.setAudioOutputFormat(*format);
  mPlaying = true;
  publishResume(reason);
  mNetworkStallMonitor.start();
  return Error(Error::kNoError);
}

Error AudioPipeline::stopPlayback(TerminationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStopRule);
  mPlaying = false;
  publishPause(reason);
  mStalled = true;
  // A stall ends with the playback it interrupted; the pause says so.
  mStallAnnounced = false;
  // A stopped pipeline cannot stall on the network; left armed, the timer
  // would report a stall long after the pause.
  mNetworkStallMonitor.stop();
  return mDriver ? mDriver->stop() : Error(Error::kAudioDriverFailure);
}

void AudioPipeline::publishResume(InitiationReason reason) {
  AudioPipelineResumeEvent::publish(mCurrentSequenceId.load(), getPlaybackPosition(),
                                    mCurrentTrack ? mCurrentTrack->isLocal() : false, reason);
}

void AudioPipeline::publishPause(TerminationReason reason) {
  AudioPipelinePauseEvent::publish(mCurrentSequenceId.load(), getPlaybackPosition(),
                                   mCurrentTrack ? mCurrentTrack->isLocal() : false, reason,
                                   currentDuration(), MonotonicClock::Clock::now(), mCurrentTrack);
  if (reason == kEndOfSequence) updateStreamingStatus(StreamingStatusUpdate::kStop, false);
}

void AudioPipeline::markPause(TerminationReason reason) {
  if (!mCurrentTrack) return;
  if (reason != kUserPaused && reason != kConcurrencyLimitReached) return;
  mPauseTime = MonotonicClock::Clock::now();
  mCurrentTrack->notifyPaused();
}

void AudioPipeline::resumeLiveTrack() {
  if (mPauseTime == SteadyTime::min()) return;
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::Clock::now() - mPauseTime)
          .count() /
      1000000;
  const int64_t target = elapsedMs + getPlaybackPosition();
  releaseHeldPlaybackFailure();
  mFrameQueue->flushTo(static_cast<int32_t>(target));
  mCurrentTrack->resume(target);
  // Used once: a later resume without a pause in between must not jump again.
  mPauseTime = SteadyTime::min();
}

void AudioPipeline::prebuffer(const std::vector<TrackURI>& uris, SteadyTime requestTime) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  SnapshotRefresh refresh(*this);
  if (mPlaying) {
    startPipeline(uris, requestTime);
    return;
  }
  clearAudioQueues();
  mPlayQueue.replaceTracks(uris);
  mPlayQueue.prepareNextTracks();
}

void AudioPipeline::enqueue(const TrackURI& anchor, const std::vector<TrackURI>& uris) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  SnapshotRefresh refresh(*this);
  mPlayQueue.enqueue(anchor, uris, mCurrentSequenceId.load());
}

void AudioPipeline::clearAudioQueues() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "changes to audio queues must happen on main thread");
  mPlayQueue.clear();
  mFrameQueue->clear(0);
  replaceCurrentTrack(Track::Ptr());
  setPendingSeek(std::nullopt);
}

void AudioPipeline::reset() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  SnapshotRefresh refresh(*this);
  mLastTrackUri = currentTrackUri();
  stopPipeline(kEndOfSequence);
  clearAudioQueues();
  AudioPipelineResetFinishedEvent::publish();
}

void AudioPipeline::seek(const TrackURI& target, int64_t positionMs, SteadyTime requestTime) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSeekRule);
  SnapshotRefresh refresh(*this);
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
  if (const std::optional<AudioDriver::AudioFormat> format = driverOutputFormat()) {
    if (!applyOutputFormat(*format)) return;
  }
  // The frames a held failure waited for are flushed: it is told now.
  releaseHeldPlaybackFailure();
  mFrameQueue->seekTo(static_cast<int32_t>(positionMs), requestTime);
  addFramesToQueue(false);
}

bool AudioPipeline::skipToTrack(const TrackURI& target) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  SnapshotRefresh refresh(*this);
  if (!mPlayQueue.contains(target)) {
    ENGINE_LOG(warning)
        << "Attempting to skip to track not currently in PlayQueue -- ignoring skip request";
    return false;
  }
  if (mCurrentTrack) {
    AudioPipelineSkipToNextEvent::publish(MonotonicClock::Clock::now(),
                                          mCurrentTrack->getSequenceId(), currentDuration());
  }
  mPlayQueue.remove(target);
  if (!mPlaying && !mCurrentTrack) {
    mPlayQueue.prepareNextTracks();
    return true;
  }
  // Flushed before the target is made current: starting it may already
  // queue its first frames, which the flush must not take.
  mFrameQueue->clear(target.getSequenceId());
  const bool result = advanceToNextTrack();
  addFramesToQueue(true);
  return result;
}

void AudioPipeline::setNetworkStallTimeout(int64_t milliseconds) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  mNetworkStallMonitor.setTimeout(milliseconds);
}

void AudioPipeline::setProgressInterval(int64_t milliseconds) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  mFrameQueue->setProgressInterval(milliseconds);
}

void AudioPipeline::stopStallTimer() { mNetworkStallMonitor.stop(); }

}  // namespace plenkor
