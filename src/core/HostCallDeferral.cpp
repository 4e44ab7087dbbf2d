// The host calls made from the engine's handlers and tasks: the guard around
// each listener call, kept while a handler runs under the engine's lifetime
// lock (EngineLiveness) and made once it is released.
#include "core/HostCallDeferral.h"

#include "core/Log.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace plenkor {

namespace {

// The host calls that the handler running on this thread has made, kept to
// be run once the engine's lifetime lock is released (null outside one).
thread_local std::vector<std::function<void()>>* tDeferredHostCalls = nullptr;

}  // namespace

HostCallDeferral::HostCallDeferral(std::vector<std::function<void()>>& calls)
    : mPrevious(tDeferredHostCalls) {
  tDeferredHostCalls = &calls;
}

HostCallDeferral::~HostCallDeferral() { tDeferredHostCalls = mPrevious; }

void notifyClient(const std::function<void()>& call, const std::string& description) {
  if (tDeferredHostCalls != nullptr) {
    // Inside a handler: made once the handler has let go of the engine.
    tDeferredHostCalls->push_back([call, description] {
      std::vector<std::function<void()>>* const deferred = tDeferredHostCalls;
      tDeferredHostCalls = nullptr;
      notifyClient(call, description);
      tDeferredHostCalls = deferred;
    });
    return;
  }
  try {
    // An empty call throws std::bad_function_call, a standard exception.
    call();
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Caught exception: " << e.what() << ", message: " << description;
  } catch (...) {
    ENGINE_LOG(error) << description;
  }
}

}  // namespace plenkor
