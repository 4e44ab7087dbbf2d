// The metrics front: the single entry through which components report events.
#pragma once

#include "metrics/MetricReporter.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace plenkor {

class MetricsEvent;

namespace Metrics {

// Installs and starts the reporter unless one is installed; a reporter that
// is not installed is neither started nor kept.
// Creates and installs the engine's reporter, its store in the folder's
// "Metrics" sub-folder, unless a reporter is installed. The reporter uploads
// to a web service, which sits above the metrics: the engine says how to make
// it.
using ReporterMaker = std::function<std::shared_ptr<MetricReporter>(const std::filesystem::path&)>;
void initialize(const std::filesystem::path& storageFolder, const ReporterMaker& makeReporter);

void setReporter(const std::shared_ptr<MetricReporter>& reporter);
bool isInitialized();
// Hands the event to the installed reporter, which copies it; without one the
// event is logged as lost and dropped. Callable from any thread.
void report(const MetricsEvent& event);
// Shuts the reporter down and empties the front.
void shutdown();

}  // namespace Metrics
}  // namespace plenkor
