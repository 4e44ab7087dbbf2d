// The playback commands (play, prebuffer, enqueue, skip, seek, pause), checked
// on the host's thread and posted to the pipeline, or handed to the deferred
// commands while the customer's home data is missing.
#include "engine/PlaybackEngine.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "engine/PlaybackEngineInternal.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

using namespace engine_internal;

using PendingAction = DeferredCommands::PendingAction;
using EnqueueAction = DeferredCommands::EnqueueAction;

namespace {

// Stops at the first URI that is not valid and logs that one, so of a list with two bad URIs the
// log names just the first. One bad URI refuses the whole list. An empty list passes.
bool validateTrackUris(const std::vector<TrackURI>& uris) {
  for (const TrackURI& uri : uris) {
    if (!uri.isValid()) {
      ENGINE_LOG(error) << "Track URI: " << uri.toString() << " is not a valid track uri";
      return false;
    }
  }
  return true;
}

}  // namespace

TrackListResult PlaybackEngine::play(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPlay);
}

TrackListResult PlaybackEngine::prebuffer(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPrebuffer);
}

// The common path of play and prebuffer. The checks run on the caller's thread and the work is
// posted, so kNoError means the list was accepted, not that playback has begun.
TrackListResult PlaybackEngine::acceptTrackList(const std::vector<std::string>& tracks,
                                                DeferredCommands::PendingAction::Kind kind) {
  if (!checkInitialized()) {
    mRelay.reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  // An empty play succeeds without posting anything, which leaves the pipeline as it is. An empty
  // prebuffer goes on and is posted or deferred like a full one.
  if (kind == PendingAction::kPlay && tracks.empty()) return {engineError(Error::kNoError), {}};

  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};
  // Taken before the work is posted or deferred, so that the time spent waiting in a queue or for
  // the home sync counts from the host's call.
  const SteadyTime requestTime = steadyNow();

  if (DeferredCommands::isCustomerHomePending()) {
    ENGINE_LOG(info) << (kind == PendingAction::kPlay
                             ? "Customer home sync pending. Deferring play action."
                             : "Customer home sync pending. Deferring prebuffer action.");
    PendingAction action;
    action.kind = kind;
    action.tracks = uris;
    action.requestTime = requestTime;
    // The list was copied into the action, so moving the action into the task leaves uris whole
    // for the result built below.
    postToEngine(Dispatcher::kMainThread, [action = std::move(action)](PlaybackEngine& engine) {
      engine.mCommands.keep(action);
    });
  } else {
    mPipeline.post([kind, uris, requestTime](AudioPipeline& pipeline) {
      if (kind == PendingAction::kPlay) {
        pipeline.startPipeline(uris, requestTime);
      } else {
        pipeline.prebuffer(uris, requestTime);
      }
    });
  }

  // A deferred list gets the same answer as a posted one: kNoError and one entry per URI, in the
  // order of uris.
  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

TrackListResult PlaybackEngine::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  if (!checkInitialized()) {
    mRelay.reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};

  // The same choice as in acceptTrackList, but the kept action holds the anchor and the URIs with
  // no request time, as the pipeline's enqueue takes none.
  if (DeferredCommands::isCustomerHomePending()) {
    ENGINE_LOG(info) << "Customer home sync pending. Deferring enqueue action for anchor: "
                     << anchor.sequenceId;
    postToEngine(Dispatcher::kMainThread,
                 [action = EnqueueAction{anchor, uris}](PlaybackEngine& engine) {
                   engine.mCommands.keepEnqueue(action);
                 });
  } else {
    mPipeline.post([anchor, uris](AudioPipeline& pipeline) {
      pipeline.enqueue(TrackURI::fromSequenceEntry(anchor), uris);
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

void PlaybackEngine::skipToTrack(const SequenceEntry& target) {
  if (!checkInitialized()) {
    mRelay.reportNotInitialized();
    return;
  }
  // Posted without asking whether the customer's home is pending: skip and seek are not deferred
  // as play, prebuffer and enqueue are.
  mPipeline.post([target](AudioPipeline& pipeline) {
    pipeline.skipToTrack(TrackURI::fromSequenceEntry(target));
  });
}

void PlaybackEngine::seek(const SequenceEntry& target, int64_t positionMs) {
  if (!checkInitialized()) {
    mRelay.reportNotInitialized();
    return;
  }
  // Read on the host's thread, so that the wait in the pipeline's queue is part of the time
  // measured from it.
  const SteadyTime requestTime = steadyNow();
  mPipeline.post([target, positionMs, requestTime](AudioPipeline& pipeline) {
    pipeline.seek(TrackURI::fromSequenceEntry(target), positionMs, requestTime);
  });
}

EngineError PlaybackEngine::setPaused(bool paused) {
  // Tests for the pipeline itself and answers through the return value alone; the other commands
  // use checkInitialized and also report to the listener.
  if (!mPipeline.exists()) return engineError(Error::kEngineNotInitialized);
  if (paused) {
    postStop(AudioPipeline::kUserPaused);
  } else {
    postPlay(steadyNow(), AudioPipeline::kUserRequested);
  }
  return engineError(Error::kNoError);
}

}  // namespace plenkor
