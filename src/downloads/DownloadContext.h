// What every job of the download coordinator engine shares: the ledger of
// downloads with its sequence, the listener calls, the metrics, the outside
// services, the steady clock and the engine's lifetime. The engine owns each
// of them and hands this set of references to each job it makes.
#pragma once

#include "core/Clock.h"
#include "downloads/DownloadServices.h"

namespace plenkor {

class DownloadLedger;
class DownloadLifetime;
class DownloadMetricsHandler;
class DownloadNotifier;

struct DownloadContext {
  DownloadLedger& ledger;
  const DownloadNotifier& notifier;
  const DownloadMetricsHandler& metrics;
  const DownloadServices& services;
  const DownloadLifetime& lifetime;
  // The monotonic time of progress throttling, the sample window and
  // download durations.
  const Clock& clock;
};

}  // namespace plenkor
