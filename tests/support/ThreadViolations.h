// Thread-rule violations (the "Thread check failed" records that
// PLENKOR_ASSERT_THREAD makes in check builds) fail the test that causes them.
// The test main installs the check; a test that breaks a rule on purpose
// holds an ExpectedThreadViolations for as long as it does.
#pragma once

#include <cstddef>
#include <memory>

namespace plenkor {
namespace test {

// While it exists, each violation fails the running test, on whichever thread
// it is made. It listens to the logging core rather than to the engine's
// logger, so that it does not build the logger: a test may need the logger
// to be built later (after an exit handler of its own, say).
class ThreadRuleCheck {
 public:
  ThreadRuleCheck();
  ~ThreadRuleCheck();
  ThreadRuleCheck(const ThreadRuleCheck&) = delete;
  ThreadRuleCheck& operator=(const ThreadRuleCheck&) = delete;

 private:
  struct Sink;
  std::unique_ptr<Sink> mSink;
};

// While one exists, violations are counted here instead of failing the test.
class ExpectedThreadViolations {
 public:
  ExpectedThreadViolations();
  ~ExpectedThreadViolations();
  ExpectedThreadViolations(const ExpectedThreadViolations&) = delete;
  ExpectedThreadViolations& operator=(const ExpectedThreadViolations&) = delete;

  size_t count() const;
};

}  // namespace test
}  // namespace plenkor
