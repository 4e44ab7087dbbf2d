#include "metrics/MetricReporter.h"

namespace plenkor {
namespace Metrics {

void MetricReporter::start() {}

void MetricReporter::shutdown() {}

}  // namespace Metrics
}  // namespace plenkor
