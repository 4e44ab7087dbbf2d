/*
 * Forwards each read to the reader installed last, or gives the compiled-in default while the
 * pointer is null.
 */
#include "core/CoreSettings.h"

#include <atomic>

namespace plenkor {
namespace CoreSettings {

namespace {

// Constant-initialised: the logger may read it while the library loads.
std::atomic<const CoreSettingsReader*> gCoreSettingsReader{nullptr};

}  // namespace

void install(const CoreSettingsReader* reader) {
  // Pairs with the acquire loads below: a thread that sees the pointer also sees the function
  // table behind it filled in.
  gCoreSettingsReader.store(reader, std::memory_order_release);
}

std::string loggingEngineSeverity() {
  // Loaded once, so the null check and the call use the same reader even if install runs in
  // between.
  const CoreSettingsReader* reader = gCoreSettingsReader.load(std::memory_order_acquire);
  return reader != nullptr ? reader->loggingEngineSeverity() : kDefaultLoggingEngineSeverity;
}

std::string loggingFfmpegSeverity() {
  const CoreSettingsReader* reader = gCoreSettingsReader.load(std::memory_order_acquire);
  return reader != nullptr ? reader->loggingFfmpegSeverity() : kDefaultLoggingFfmpegSeverity;
}

int32_t threadPriorityDifference() {
  const CoreSettingsReader* reader = gCoreSettingsReader.load(std::memory_order_acquire);
  return reader != nullptr ? reader->threadPriorityDifference() : kDefaultThreadPriorityDifference;
}

}  // namespace CoreSettings
}  // namespace plenkor
