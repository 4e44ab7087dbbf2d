// The playback commands (play, prebuffer, enqueue, skip, seek, pause), checked
// on the host's thread and posted to the pipeline, and the play or prebuffer
// kept, with the enqueues behind it, while the customer's home data is missing.
#include "engine/PlaybackEngine.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "engine/PlaybackEngineInternal.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"

#include <plenkor/PlaybackListener.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

using namespace engine_internal;

TrackListResult PlaybackEngine::play(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPlay);
}

TrackListResult PlaybackEngine::prebuffer(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPrebuffer);
}

TrackListResult PlaybackEngine::acceptTrackList(const std::vector<std::string>& tracks,
                                                PendingAction::Kind kind) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  if (kind == PendingAction::kPlay && tracks.empty()) return {engineError(Error::kNoError), {}};

  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};
  const SteadyTime requestTime = steadyNow();

  if (isCustomerHomePending()) {
    ENGINE_LOG(info) << (kind == PendingAction::kPlay
                             ? "Customer home sync pending. Deferring play action."
                             : "Customer home sync pending. Deferring prebuffer action.");
    PendingAction action;
    action.kind = kind;
    action.tracks = uris;
    action.requestTime = requestTime;
    postToEngine(Dispatcher::kMainThread, [action = std::move(action)](PlaybackEngine& engine) {
      engine.storePendingAction(action);
    });
  } else {
    postToPipeline([kind, uris, requestTime](AudioPipeline& pipeline) {
      if (kind == PendingAction::kPlay) {
        pipeline.startPipeline(uris, requestTime);
      } else {
        pipeline.prebuffer(uris, requestTime);
      }
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

TrackListResult PlaybackEngine::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};

  if (isCustomerHomePending()) {
    ENGINE_LOG(info) << "Customer home sync pending. Deferring enqueue action for anchor: "
                     << anchor.sequenceId;
    postToEngine(Dispatcher::kMainThread,
                 [action = EnqueueAction{anchor, uris}](PlaybackEngine& engine) {
                   engine.storeDeferredEnqueue(action);
                 });
  } else {
    postToPipeline([anchor, uris](AudioPipeline& pipeline) {
      pipeline.enqueue(TrackURI::fromSequenceEntry(anchor), uris);
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

bool PlaybackEngine::validateTrackUris(const std::vector<TrackURI>& uris) const {
  for (const TrackURI& uri : uris) {
    if (!uri.isValid()) {
      ENGINE_LOG(error) << "Track URI: " << uri.toString() << " is not a valid track uri";
      return false;
    }
  }
  return true;
}

bool PlaybackEngine::isCustomerHomePending() const {
  const ServiceEndpoints endpoints = Config::getEndpoints();
  return endpoints.marketplaceId.empty() || endpoints.customerId.empty() ||
         endpoints.musicTerritory.empty();
}

void PlaybackEngine::skipToTrack(const SequenceEntry& target) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  postToPipeline([target](AudioPipeline& pipeline) {
    pipeline.skipToTrack(TrackURI::fromSequenceEntry(target));
  });
}

void PlaybackEngine::seek(const SequenceEntry& target, int64_t positionMs) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  const SteadyTime requestTime = steadyNow();
  postToPipeline([target, positionMs, requestTime](AudioPipeline& pipeline) {
    pipeline.seek(TrackURI::fromSequenceEntry(target), positionMs, requestTime);
  });
}

EngineError PlaybackEngine::setPaused(bool paused) {
  {
    std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
    if (!mAudioPipeline) return engineError(Error::kEngineNotInitialized);
  }
  if (paused) {
    postStop(AudioPipeline::kUserPaused);
  } else {
    postPlay(steadyNow(), AudioPipeline::kUserRequested);
  }
  return engineError(Error::kNoError);
}

void PlaybackEngine::storePendingAction(PendingAction action) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pending action updates must happen on the main thread");
  // A newer request replaces the older one together with the enqueues kept
  // behind it.
  mPendingAction = std::move(action);
  warnIfHomeCannotBeAskedFor();
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::storeDeferredEnqueue(EnqueueAction action) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Enqueue action updates must happen on the main thread");
  if (!mPendingAction) {
    ENGINE_LOG(warning) << "Received deferred enqueue action with no pending playback action.";
    return;
  }
  mPendingAction->enqueueActions.push_back(std::move(action));
  warnIfHomeCannotBeAskedFor();
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::warnIfHomeCannotBeAskedFor() const {
  // Without credentials the account service cannot be asked, so the kept
  // commands wait until the host installs them: say so, or a host would
  // see nothing play and no reason.
  if (Authenticator::hasCredentials()) return;
  ENGINE_LOG(warning) << "Deferred command waits: the customer home (customer id, marketplace, "
                         "territory) is missing and no credentials are installed to ask the "
                         "account service for it";
}

void PlaybackEngine::onCustomerHomeUpdated() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pendings actions must be modified on the main thread");
  if (!mPendingAction || !mAudioPipeline) return;
  ENGINE_LOG(info) << "Customer Home updated. Executing deferred playback actions.";
  PendingAction action = std::move(*mPendingAction);
  mPendingAction.reset();
  AudioPipeline& pipeline = *mAudioPipeline;
  if (action.kind == PendingAction::kPlay) {
    pipeline.startPipeline(action.tracks, action.requestTime);
  } else if (action.kind == PendingAction::kPrebuffer) {
    pipeline.prebuffer(action.tracks, action.requestTime);
  }
  for (const EnqueueAction& enqueue : action.enqueueActions) {
    pipeline.enqueue(TrackURI::fromSequenceEntry(enqueue.anchor), enqueue.tracks);
  }
}

void PlaybackEngine::onCustomerInfoLoaded() {
  ENGINE_LOG(info) << "Customer info has been loaded";
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::onCustomerHomeSyncFailed(const Error& error) {
  if (!mPendingAction) return;
  ENGINE_LOG(error) << "Customer home sync failed with error: " << error.toString()
                    << ". Unable to execute play/prebuffer request";
  // A deferred prebuffer of no tracks has no track to name: 0, the id of no
  // track.
  const int32_t firstId =
      mPendingAction->tracks.empty() ? 0 : mPendingAction->tracks.front().getSequenceId();
  mPendingAction.reset();
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [listener, firstId] {
    listener->trackInitFailed(firstId, engineError(Error::kEngineNotInitialized));
  });
}

}  // namespace plenkor
