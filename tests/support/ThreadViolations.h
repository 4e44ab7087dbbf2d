// Thread-rule violations (the "Thread check failed" records that
// PLENKOR_ASSERT_THREAD makes in check builds) fail the test that causes them.
// The test main installs the check; a test that breaks a rule on purpose
// holds an ExpectedThreadViolations for as long as it does.
#pragma once

#include "core/ThreadRules.h"

#include <cstddef>

namespace plenkor {
namespace test {

// While it exists, each violation fails the running test, on whichever thread
// it is made, whatever the log level. It takes the thread-rule handler rather
// than listening to the log, so that a silenced log cannot hide a violation
// and the logger need not be built. A test ends only once the threads it let
// go (a pool stopped while a task still ran) have returned, so that what they
// break still fails that test rather than a later one.
class ThreadRuleCheck {
 public:
  ThreadRuleCheck();
  ~ThreadRuleCheck();
  ThreadRuleCheck(const ThreadRuleCheck&) = delete;
  ThreadRuleCheck& operator=(const ThreadRuleCheck&) = delete;

 private:
  thread_rules::ViolationHandler mPrevious;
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
