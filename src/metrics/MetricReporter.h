// The interface behind the metrics front.
#pragma once

namespace plenkor {

class MetricsEvent;

namespace Metrics {

class MetricReporter {
 public:
  virtual ~MetricReporter() = default;

  // Called once when the reporter is installed.
  virtual void start();
  // Takes one event; copies what it keeps before it returns and moves the
  // work off the caller's thread, so that a reporting thread never waits for
  // storage or the network.
  virtual void report(const MetricsEvent& event) = 0;
  // Called once when the front shuts down.
  virtual void shutdown();
};

}  // namespace Metrics
}  // namespace plenkor
