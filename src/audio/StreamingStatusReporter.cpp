// Streaming-status reports to the locator service and what is done with the
// answers.
#include "audio/StreamingStatusReporter.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/SondrelLocatorService.h"
#include "services/StreamingStatusUpdate.h"
#include "services/UpdateStreamingStatusResponse.h"

#include <plenkor/StreamingStatusResponse.h>

#include <memory>
#include <utility>
#include <vector>

namespace plenkor {

// The callback is held by shared_ptr so that requests under way can keep a weak reference to it
// instead of to the reporter.
StreamingStatusReporter::StreamingStatusReporter(std::function<void()> onConcurrencyLimit)
    : mLastTrackUri(TrackURI::empty()),
      mOnConcurrencyLimit(std::make_shared<const Stop>(std::move(onConcurrencyLimit))) {}

// With aboutCurrent the report names the current track; otherwise it names mLastTrackUri, and only
// while a stream still counts as active. Tracks without a cloud or HLS scheme are not reported.
void StreamingStatusReporter::update(int32_t status, bool aboutCurrent, const Track::Ptr& current,
                                     int64_t playTimeMs, int64_t durationMs) {
  TrackURI target = TrackURI::empty();
  if (aboutCurrent) {
    if (!current || !current->getTrackURI().hasCloudOrHlsScheme()) return;
    target = current->getTrackURI();
  } else {
    if (!mStreamingActive || !mLastTrackUri.hasCloudOrHlsScheme()) return;
    target = mLastTrackUri;
  }
  // Follows the status asked for, not the service's answer. After anything but kPlay, a further
  // report about the last track returns early above.
  mStreamingActive = status == StreamingStatusUpdate::kPlay;
  StreamingStatusUpdate update;
  update.uri = target.getURI();
  update.status = status;
  update.currentPlayTimeMs = playTimeMs;
  update.contentDurationMs = durationMs;
  if (Config::isStreamingConcurrencyCheckEnabled()) return;
  // The answer may arrive after the reporter is gone, so the handlers capture this weak pointer
  // and a copy of the target, never the reporter itself.
  const std::weak_ptr<const Stop> stop = mOnConcurrencyLimit;
  SondrelLocatorService(Config::getEndpoints())
      .updateStreamingStatus(
          update,
          [stop, target](const Vexl::UpdateStreamingStatusResponse& answer) {
            onUpdated(stop, answer, target);
          },
          [](const Error& error) { onFailed(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

// Tells whether an incoming track that is not streamed replaces one that is. aboutCurrent is
// written only when the result is true and then suits update(): true if the current track is the
// stream, false if there is no current track and the last one still counts as active.
bool StreamingStatusReporter::needsStop(const Track::Ptr& incoming, const Track::Ptr& current,
                                        bool& aboutCurrent) const {
  if (!incoming) return false;
  if (incoming->getTrackURI().hasCloudOrHlsScheme()) return false;
  if (current) {
    // A current track decides alone: if it is not streamed, the answer is false even while
    // mStreamingActive is set.
    if (!current->getTrackURI().hasCloudOrHlsScheme()) return false;
    aboutCurrent = true;
    return true;
  }
  if (!mStreamingActive || !mLastTrackUri.hasCloudOrHlsScheme()) return false;
  aboutCurrent = false;
  return true;
}

void StreamingStatusReporter::onUpdated(const std::weak_ptr<const Stop>& stop,
                                        const Vexl::UpdateStreamingStatusResponse& answer,
                                        const TrackURI& target) {
  // On the locator client's thread: no pipeline state is touched here.
  if (answer.error.getCode() == Error::kMaxConcurrencyError) {
    Dispatcher::post(Dispatcher::kMainThread, [stop] {
      // Locked when the task runs on the main thread, not when the answer arrives: a callback
      // destroyed in between is skipped, and one that is found stays alive during the call.
      if (std::shared_ptr<const Stop> onLimit = stop.lock()) (*onLimit)();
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
  // Reached for every answer, also one with an error or an empty list, so a concurrency error both
  // posts the stop and appears in this event.
  AudioPipelineStreamingStatusChangedEvent::publish(TrackKey(target), streams,
                                                    answer.inactivityThreshold, answer.error);
}

// A failure is only logged; mStreamingActive keeps the value update() gave it.
void StreamingStatusReporter::onFailed(const Error& error) {
  ENGINE_LOG(error) << "Vexl request to update streaming status failed with error: " << error;
}

// The request carries a kPlay status for this track along with the termination, which is why
// PlayPauseState::start() sends none of its own for kRemoteStreamTerminated.
void StreamingStatusReporter::terminateRemoteStream(const Track& current, int64_t playTimeMs,
                                                    int64_t durationMs,
                                                    const std::string& deviceName) {
  StreamingStatusUpdate update;
  update.uri = current.getTrackURI().getURI();
  update.status = StreamingStatusUpdate::kPlay;
  update.currentPlayTimeMs = playTimeMs;
  update.contentDurationMs = durationMs;
  SondrelLocatorService(Config::getEndpoints())
      .terminateAndUpdateStreamingStatus(
          update, deviceName,
          [] { ENGINE_LOG(trace) << "Successfully terminated stream on remote device"; },
          [](const Error& error) { onFailed(error); },
          std::make_unique<Http::ExponentialRetryPolicy>());
}

}  // namespace plenkor
