// Reset and shutdown: the host's reset, handed to the pipeline's reset, and the
// host's shutdown, checked for its thread and handed to the engine's
// bounded shutdown.
#include "engine/PlaybackEngine.h"

#include "core/Dispatcher.h"
#include "core/Log.h"

#include <mutex>
#include <optional>

namespace plenkor {

void PlaybackEngine::reset() {
  if (!checkInitialized()) {
    mRelay.reportNotInitialized();
    return;
  }
  mReset.request();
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
  std::lock_guard<std::mutex> lock(mLifecycleMutex);
  if (mShutdown.hasRun()) return;
  mShutdown.run(purgeCustomerData);
}

}  // namespace plenkor
