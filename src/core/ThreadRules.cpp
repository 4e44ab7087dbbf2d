/*
 * Keeps one process-wide handler in an atomic pointer and passes violation texts to it.
 */
#include "core/ThreadRules.h"

#include <atomic>

namespace plenkor {
namespace thread_rules {
namespace {

std::atomic<ViolationHandler> gHandler{nullptr};

}  // namespace

ViolationHandler setViolationHandler(ViolationHandler handler) {
  return gHandler.exchange(handler);
}

std::string describe(const std::string& message, const std::string& expectedPool,
                     const std::string& currentPool) {
  return "Thread check failed: " + message + " (expected " + expectedPool + ", running on " +
         currentPool + ")";
}

void reportViolation(const std::string& text) {
  // A single load serves both the test and the call, so a concurrent change to nullptr cannot slip
  // in between them.
  if (ViolationHandler handler = gHandler.load()) handler(text);
}

}  // namespace thread_rules
}  // namespace plenkor
