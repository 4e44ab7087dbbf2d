/*
 * Reads the download time limit from the settings, logs it and hands it to the streaming policy as
 * its own deadline, anew for each policy constructed.
 */
#include "network/DownloadRetryPolicy.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"

namespace plenkor {
namespace Http {

namespace {

int64_t readDownloadMaxTime() {
  const int64_t maxTime = settings::kNetworkRetryPolicyDownloadMaxTimeMS.get();
  ENGINE_LOG(debug) << "Download retry Policy Max time: " << maxTime << " ms";
  return maxTime;
}

}  // namespace

DownloadRetryPolicy::DownloadRetryPolicy()
    : StreamingRetryPolicy(OwnDeadline{readDownloadMaxTime()}) {}

}  // namespace Http
}  // namespace plenkor
