// The Player operations the engine hands to its jobs: the commands to
// EngineCommands, the credentials to EngineServices, reset to PipelineReset
// and shutdown, checked for its thread, to EngineShutdown; the engine answers
// the queue size hint itself. PlayerSettingsFront answers the settings and
// queries.
#include "engine/PlaybackEngine.h"

#include "core/Dispatcher.h"
#include "core/HeldOwnerScope.h"
#include "core/Log.h"
#include "engine/EngineCommands.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/EngineShutdown.h"
#include "engine/ListenerRelay.h"
#include "engine/PipelineReset.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// ---------------------------------------------------------------------------
// Commands

TrackListResult PlaybackEngine::play(const std::vector<std::string>& tracks) {
  return mCommands->play(tracks);
}

TrackListResult PlaybackEngine::prebuffer(const std::vector<std::string>& tracks) {
  return mCommands->prebuffer(tracks);
}

TrackListResult PlaybackEngine::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  return mCommands->enqueue(anchor, tracks);
}

void PlaybackEngine::skipToTrack(const SequenceEntry& target) { mCommands->skipToTrack(target); }

void PlaybackEngine::seek(const SequenceEntry& target, int64_t positionMs) {
  mCommands->seek(target, positionMs);
}

EngineError PlaybackEngine::setPaused(bool paused) { return mCommands->setPaused(paused); }

// ---------------------------------------------------------------------------
// Credentials, reset and shutdown

void PlaybackEngine::refreshCredentials() { mServices->refreshCredentials(); }

void PlaybackEngine::clearCredentials() { mServices->clearCredentials(); }

void PlaybackEngine::reset() {
  if (!mPipeline->isInitialized()) {
    mRelay->reportNotInitialized();
    return;
  }
  // A reset whose work threw never hears its end: it is over all the same,
  // or every later reset would be refused as one still running, and the
  // host hears the track it was to stop fail.
  const HeldOwnerScope owner(
      mCommands->commandOwner("reset", [this, fail = mCommands->failCurrentTrack()] {
        mReset->onFinished();
        fail();
      }));
  mReset->request();
}

void PlaybackEngine::shutdown(std::optional<bool> purgeCustomerData) {
  // Shutdown waits for the main and callback pools and then joins them: on
  // one of the engine's own threads it would wait for itself.
  if (Dispatcher::currentPoolType() != Dispatcher::kUntrackedThread) {
    ENGINE_LOG(error) << "Shutdown refused: called on the engine's thread "
                      << Dispatcher::poolTypeName(Dispatcher::currentPoolType())
                      << "; it must be called from a thread of the host";
    return;
  }
  MutexLock lock(mLifecycleMutex);
  if (mShutdown->hasRun()) return;
  mShutdown->run(purgeCustomerData);
}

// ---------------------------------------------------------------------------
// Queries

int32_t PlaybackEngine::getQueueSizeHint() { return mQueueSizeHint.load(); }

}  // namespace plenkor
