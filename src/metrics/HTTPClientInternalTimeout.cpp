#include "metrics/HTTPClientInternalTimeout.h"

#include "metrics/Metrics.h"
#include "network/InternalTimeoutReporter.h"

namespace plenkor {

HTTPClientInternalTimeout::HTTPClientInternalTimeout()
    : FlexEvent("PlenkorHTTPClientInternalTimeout") {}

namespace {

void reportHttpClientInternalTimeout() { Metrics::report(HTTPClientInternalTimeout()); }

// Installed when the library loads: every time-out the transport meets
// reaches the metrics front, whether or not an engine runs.
[[maybe_unused]] const bool kHttpClientInternalTimeoutReporterInstalled =
    (Http::setInternalTimeoutReporter(&reportHttpClientInternalTimeout), true);

}  // namespace

}  // namespace plenkor
