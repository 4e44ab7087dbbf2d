/*
 * Takes over the folder path by move and drops each reported event unread.
 */
#include "metrics/NevrinMetricsReporter.h"

#include <utility>

namespace plenkor {

NevrinMetricsReporter::NevrinMetricsReporter(std::filesystem::path folder)
    : mFolder(std::move(folder)) {}

void NevrinMetricsReporter::report(const MetricsEvent& /*event*/) {}

}  // namespace plenkor
