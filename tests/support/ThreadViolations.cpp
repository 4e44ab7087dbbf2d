#include "ThreadViolations.h"

#include "core/ThreadRules.h"

#include <gtest/gtest.h>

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

}  // namespace

ThreadRuleCheck::ThreadRuleCheck() : mPrevious(thread_rules::setViolationHandler(&onViolation)) {}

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
