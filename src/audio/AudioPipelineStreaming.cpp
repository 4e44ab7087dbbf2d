// Streaming-status reports to the locator service: PLAY, PAUSE and STOP for
// streamed tracks, and what the pipeline does with the answers.
#include "audio/AudioPipeline.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/SondrelLocatorService.h"
#include "services/StreamingStatusUpdate.h"
#include "services/UpdateStreamingStatusResponse.h"

#include <plenkor/StreamingStatusResponse.h>

#include <memory>
#include <vector>

namespace plenkor {

// Sends one status for either the current track or, when aboutCurrent is false, the track last
// left. A target that is not streamed ends the call before anything changes, so local files leave
// mStreamingActive as it was.
void AudioPipeline::updateStreamingStatus(int32_t status, bool aboutCurrent) {
  TrackURI target = TrackURI::empty();
  if (aboutCurrent) {
    if (!mCurrentTrack || !mCurrentTrack->getTrackURI().hasCloudOrHlsScheme()) return;
    target = mCurrentTrack->getTrackURI();
  } else {
    // The track last left is reported on only while the last status recorded was PLAY; after a
    // PAUSE or STOP there is nothing more to end for it.
    if (!mStreamingActive || !mLastTrackUri.hasCloudOrHlsScheme()) return;
    target = mLastTrackUri;
  }
  mStreamingActive = status == StreamingStatusUpdate::kPlay;
  StreamingStatusUpdate update;
  update.uri = target.getURI();
  update.status = status;
  update.currentPlayTimeMs = getPlaybackPosition();
  update.contentDurationMs = currentDuration();
  if (Config::isStreamingConcurrencyCheckEnabled()) return;
  // The request may outlive the pipeline, so the answer gets a weak handle to a cell holding the
  // pipeline's address and never the bare this pointer.
  const std::weak_ptr<AudioPipeline*> self = mSelf;
  SondrelLocatorService(Config::getEndpoints())
      .updateStreamingStatus(
          update,
          [self, target](const Vexl::UpdateStreamingStatusResponse& answer) {
            onStreamingStatusUpdated(self, answer, target);
          },
          [](const Error& error) { onStreamingStatusFailed(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

// Tells whether a streamed track gives way to one that is not streamed. A streamed current track
// followed by a local file gives true with aboutCurrent true; with no current track, an active
// stream of the last track gives true with aboutCurrent false. A null or streamed incoming track
// needs no STOP. aboutCurrent is written only when the result is true. It reads mCurrentTrack and
// mLastTrackUri, so replaceCurrentTrack asks before it overwrites them.
bool AudioPipeline::needsStreamingStop(const Track::Ptr& incoming, bool& aboutCurrent) const {
  if (!incoming) return false;
  if (incoming->getTrackURI().hasCloudOrHlsScheme()) return false;
  if (mCurrentTrack) {
    if (!mCurrentTrack->getTrackURI().hasCloudOrHlsScheme()) return false;
    aboutCurrent = true;
    return true;
  }
  if (!mStreamingActive || !mLastTrackUri.hasCloudOrHlsScheme()) return false;
  aboutCurrent = false;
  return true;
}

void AudioPipeline::onStreamingStatusUpdated(const std::weak_ptr<AudioPipeline*>& self,
                                             const Vexl::UpdateStreamingStatusResponse& answer,
                                             const TrackURI& target) {
  // On the locator client's thread: no pipeline state is touched here.
  if (answer.error.getCode() == Error::kMaxConcurrencyError) {
    // Stopping changes pipeline state, so it is posted to the main thread. The handle is locked
    // there and not here, because the pipeline can go away between the post and the run; the task
    // then does nothing.
    Dispatcher::post(Dispatcher::kMainThread, [self] {
      if (std::shared_ptr<AudioPipeline*> pipeline = self.lock()) {
        (*pipeline)->stopPipeline(kConcurrencyLimitReached);
      }
    });
  }
  std::vector<StreamingStatusResponse> streams;
  streams.reserve(answer.streamingStatusResponseList.size());
  for (const auto& entry : answer.streamingStatusResponseList) {
    StreamingStatusResponse stream;
    stream.deviceId = entry.deviceToken.deviceId;
    stream.deviceName = entry.deviceName;
    stream.streamingStatus = entry.streamingStatus;
    stream.elapsedTime = entry.elapsedTime;
    streams.push_back(std::move(stream));
  }
  // Published for each answer, also after a concurrency error, which listeners then find in the
  // event's error value.
  AudioPipelineStreamingStatusChangedEvent::publish(TrackKey(target), streams,
                                                    answer.inactivityThreshold, answer.error);
}

// Only logs: playback goes on, and mStreamingActive keeps the value it got when the request was
// made.
void AudioPipeline::onStreamingStatusFailed(const Error& error) {
  ENGINE_LOG(error) << "Vexl request to update streaming status failed with error: " << error;
}

// Starts playback here first and then asks the service to end the stream on the named device and
// record PLAY for this one. Without a current track nothing is played or sent.
void AudioPipeline::terminateRemoteStreamAndPlay(const std::string& deviceName) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "changes to track must happen on main thread");
  SnapshotRefresh refresh(*this);
  if (!mCurrentTrack) return;
  play(MonotonicClock::Clock::now(), kRemoteStreamTerminated);
  // Playing may have rebuilt the current track, or found none to build.
  if (!mCurrentTrack) return;
  // Filled in after play, so that the address, position and duration are those of the track that
  // is current now.
  StreamingStatusUpdate update;
  update.uri = mCurrentTrack->getURI();
  update.status = StreamingStatusUpdate::kPlay;
  update.currentPlayTimeMs = getPlaybackPosition();
  update.contentDurationMs = currentDuration();
  SondrelLocatorService(Config::getEndpoints())
      .terminateAndUpdateStreamingStatus(
          update, deviceName,
          [] { ENGINE_LOG(trace) << "Successfully terminated stream on remote device"; },
          [](const Error& error) { onStreamingStatusFailed(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

}  // namespace plenkor
