// Where a time-out inside the transport is reported. It is a metrics event,
// and the metrics sit above the network, so the metrics install the reporting
// function when the library loads.
#pragma once

namespace plenkor {
namespace Http {

using InternalTimeoutReporter = void (*)();

void setInternalTimeoutReporter(InternalTimeoutReporter reporter);
// One timed-out attempt, retried or not; nothing when no reporter is installed.
void reportInternalTimeout();

}  // namespace Http
}  // namespace plenkor
