// Where a broken thread rule is told. Every violation reaches the installed
// handler, whatever the log level, so that a check build fails where a rule
// is broken even when the host has silenced the log; the record at error is
// made besides, through the log's usual gate.
#pragma once

#include <string>

namespace plenkor {
namespace thread_rules {

using ViolationHandler = void (*)(const std::string& text);

// Installs the process-wide handler (nullptr for none) and returns the one it
// replaces. Safe to call from any thread.
ViolationHandler setViolationHandler(ViolationHandler handler);

// The text of a violation: "Thread check failed: <message> (expected <pool>,
// running on <pool>)".
std::string describe(const std::string& message, const std::string& expectedPool,
                     const std::string& currentPool);

// Hands text to the installed handler, on the thread that broke the rule.
void reportViolation(const std::string& text);

}  // namespace thread_rules
}  // namespace plenkor
