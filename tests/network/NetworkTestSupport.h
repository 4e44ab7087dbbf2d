// Real pools and a Broker for the network tests, and a counter of published events.
#pragma once

#include "core/Broker.h"
#include "core/Connection.h"
#include "support/DispatcherFixture.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The pools are created before the Broker starts and are taken down after it, so that they exist
// for as long as it may deliver on them.
class BrokerFixture : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kIOThread);
    Broker::initialize();
  }

  void TearDown() override {
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }
};

// Counts the publications of one event, delivered on the IO pool.
class EventCounter {
 public:
  // The handler captures its own reference to the state and not the counter itself, so a delivery
  // still running on the IO pool while the counter is destroyed finds the state alive.
  explicit EventCounter(const std::string& name) : mState(std::make_shared<State>()) {
    std::shared_ptr<State> state = mState;
    mConnection = Broker::subscribe(
        name,
        [state](const AnyArgs& values) {
          // Both lists grow under one lock, so the same index in each belongs to the same
          // delivery.
          std::lock_guard<std::mutex> lock(state->mutex);
          state->times.push_back(std::chrono::steady_clock::now());
          state->sizes.push_back(values.size());
          state->changed.notify_all();
        },
        Dispatcher::kIOThread);
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->times.size();
  }

  // The value-list sizes of the deliveries so far.
  std::vector<size_t> sizes() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->sizes;
  }

  // Needs at least one delivery, as front() on an empty vector is undefined; wait for a count of 1
  // first.
  std::chrono::steady_clock::time_point firstTime() const {
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->times.front();
  }

  // Returns true for more deliveries than expected too, so a test for an exact number has to
  // compare count() as well.
  bool waitForCount(size_t expected, std::chrono::milliseconds timeout = kPoolTimeout) const {
    std::unique_lock<std::mutex> lock(mState->mutex);
    return mState->changed.wait_for(lock, timeout,
                                    [&] { return mState->times.size() >= expected; });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<size_t> sizes;
  };

  // Declared before the connection and therefore destroyed after it.
  std::shared_ptr<State> mState;
  std::shared_ptr<Connection> mConnection;
};

}  // namespace test
}  // namespace plenkor
