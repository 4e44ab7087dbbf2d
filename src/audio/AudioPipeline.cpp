// Construction, wiring, queries, the playback commands and the broker's
// handlers. The current track and frame production are TrackHandOff's; the
// driver callbacks are in AudioPipelineDriver.cpp.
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
#include "decode/AudioDriverEvents.h"
#include "decode/Filter.h"
#include "services/StreamingStatusUpdate.h"
#include "streaming/PrebufferController.h"
#include "tracks/TrackEvents.h"
#include "tracks/TrackFactory.h"

#include <utility>

namespace plenkor {

namespace {

constexpr char kChangesRuleThe[] = "AudioPipeline changes must happen on the main thread";
constexpr char kSeekRule[] = "track changes must happen on main thread";
constexpr char kTrackRule[] = "changes to track must happen on main thread";
constexpr char kStartRule[] = "Starting the audio pipeline must happen on main thread";
constexpr char kStopRule[] = "Stopping the audio pipeline must happen on main thread";

}  // namespace

AudioPipeline::AudioPipeline(std::shared_ptr<AudioDriver> driver,
                             const int32_t& equalizerBandLayout)
    : AudioPipeline(std::move(driver), equalizerBandLayout, std::make_unique<TrackFactory>()) {}

AudioPipeline::AudioPipeline(std::shared_ptr<AudioDriver> driver,
                             const int32_t& equalizerBandLayout,
                             std::unique_ptr<TrackFactory> trackFactory)
    : mDriver(std::move(driver)),
      mHandOff(TrackHandOff::Links{
          mDriver.get(), mPlayQueue, mSettings, mStreaming, mPlayback,
          [this] { refreshSnapshot(); },
          [this](const DeviceCapability& capability) { mDeviceAttributes.update(capability); }}),
      mStallWatch(mHandOff, settings::kNetworkStallTimeoutMS.get()),
      mDeviceAttributes(mHandOff, [this] { refreshSnapshot(); }),
      mPlayQueue(equalizerBandLayout, std::move(trackFactory)),
      mSettings(mDriver.get(), mPlayQueue, mHandOff.current(), mMutedSignal,
                [this] { refreshSnapshot(); }),
      mPlayback(PlayPauseState::Links{mDriver.get(), mPlayQueue, mHandOff, mStallWatch}),
      mStreaming([this] { stopPipeline(kConcurrencyLimitReached); }) {
  mSnapshot.update([this](PipelineSnapshot::Values& values) {
    values.quality = mPlayQueue.settings().getQualitySetting();
    values.equalizer = mPlayQueue.settings().getEqualizerSettings();
    values.bassGain = static_cast<int16_t>(mPlayQueue.settings().getBassGain());
    values.trebleGain = static_cast<int16_t>(mPlayQueue.settings().getTrebleGain());
    values.loudnessNormalization = mPlayQueue.settings().isLoudnessNormalizationEnabled();
  });
}

AudioPipeline::~AudioPipeline() {
  mStallWatch.stopTimer();
  if (mHandOff.current()) mHandOff.current()->abandonBuild();
}

void AudioPipeline::init() {
  // FFmpeg registers its formats and codecs itself since 4.0; nothing to do
  // before the first use.
  const uint32_t maxSize = settings::kFrameQueueMaxSize.get();
  const uint32_t notifySize = settings::kFrameQueueNotifySize.get();
  const uint32_t transitionBufferSize = settings::kFrameQueueTransitionBufferSize.get();
  mHandOff.prepare(settings::kFrameQueueMaxEnqueueBatchSize.get());

  const auto subscribe = [this](const char* name, const Broker::Handler& handler) {
    mSubscriptions.push_back(Broker::subscribe(name, handler, Dispatcher::kMainThread));
  };
  subscribe(FrameQueueTrackChangedEvent::kName,
            [this](const AnyArgs& values) { onEndOfSequence(values); });
  subscribe(TrackPlaybackFailedEvent::kName,
            [this](const AnyArgs& values) { onTrackPlaybackFailed(values); });
  subscribe(AudioFormatChangedEvent::kName,
            [this](const AnyArgs& values) { onAudioFormatChanged(values); });
  subscribe(AudioDeviceLostEvent::kName,
            [this](const AnyArgs& values) { onAudioDeviceLost(values); });
  subscribe(TrackSeekFinishedEvent::kName,
            [this](const AnyArgs& values) { onTrackSeekFinished(values); });
  subscribe(TrackAudioAttributesChangedEvent::kName, [this](const AnyArgs& values) {
    mDeviceAttributes.onTrackAudioAttributesChanged(values);
  });

  mFrameQueue = std::make_unique<FrameQueue>(maxSize, notifySize, transitionBufferSize);
  mHandOff.attach(*mFrameQueue);
  mStallWatch.attach(*mFrameQueue);
  mPlayback.attach(*mFrameQueue);

  // An emission, on whatever thread, becomes a production batch on the main
  // thread. A batch fills all the room there is, so one waiting batch is
  // enough: emissions before it has begun are folded into it, and the first
  // one after it begins posts the next. A render thread that outruns
  // production would otherwise leave a batch waiting for every time it
  // passed the notify size.
  const Task fill = Dispatcher::bind(Dispatcher::kMainThread, [this] {
    mFillPosted.store(false, std::memory_order_release);
    mHandOff.produce(false);
  });
  mFrameQueue->framesNeeded.connect([this, fill] {
    if (!mFillPosted.exchange(true, std::memory_order_acq_rel)) fill();
  });
  mFrameQueue->trackChanged.connect([this](SteadyTime time, int32_t oldTrackId, int32_t oldPosition,
                                           int64_t oldHighestPosition, int32_t oldDuration,
                                           int32_t newTrackId, int32_t newPosition,
                                           const AudioAttributes& attributes) {
    publishFrameQueueTrackChanged(time, oldTrackId, oldPosition, oldHighestPosition, oldDuration,
                                  newTrackId, newPosition, attributes);
  });
  // Tracks the pipeline's signal, so the relay ends with it.
  mFrameQueue->progress.connect(ProgressSignal::slot_type(mProgressSignal).track(mProgressSignal));

  mPlayQueue.setOnTrackReady(
      [this](Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
        mHandOff.onTrackInitSucceeded(std::move(track), std::move(controller));
      });
  mPlayQueue.setOnTrackFailed(Dispatcher::bind(
      Dispatcher::kMainThread,
      [this](const TrackKey& key, const Error& error) { mHandOff.onTrackInitFailed(key, error); }));
  mPlayQueue.mPlaybackFailedSignal.connect(
      [this](const TrackKey& key, const Error& error) { mHandOff.onPlaybackFailed(key, error); });
}

void AudioPipeline::publishFrameQueueTrackChanged(SteadyTime time, int32_t oldTrackId,
                                                  int32_t oldPosition, int64_t oldHighestPosition,
                                                  int32_t oldDuration, int32_t newTrackId,
                                                  int32_t newPosition,
                                                  const AudioAttributes& attributes) {
  // The old duration moves from the fifth place of the signal to the seventh
  // of the event; subscribers read by these positions.
  FrameQueueTrackChangedEvent::publish(
      time, oldTrackId, static_cast<int64_t>(oldPosition), oldHighestPosition, newTrackId,
      static_cast<int64_t>(newPosition), static_cast<int64_t>(oldDuration), attributes);
}

void AudioPipeline::onTrackPlaybackFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "AudioPipeline changes must happen on main thread");
  const auto [key, error] = TrackPlaybackFailedEvent::read(values);
  mHandOff.onPlaybackFailed(key, error);
}

