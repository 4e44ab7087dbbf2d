/*
 * Runs a one-shot stall timer that ends in one of two events. Starting it posts a delayed task to
 * the main thread; if that task fires while still current, the time-out event goes out. A restored
 * event from the HTTP side cancels the task instead and is passed on under the monitor's own name.
 * Both callbacks reach the shared state through weak pointers and publish only after releasing its
 * lock, so a handler that calls back into the monitor does not meet a held mutex.
 */
#include "network/NetworkStallMonitor.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Mutex.h"
#include "core/ThreadCheck.h"
#include "network/NetworkRestoredEvent.h"
#include "network/NetworkStallEvents.h"

#include <mutex>

namespace plenkor {

const std::string NetworkStallMonitor::kNetworkStallTimeout =
    EventNames::kNetworkStallMonitorNetworkStallTimeout;
const std::string NetworkStallMonitor::kNetworkRestored =
    EventNames::kNetworkStallMonitorNetworkRestored;

struct NetworkStallMonitor::State {
  // Guards the fields against a user that is not on the main thread after all
  // (the engine's shutdown calls stop from its own thread).
  mutable Mutex mutex;
  // -1 means that no timer is pending.
  int32_t pendingTask PLENKOR_GUARDED_BY(mutex) = -1;
  // Tells a timer that fired from one that was cancelled or replaced but had
  // already left the pool's waiting list.
  uint64_t generation PLENKOR_GUARDED_BY(mutex) = 0;
  int64_t timeoutMs PLENKOR_GUARDED_BY(mutex) = 0;
  std::shared_ptr<Connection> subscription PLENKOR_GUARDED_BY(mutex);

  void cancelLocked() PLENKOR_REQUIRES(mutex) {
    // Raised even with nothing pending, so a task already on its way goes stale: posted under
    // generation 1, it finds 2 after a restart and returns.
    ++generation;
    if (pendingTask != -1) {
      Dispatcher::cancelDelayed(Dispatcher::kMainThread, pendingTask);
      pendingTask = -1;
    }
  }
};

NetworkStallMonitor::NetworkStallMonitor(int64_t timeoutMs) : mState(std::make_shared<State>()) {
  mState->timeoutMs = timeoutMs;
  // The state owns the subscription, so a strong pointer in the handler could keep both alive in a
  // cycle.
  std::weak_ptr<State> weakState = mState;
  mState->subscription = Broker::subscribe(
      NetworkRestoredEvent::kName,
      [weakState](const AnyArgs& values) { onNetworkRestored(weakState, values); },
      Dispatcher::kMainThread);
}

NetworkStallMonitor::~NetworkStallMonitor() {
  MutexLock lock(mState->mutex);
  mState->cancelLocked();
}

void NetworkStallMonitor::start() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "NetworkStallMonitor must be used on the main thread");
  MutexLock lock(mState->mutex);
  mState->cancelLocked();
  // Read after the cancel, which raises it; an earlier value would make the new task look stale.
  const uint64_t generation = mState->generation;
  std::weak_ptr<State> weakState = mState;
  mState->pendingTask = Dispatcher::postDelayed(
      Dispatcher::kMainThread, [weakState, generation]() { onTimeout(weakState, generation); },
      boost::posix_time::milliseconds(mState->timeoutMs));
}

void NetworkStallMonitor::stop() { cancelTimer(); }

void NetworkStallMonitor::setTimeout(int64_t timeoutMs) {
  MutexLock lock(mState->mutex);
  mState->timeoutMs = timeoutMs;
}

void NetworkStallMonitor::cancelTimer() {
  MutexLock lock(mState->mutex);
  mState->cancelLocked();
}

bool NetworkStallMonitor::isArmed() const {
  MutexLock lock(mState->mutex);
  return mState->pendingTask != -1;
}

int64_t NetworkStallMonitor::timeoutMs() const {
  MutexLock lock(mState->mutex);
  return mState->timeoutMs;
}

void NetworkStallMonitor::onTimeout(const std::weak_ptr<State>& weakState, uint64_t generation) {
  std::shared_ptr<State> state = weakState.lock();
  if (!state) return;
  {
    MutexLock lock(state->mutex);
    if (state->generation != generation) return;
    // Cleared before publishing, so isArmed no longer counts the fired timer.
    state->pendingTask = -1;
  }
  NetworkStallTimeoutEvent::publish();
}

void NetworkStallMonitor::onNetworkRestored(const std::weak_ptr<State>& weakState, const AnyArgs&) {
  std::shared_ptr<State> state = weakState.lock();
  if (!state) return;
  {
    MutexLock lock(state->mutex);
    state->cancelLocked();
  }
  // Passed on even when no timer was pending.
  NetworkStallRestoredEvent::publish();
}

}  // namespace plenkor
