#include "metrics/Metrics.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "metrics/MetricsEvent.h"
#include "storage/Filesystem.h"

#include <mutex>

namespace plenkor {
namespace Metrics {

namespace {

// Held only to copy or replace the reference: a report that coincides with
// installation or shutdown sees either no reporter or a whole one, and the
// reporter itself is always called outside the lock.
Mutex gMutex;
std::shared_ptr<MetricReporter> gReporter PLENKOR_GUARDED_BY(gMutex);

std::shared_ptr<MetricReporter> currentReporter() {
  MutexLock lock(gMutex);
  return gReporter;
}

}  // namespace

void setReporter(const std::shared_ptr<MetricReporter>& reporter) {
  {
    MutexLock lock(gMutex);
    if (gReporter || !reporter) return;
    gReporter = reporter;
  }
  reporter->start();
}

void initialize(const std::filesystem::path& storageFolder, const ReporterMaker& makeReporter) {
  if (isInitialized()) return;
  setReporter(makeReporter(Filesystem::getCachedFilePath(storageFolder, "Metrics")));
}

bool isInitialized() { return currentReporter() != nullptr; }

void report(const MetricsEvent& event) {
  std::shared_ptr<MetricReporter> reporter = currentReporter();
  if (!reporter) {
    // Events before the engine's init installs the reporter, or after its
    // shutdown (a stopping track's last events), are expected losses.
    ENGINE_LOG(debug) << "Attempted to report events with an uninitialized Metrics reporter";
    return;
  }
  reporter->report(event);
}

void shutdown() {
  // Told while still installed, outside the lock, then released.
  if (std::shared_ptr<MetricReporter> reporter = currentReporter()) reporter->shutdown();
  std::shared_ptr<MetricReporter> released;
  {
    MutexLock lock(gMutex);
    released = std::move(gReporter);
  }
}

}  // namespace Metrics
}  // namespace plenkor