void AudioPipeline::onTrackSeekFinished(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "AudioPipeline changes must happen on main thread");
  mHandOff.setPendingSeek(std::nullopt);
}

void AudioPipeline::onEndOfSequence(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "AudioPipeline changes must happen on the main thread");
  SnapshotRefresh refresh(*this);
  // Only the change to no track ends the sequence: when the last track was
  // decoded to its end before it began to play, the change to it finds the
  // same empty state, and stopping then would cut it off unheard.
  const int32_t newTrackId = std::get<4>(FrameQueueTrackChangedEvent::read(values));
  if (newTrackId != 0) return;
  if (mHandOff.reportPendingInitFailure()) return;
  if (!mPlayback.isPlaying() || !mPlayQueue.isEmpty() || mHandOff.current()) return;
  ENGINE_LOG(debug) << "End of track sequence reached; stopping pipeline";
  // The host hears the end when it has been heard, and nothing of it is
  // dropped with the stop.
  mPlayback.playOut();
  mPlayback.stop(kEndOfSequence);
}

// --- Queries ---

int32_t AudioPipeline::getCurrentSequenceId() const {
  const int32_t current = mHandOff.getCurrentTrackId();
  if (current != 0) return current;
  return mSnapshot.getFrontSequenceId();
}

double AudioPipeline::getFrameQueueFillRatio() const {
  return mFrameQueue ? mFrameQueue->getFillRatio() : 0.0;
}

