#include "ThreadViolations.h"

#include "core/MonotonicClock.h"
#include "core/ThreadImpl.h"
#include "core/ThreadRules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace plenkor {
namespace test {
namespace {

// Violations arrive on the thread that made them, so the state is shared by
// every thread of the process.
struct Expectation {
  std::mutex mutex;
  int holders = 0;
  size_t count = 0;
};

Expectation& expectation() {
  static Expectation* const state = new Expectation();  // outlives late violations at exit
  return *state;
}

void onViolation(const std::string& message) {
  {
    Expectation& state = expectation();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.holders > 0) {
      ++state.count;
      return;
    }
  }
  // GoogleTest's assertions are thread-safe: one made on another thread
  // counts against the test that is running.
  ADD_FAILURE() << message;
}

// Only turns a thread that never returns into a failure; a thread that
// returns ends the wait at once.
constexpr int64_t kDetachedThreadLimitNanos = int64_t{60} * 1000 * 1000 * 1000;

// Runs before the result of each test is printed (end events go to the
// listeners in reverse order), while that test still takes failures.
class DetachedThreadsAtTestEnd : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& /*info*/) override {
    if (!ThreadImpl::waitForDetachedBodies(MonotonicClock::now() + kDetachedThreadLimitNanos)) {
      ADD_FAILURE() << "A thread the test let go still runs its body after "
                    << kDetachedThreadLimitNanos / 1000000000 << " s";
    }
  }
};

}  // namespace

ThreadRuleCheck::ThreadRuleCheck() : mPrevious(thread_rules::setViolationHandler(&onViolation)) {
  // The listeners own what they are given.
  ::testing::UnitTest::GetInstance()->listeners().Append(new DetachedThreadsAtTestEnd());
}

ThreadRuleCheck::~ThreadRuleCheck() { thread_rules::setViolationHandler(mPrevious); }

ExpectedThreadViolations::ExpectedThreadViolations() {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.holders++ == 0) state.count = 0;
}

ExpectedThreadViolations::~ExpectedThreadViolations() {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.holders;
}

size_t ExpectedThreadViolations::count() const {
  Expectation& state = expectation();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.count;
}

}  // namespace test
}  // namespace plenkor
