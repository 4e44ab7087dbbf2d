#include "network/InternalTimeoutReporter.h"

#include <atomic>

namespace plenkor {
namespace Http {

namespace {

// Constant-initialised, so an installation made while the library loads
// never races this object's own initialisation.
std::atomic<InternalTimeoutReporter> gInternalTimeoutReporter{nullptr};

}  // namespace

void setInternalTimeoutReporter(InternalTimeoutReporter reporter) {
  gInternalTimeoutReporter.store(reporter, std::memory_order_release);
}

void reportInternalTimeout() {
  if (InternalTimeoutReporter reporter = gInternalTimeoutReporter.load(std::memory_order_acquire)) {
    reporter();
  }
}

}  // namespace Http
}  // namespace plenkor