int64_t AudioPipeline::getProgressInterval() const {
  return mFrameQueue ? mFrameQueue->getProgressInterval() : 0;
}

// --- Main-thread readings ---

void AudioPipeline::refreshSnapshot() {
  // One refresh per production batch: the two values that own memory (the
  // track's address and the equaliser's bands) are copied into the
  // snapshot's own, whose capacity stays, so that a refresh allocates
  // nothing while they keep their size. Everything else is read before the
  // lock is taken.
  static const TrackURI kNoTrack = TrackURI::empty();
  const int32_t frontSequenceId = mPlayQueue.frontSequenceId();
  const int64_t durationMs = mHandOff.currentDuration();
  const int32_t bitrate = mHandOff.current() ? mHandOff.current()->getBitrate() : 0;
  const QualitySetting quality = mHandOff.current()
                                     ? mHandOff.current()->playTime().getQualitySetting()
                                     : mPlayQueue.settings().getQualitySetting();
  const int16_t bassGain = mSettings.currentBassGain();
  const int16_t trebleGain = mSettings.currentTrebleGain();
  std::optional<EqualizerSettings> queuedEqualizer;
  if (!mHandOff.current()) queuedEqualizer = mPlayQueue.settings().getEqualizerSettings();
  const EqualizerSettings& equalizer =
      mHandOff.current() ? mHandOff.current()->sound().getFilter().getEqualizerSettings()
                         : *queuedEqualizer;
  const bool loudnessNormalization = mPlayQueue.settings().isLoudnessNormalizationEnabled();
  const AudioAttributes attributes = mHandOff.currentAudioAttributes();
  const std::optional<int64_t> liveStartTime =
      mHandOff.current() ? mHandOff.current()->getLiveStartTime() : std::nullopt;
  const TrackURI& uri = mHandOff.current() ? mHandOff.current()->getTrackURI() : kNoTrack;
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
    values.deviceCapability = mDeviceAttributes.capability();
    values.liveStartTime = liveStartTime;
  });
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
  if (mPlayback.isPlaying())
    AudioPipelineUserStopCurrentPlayRequestedTrackEvent::publish(mHandOff.getCurrentTrackId());
  AudioPipelinePlayEvent::publish(requestTime, uris.front().getSequenceId());
  clearAudioQueues();
  mPlayQueue.replaceTracks(uris);
  const Error error = mPlayback.start(kUserRequested);
  if (!error.isError()) {
    mHandOff.advance();
    return;
  }
  ENGINE_LOG(error) << "Could not start pipeline: " << error;
  mHandOff.onPlaybackFailed(TrackKey(), error);
}

void AudioPipeline::play(SteadyTime requestTime, InitiationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartRule);
  SnapshotRefresh refresh(*this);
  // Once the last track is decoded to its end it is no longer current, but
  // its last frames may still wait in the frame queue: a pause there must
  // still be resumable, or the end of the sequence would never be heard.
  const bool framesWaiting = mFrameQueue->getFillRatio() > 0.0;
  if (!mHandOff.current() && mPlayQueue.isEmpty() && !framesWaiting) {
    ENGINE_LOG(warning) << "Attempted to start the pipeline with nothing in the PlayQueue";
    return;
  }
  if (mPlayback.isPlaying()) {
    ENGINE_LOG(info) << "Attempted to start pipeline when already playing";
    return;
  }
  if (mHandOff.current() && mHandOff.current()->isLive()) mPlayback.resumeLiveTrack();
  mHandOff.onPlayRequested();
  const int32_t id = mHandOff.sequenceIdToPlay();
  if (id != 0) AudioPipelinePlayEvent::publish(requestTime, id);
  const Error error = mPlayback.start(reason);
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not start pipeline: " << error.toString();
    mHandOff.onPlaybackFailed(
        mHandOff.current() ? TrackKey(mHandOff.current()->getTrackURI()) : TrackKey(), error);
  }
  if (mHandOff.current() || mHandOff.advance()) {
    // A track that failed to initialise is built afresh each time playback
    // is asked for.
    if (mHandOff.current() && mHandOff.current()->getError().isError()) {
      mHandOff.replace(mPlayQueue.createTrack(mHandOff.current()->getTrackURI()));
    }
  }
}

