#include "audio/AudioPipeline.h"

#include "audio/AudioDriverEvents.h"
#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "streaming/PrebufferController.h"
#include "tracks/TrackEvents.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cerrno>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

constexpr char kMainThreadRule[] = "AudioPipeline changes must happen on main thread";

}  // namespace

AudioPipeline::AudioPipeline(std::shared_ptr<AudioDriver> driver, const int32_t& equalizerBandLayout)
    : mDriver(std::move(driver)),
      mLastTrackUri(TrackURI::empty()),
      mNetworkStallMonitor(settings::kNetworkStallTimeoutMS.get()),
      mPlayQueue(equalizerBandLayout),
      mStallPoster(Dispatcher::bind(
          Dispatcher::kMainThread,
          [this](SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                 bool network) { onStallEvent(time, starved, positionMs, sequenceId, network); })) {}

AudioPipeline::~AudioPipeline() {
  if (mWorkFrame != nullptr) av_frame_free(&mWorkFrame);
}

void AudioPipeline::init() {
  // FFmpeg registers its formats and codecs itself since 4.0; nothing to do
  // before the first use.
  const uint32_t maxSize = settings::kFrameQueueMaxSize.get();
  const uint32_t notifySize = settings::kFrameQueueNotifySize.get();
  const uint32_t transitionBufferSize = settings::kFrameQueueTransitionBufferSize.get();
  mEnqueueBatchSize = settings::kFrameQueueMaxEnqueueBatchSize.get();

  mWorkFrame = av_frame_alloc();
  if (mWorkFrame == nullptr) {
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

  // Each emission, on whatever thread, becomes one production batch on the
  // main thread.
  mFrameQueue->framesNeeded.connect(
      Dispatcher::bind(Dispatcher::kMainThread, [this] { addFramesToQueue(false); }));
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

void AudioPipeline::stopPipeline(TerminationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
  if (!mPlaying) {
    ENGINE_LOG(info) << "Attempted to stop pipeline when already stopped";
    return;
  }
  // Still to come with the playback commands: stopping a playing pipeline
  // (pause event, driver stop, streaming status). Nothing can start playback
  // yet, so this point is not reached.
  static_cast<void>(reason);
}

// --- Still to come with frame production, track hand-over and the driver
// callbacks. Until then no track is built and the driver is never started, so
// these are not reached with work to do.

uint32_t AudioPipeline::renderCallback(uint32_t /*frameCount*/, bool* /*flag*/,
                                       uint8_t** /*buffer*/, int32_t /*channelCount*/) {
  return 0;
}

void AudioPipeline::onDriverStateChanged(bool /*starved*/, bool /*flag*/) {}

void AudioPipeline::onEndOfSequence(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onTrackPlaybackFailed(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onAudioFormatChanged(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onTrackSeekFinished(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onTrackAudioAttributesChanged(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::addFramesToQueue(bool /*afterTrackChange*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onTrackInitSucceeded(Track::Ptr /*track*/,
                                         std::shared_ptr<PrebufferController> /*controller*/) {}

void AudioPipeline::onTrackInitFailed(const TrackKey& /*key*/, const Error& /*error*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

void AudioPipeline::onPlaybackFailed(const TrackKey& /*key*/, const Error& /*error*/) {}

void AudioPipeline::onStallEvent(SteadyTime /*time*/, bool /*starved*/, int64_t /*positionMs*/,
                                 int32_t /*sequenceId*/, bool /*network*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadRule);
}

}  // namespace plenkor
