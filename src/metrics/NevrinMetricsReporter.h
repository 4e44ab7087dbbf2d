// The engine's metrics reporter: keeps events in a store under the storage
// folder and uploads them in batches to the metrics service.
//
// Still to come with the metrics upload work: the store, batching, the upload
// on the IO thread and its settings. For now the reporter only knows its
// folder and lets every event go, so that the front has a reporter from
// initialisation on.
#pragma once

#include "metrics/MetricReporter.h"

#include <filesystem>

namespace plenkor {

class NevrinMetricsReporter : public Metrics::MetricReporter {
 public:
  explicit NevrinMetricsReporter(std::filesystem::path folder);

  void report(const MetricsEvent& event) override;

  const std::filesystem::path& getFolder() const { return mFolder; }

 private:
  std::filesystem::path mFolder;
};

}  // namespace plenkor
