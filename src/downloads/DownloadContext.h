// What every job of the download coordinator engine shares: the ledger of
// downloads with its sequence, the listener calls, the metrics, the outside
// services, the steady clock and the engine's lifetime. The engine owns each
// of them and hands this set of references to each job it makes.
#pragma once

#include "downloads/DownloadServices.h"

#include <chrono>
#include <functional>

namespace plenkor {

class DownloadLedger;
class DownloadLifetime;
class DownloadMetricsHandler;
class DownloadNotifier;

struct DownloadContext {
  // The steady clock of progress throttling, the sample window and download
  // durations; tests pass one they move.
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  DownloadLedger& ledger;
  const DownloadNotifier& notifier;
  const DownloadMetricsHandler& metrics;
  const DownloadServices& services;
  const DownloadLifetime& lifetime;
  const SteadyClock& clock;
};

}  // namespace plenkor