void AudioPipeline::stopPipeline(TerminationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStopRule);
  SnapshotRefresh refresh(*this);
  if (!mPlayback.isPlaying()) {
    ENGINE_LOG(info) << "Attempted to stop pipeline when already stopped";
    return;
  }
  const Error error = mPlayback.stop(reason);
  mPlayback.markPause(reason);
  if (reason == kUserPaused || reason == kTrackFailed) {
    mHandOff.updateStreamingStatus(StreamingStatusUpdate::kPause, true);
  }
  if (error.isError()) {
    ENGINE_LOG(error) << "Error stopping pipeline: " << error.toString();
    mHandOff.onPlaybackFailed(
        mHandOff.current() ? TrackKey(mHandOff.current()->getTrackURI()) : TrackKey(), error);
  }
}

void AudioPipeline::prebuffer(const std::vector<TrackURI>& uris, SteadyTime requestTime) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  SnapshotRefresh refresh(*this);
  if (mPlayback.isPlaying()) {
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
  mPlayQueue.enqueue(anchor, uris, mHandOff.getCurrentTrackId());
}

void AudioPipeline::clearAudioQueues() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "changes to audio queues must happen on main thread");
  mPlayQueue.clear();
  mFrameQueue->clear(0);
  mHandOff.replace(Track::Ptr());
  mHandOff.setPendingSeek(std::nullopt);
}

void AudioPipeline::reset() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  SnapshotRefresh refresh(*this);
  mStreaming.setLastTrackUri(mHandOff.currentTrackUri());
  stopPipeline(kEndOfSequence);
  clearAudioQueues();
  AudioPipelineResetFinishedEvent::publish();
}

void AudioPipeline::seek(const TrackURI& target, int64_t positionMs, SteadyTime requestTime) {
  mHandOff.seek(target, positionMs, requestTime);
}

bool AudioPipeline::skipToTrack(const TrackURI& target) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackRule);
  SnapshotRefresh refresh(*this);
  if (!mPlayQueue.contains(target)) {
    ENGINE_LOG(warning)
        << "Attempting to skip to track not currently in PlayQueue -- ignoring skip request";
    return false;
  }
  if (mHandOff.current()) {
    AudioPipelineSkipToNextEvent::publish(
        systemClock().monotonic(), mHandOff.current()->getSequenceId(), mHandOff.currentDuration());
  }
  mPlayQueue.remove(target);
  if (!mPlayback.isPlaying() && !mHandOff.current()) {
    mPlayQueue.prepareNextTracks();
    return true;
  }
  // Flushed before the target is made current: starting it may already
  // queue its first frames, which the flush must not take.
  mFrameQueue->clear(target.getSequenceId());
  const bool result = mHandOff.advance();
  mHandOff.produce(true);
  return result;
}

void AudioPipeline::setNetworkStallTimeout(int64_t milliseconds) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  mStallWatch.setNetworkStallTimeout(milliseconds);
}

void AudioPipeline::setProgressInterval(int64_t milliseconds) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kChangesRuleThe);
  mFrameQueue->setProgressInterval(milliseconds);
}

void AudioPipeline::terminateRemoteStreamAndPlay(const std::string& deviceName) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "changes to track must happen on main thread");
  SnapshotRefresh refresh(*this);
  if (!mHandOff.current()) return;
  play(systemClock().monotonic(), kRemoteStreamTerminated);
  // Playing may have rebuilt the current track, or found none to build.
  if (!mHandOff.current()) return;
  mStreaming.terminateRemoteStream(*mHandOff.current(), getPlaybackPosition(),
                                   mHandOff.currentDuration(), deviceName);
}

void AudioPipeline::stopStallTimer() { mStallWatch.stopTimer(); }

}  // namespace plenkor
