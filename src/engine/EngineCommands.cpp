// The playback commands (play, prebuffer, enqueue, skip, seek, pause), checked
// on the host's thread and posted to the pipeline, or handed to the deferred
// commands while the customer's home data is missing.
#include "engine/EngineCommands.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/HeldOwnerScope.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "engine/EngineLiveness.h"
#include "engine/EnginePipeline.h"
#include "engine/ListenerRelay.h"
#include "engine/PlaybackEngineInternal.h"
#include "services/CustomerSubscription.h"
#include "tracks/TrackEvents.h"

#include <plenkor/PlaybackListener.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

using namespace engine_internal;

using PendingAction = DeferredCommands::PendingAction;
using EnqueueAction = DeferredCommands::EnqueueAction;

namespace {

// One bad URI refuses the whole list: with three tracks and the second invalid, the third is not
// looked at and the caller posts nothing. An empty list passes.
bool validateTrackUris(const std::vector<TrackURI>& uris) {
  for (const TrackURI& uri : uris) {
    if (!uri.isValid()) {
      ENGINE_LOG(error) << "Track URI: " << uri << " is not a valid track uri";
      return false;
    }
  }
  return true;
}

// Kept, such a command would wait for ever without a word to the host.
TrackListResult refuseWithoutCustomerHome() {
  ENGINE_LOG(error) << "Command refused: the customer home (customer id, marketplace, territory) "
                       "is not configured and no credentials are installed to ask the account "
                       "service for it; give them in the player configuration or refresh the "
                       "credentials first";
  return {engineError(Error::kNotAuthenticated), {}};
}

}  // namespace

// The pipeline, relay and liveness are kept as references, so they must outlive this object; the
// listener is handed on to the deferred commands.
EngineCommands::EngineCommands(EnginePipeline& pipeline, ListenerRelay& relay,
                               const EngineLiveness& liveness,
                               std::shared_ptr<PlaybackListener> playbackListener)
    : mPipeline(pipeline), mRelay(relay), mLiveness(liveness), mKept(std::move(playbackListener)) {}

TrackListResult EngineCommands::play(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPlay);
}

TrackListResult EngineCommands::prebuffer(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPrebuffer);
}

