// The play or prebuffer kept, with the enqueues behind it, while the
// customer's home data is missing.
#include "engine/DeferredCommands.h"

#include "audio/AudioPipeline.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"

#include <plenkor/EngineError.h>
#include <plenkor/PlaybackListener.h>

#include <memory>
#include <utility>

namespace plenkor {

namespace {

void warnIfHomeCannotBeAskedFor() {
  // Without credentials the account service cannot be asked, so the kept
  // commands wait until the host installs them: say so, or a host would
  // see nothing play and no reason.
  if (Authenticator::hasCredentials()) return;
  ENGINE_LOG(warning) << "Deferred command waits: the customer home (customer id, marketplace, "
                         "territory) is missing and no credentials are installed to ask the "
                         "account service for it";
}

}  // namespace

DeferredCommands::DeferredCommands(std::shared_ptr<PlaybackListener> playbackListener)
    : mPlaybackListener(std::move(playbackListener)) {}

bool DeferredCommands::isCustomerHomePending() {
  const ServiceEndpoints endpoints = Config::getEndpoints();
  return endpoints.marketplaceId.empty() || endpoints.customerId.empty() ||
         endpoints.musicTerritory.empty();
}

bool DeferredCommands::isCustomerHomeUnobtainable() const {
  if (!mCustomerInfoLoaded.load() || Authenticator::hasCredentials()) return false;
  const ServiceEndpoints endpoints = Config::getEndpoints();
  return endpoints.marketplaceId.empty() && endpoints.customerId.empty() &&
         endpoints.musicTerritory.empty();
}

void DeferredCommands::customerInfoLoaded() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pendings actions must be modified on the main thread");
  mCustomerInfoLoaded.store(true);
  failKeptIfHomeUnobtainable();
}

// Both the read of the stored data and the keeping of a command run on the
// main pool, and the host's check before keeping may have raced the read:
// whichever of the two comes second finds the kept command that no home can
// ever start.
bool DeferredCommands::failKeptIfHomeUnobtainable() {
  if (!mPendingAction || !isCustomerHomeUnobtainable()) return false;
  ENGINE_LOG(error) << "Deferred command dropped: the customer home (customer id, marketplace, "
                       "territory) is not configured, none is stored and no credentials are "
                       "installed to ask the account service for it";
  reportKeptFailed(Error(Error::kNotAuthenticated));
  return true;
}

void DeferredCommands::keep(PendingAction action) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pending action updates must happen on the main thread");
  // A newer request replaces the older one together with the enqueues kept
  // behind it.
  mPendingAction = std::move(action);
  if (failKeptIfHomeUnobtainable()) return;
  warnIfHomeCannotBeAskedFor();
  CustomerSubscription::syncCustomerHome();
}

void DeferredCommands::keepEnqueue(EnqueueAction action) {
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

void DeferredCommands::runKept(AudioPipeline& pipeline) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pendings actions must be modified on the main thread");
  if (!mPendingAction) return;
  ENGINE_LOG(info) << "Customer Home updated. Executing deferred playback actions.";
  PendingAction action = std::move(*mPendingAction);
  mPendingAction.reset();
  if (action.kind == PendingAction::kPlay) {
    pipeline.startPipeline(action.tracks, action.requestTime);
  } else if (action.kind == PendingAction::kPrebuffer) {
    pipeline.prebuffer(action.tracks, action.requestTime);
  }
  for (const EnqueueAction& enqueue : action.enqueueActions) {
    pipeline.enqueue(TrackURI::fromSequenceEntry(enqueue.anchor), enqueue.tracks);
  }
}

void DeferredCommands::failKept(const Error& error) {
  if (!mPendingAction) return;
  ENGINE_LOG(error) << "Customer home sync failed with error: " << error.toString()
                    << ". Unable to execute play/prebuffer request";
  // The host hears that the engine could not start, not the account
  // service's own error.
  reportKeptFailed(Error(Error::kEngineNotInitialized));
}

void DeferredCommands::reportKeptFailed(const Error& reported) {
  // A deferred prebuffer of no tracks has no track to name: 0, the id of no
  // track.
  const int32_t firstId =
      mPendingAction->tracks.empty() ? 0 : mPendingAction->tracks.front().getSequenceId();
  mPendingAction.reset();
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [listener, firstId, reported] {
    listener->trackInitFailed(firstId, EngineError::fromError(reported));
  });
}

}  // namespace plenkor
