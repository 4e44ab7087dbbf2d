// What one service call ended in, shared between its callbacks (on the HTTP
// client's thread) and the test.
#pragma once

#include "core/Error.h"
#include "support/DispatcherFixture.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace plenkor {
namespace test {

template <typename Value>
struct ServiceCallOutcome {
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  std::optional<Value> value;
  std::optional<Error> failure;

  void succeed(Value result) {
    std::lock_guard<std::mutex> lock(mutex);
    value = std::move(result);
    ++calls;
    arrived.notify_all();
  }
  void fail(const Error& error) {
    std::lock_guard<std::mutex> lock(mutex);
    failure = error;
    ++calls;
    arrived.notify_all();
  }
  // False when no callback came within kPoolTimeout.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, kPoolTimeout, [this] { return calls > 0; });
  }
};

}  // namespace test
}  // namespace plenkor