// The shared path of play and prebuffer. The checks run on the caller's thread and answer through
// the returned error; past them the work is posted, and a later failure reaches the host through
// its listener instead.
TrackListResult EngineCommands::acceptTrackList(const std::vector<std::string>& tracks,
                                                DeferredCommands::PendingAction::Kind kind) {
  if (!mPipeline.isInitialized()) {
    mRelay.reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  // Playing nothing succeeds with no entries and leaves the pipeline untouched. An empty prebuffer
  // is not stopped here and goes on to the pipeline or the deferred commands.
  if (kind == PendingAction::kPlay && tracks.empty()) return {engineError(Error::kNoError), {}};

  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};
  // Taken before posting, so the pipeline gets the time of the host's call and not the later time
  // at which a queued or deferred command runs.
  const SteadyTime requestTime = steadyNow();

  // Must come before the pending test, since an unobtainable home is also a pending one. With all
  // three customer fields empty, the stored data read and no credentials, the command is refused;
  // with just the marketplace missing it is deferred.
  if (mKept.isCustomerHomeUnobtainable()) return refuseWithoutCustomerHome();
  // Has to be in scope while the work is posted below, so that the work belongs to this command. A
  // throw is told against the first track; an empty prebuffer passes the empty URI, for which
  // failTrack looks up the current track.
  const HeldOwnerScope owner(
      commandOwner(kind == PendingAction::kPlay ? "play" : "prebuffer",
                   failTrack(uris.empty() ? TrackURI::empty() : uris.front())));
  if (DeferredCommands::isCustomerHomePending()) {
    ENGINE_LOG(info) << (kind == PendingAction::kPlay
                             ? "Customer home sync pending. Deferring play action."
                             : "Customer home sync pending. Deferring prebuffer action.");
    PendingAction action;
    action.kind = kind;
    action.tracks = uris;
    action.requestTime = requestTime;
    // The deferred command is touched on the main pool alone, so the host's thread hands over a
    // copy instead of calling keep itself.
    mLiveness.post(Dispatcher::kMainThread,
                   [this, action = std::move(action)] { mKept.keep(action); });
  } else {
    mPipeline.post([kind, uris, requestTime](AudioPipeline& pipeline) {
      if (kind == PendingAction::kPlay) {
        pipeline.startPipeline(uris, requestTime);
      } else {
        pipeline.prebuffer(uris, requestTime);
      }
    });
  }

  // kNoError means accepted, not started. The entries are built from the same URIs that were
  // posted, in the same order, so the host can match later events to them.
  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

TrackListResult EngineCommands::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  if (!mPipeline.isInitialized()) {
    mRelay.reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};

  if (mKept.isCustomerHomeUnobtainable()) return refuseWithoutCustomerHome();
  // A throw is told against the first of the new tracks, not against the anchor.
  const HeldOwnerScope owner(
      commandOwner("enqueue", failTrack(uris.empty() ? TrackURI::empty() : uris.front())));
  if (DeferredCommands::isCustomerHomePending()) {
    ENGINE_LOG(info) << "Customer home sync pending. Deferring enqueue action for anchor: "
                     << anchor.sequenceId;
    // keepEnqueue puts this behind the play or prebuffer already kept, so it relies on that one
    // having reached the main pool first.
    mLiveness.post(Dispatcher::kMainThread,
                   [this, action = EnqueueAction{anchor, uris}] { mKept.keepEnqueue(action); });
  } else {
    mPipeline.post([anchor, uris](AudioPipeline& pipeline) {
      pipeline.enqueue(TrackURI::fromSequenceEntry(anchor), uris);
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

void EngineCommands::skipToTrack(const SequenceEntry& target) {
  if (!mPipeline.isInitialized()) {
    mRelay.reportNotInitialized();
    return;
  }
  // There is no return value to carry a failure, so a throw in the posted work is reported as a
  // playback failure of the target track.
  const HeldOwnerScope owner(
      commandOwner("skipToTrack", failTrack(TrackURI::fromSequenceEntry(target))));
  mPipeline.post([target](AudioPipeline& pipeline) {
    pipeline.skipToTrack(TrackURI::fromSequenceEntry(target));
  });
}

void EngineCommands::seek(const SequenceEntry& target, int64_t positionMs) {
  if (!mPipeline.isInitialized()) {
    mRelay.reportNotInitialized();
    return;
  }
  const SteadyTime requestTime = steadyNow();
  // The seek's own answer: the host waits for seekFinished or seekFailed.
  const HeldOwnerScope owner(commandOwner("seek", [this] {
    mRelay.notifyPlayback("seekFailed", [](PlaybackListener& listener) {
      listener.seekFailed(engineError(Error::kInternalError));
    });
  }));
  mPipeline.post([target, positionMs, requestTime](AudioPipeline& pipeline) {
    pipeline.seek(TrackURI::fromSequenceEntry(target), positionMs, requestTime);
  });
}

// kNoError says that the stop or play was posted, not that the pipeline has changed state yet.
EngineError EngineCommands::setPaused(bool paused) {
  // A pipeline that a failed init left behind has no driver to pause.
  if (!mPipeline.isInitialized()) return engineError(Error::kEngineNotInitialized);
  // Pausing names no track, so a failure is told against whichever track is current when the
  // answer runs.
  const HeldOwnerScope owner(commandOwner("setPaused", failCurrentTrack()));
  if (paused) {
    postStop(AudioPipeline::kUserPaused);
  } else {
    postPlay(steadyNow(), AudioPipeline::kUserRequested);
  }
  return engineError(Error::kNoError);
}

void EngineCommands::postStop(AudioPipeline::TerminationReason reason) {
  mLiveness.post(Dispatcher::kMainThread, [this, reason] {
    // Before init there is no pipeline to stop.
    if (mPipeline.isInitialized()) mPipeline.current()->stopPipeline(reason);
  });
}

void EngineCommands::postPlay(SteadyTime requestTime, AudioPipeline::InitiationReason reason) {
  mPipeline.post(
      [requestTime, reason](AudioPipeline& pipeline) { pipeline.play(requestTime, reason); });
}

// The handler keeps the command pointer and not a copy of the text, so pass a string literal. It
// also holds its own copy of the liveness, and posts the answer through that to the main pool,
// wherever the work threw.
std::shared_ptr<TaskOwner> EngineCommands::commandOwner(const char* command,
                                                        std::function<void()> answer) const {
  return std::make_shared<TaskOwner>(
      [command, liveness = mLiveness, answer = std::move(answer)](const std::string& what) {
        ENGINE_LOG(error) << "Player command " << command << " fails: its work threw: " << what;
        liveness.post(Dispatcher::kMainThread, answer);
      });
}

// The track is copied into the answer, which may run long after the command has returned.
std::function<void()> EngineCommands::failTrack(const TrackURI& track) const {
  // Told as a track's own failure is: the pipeline stops on it, and the host
  // hears trackPlaybackFailed for that track.
  return [this, track] {
    TrackURI failed = track;
    // Sequence id 0 stands for no track and is resolved here, on the main pool, not when the
    // command was made. A track with id 7 fails as 7; id 0 becomes the current track, or stays 0
    // when the pipeline is not initialized.
    if (failed.getSequenceId() == 0 && mPipeline.isInitialized()) {
      failed = mPipeline.current()->getCurrentTrackUri();
    }
    TrackPlaybackFailedEvent::publish(TrackKey(failed), Error(Error::kInternalError));
  };
}

std::function<void()> EngineCommands::failCurrentTrack() const {
  return failTrack(TrackURI::empty());
}

void EngineCommands::registerCustomerCallbacks() {
  // Wraps a handler so that it is run on the main pool and through the liveness. The handlers
  // capture this, so they must not be registered without that wrapping: the subscription may call
  // after the engine has gone.
  const auto onMain = [liveness = mLiveness](std::function<void()> handler) {
    return Dispatcher::bindCallback(Dispatcher::kMainThread,
                                    [liveness, handler] { liveness.run(handler); });
  };
  CustomerSubscription::registerCustomerHomeCallback(onMain([this] {
    // Shutdown may have deleted the pipeline; what is kept then never runs.
    if (AudioPipeline* pipeline = mPipeline.current()) mKept.runKept(*pipeline);
  }));
  CustomerSubscription::registerCustomerInfoLoadedCallback(onMain([this] {
    ENGINE_LOG(info) << "Customer info has been loaded";
    // Marks the stored data as read and fails a kept command that has no way left to get its home;
    // the sync is asked for after that, for a command that can still be served.
    mKept.customerInfoLoaded();
    CustomerSubscription::syncCustomerHome();
  }));
  // Bound by hand because onMain takes handlers without arguments and this one receives the error.
  // The inner lambda refers to that error by reference, so it must not be kept beyond the call.
  CustomerSubscription::registerCustomerHomeSyncFailedCallback(Dispatcher::bindCallback(
      Dispatcher::kMainThread, [this, liveness = mLiveness](const Error& error) {
        liveness.run([this, &error] { mKept.failKept(error); });
      }));
}

}  // namespace plenkor
