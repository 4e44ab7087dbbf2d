// Refreshes the manifests of live streams at a fixed delay.
//
// Still to come with the live-streaming work: scheduling the refreshes and
// refreshing the live manifests. For now start only reads the delay, so the
// engine can own and start a refresher.
#pragma once

#include <string>

namespace plenkor {

class PeriodicManifestRefresher {
 public:
  PeriodicManifestRefresher() = default;
  PeriodicManifestRefresher(const PeriodicManifestRefresher&) = delete;
  PeriodicManifestRefresher& operator=(const PeriodicManifestRefresher&) = delete;

  // Reads "zarnel.device.manifestRefreshDelay".
  void start();
  bool isStarted() const { return mStarted; }
  const std::string& getRefreshDelay() const { return mRefreshDelay; }

 private:
  bool mStarted = false;
  std::string mRefreshDelay;
};

}  // namespace plenkor
