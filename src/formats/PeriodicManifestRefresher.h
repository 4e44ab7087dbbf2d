// Announces on the Broker, every "zarnel.device.manifestRefreshDelay", that
// the manifests of the tracks in use should be fetched again
// ("TrackManifest.Refresh", no values). Tracks that take part subscribe to it.
//
// Construction schedules the first announcement; each announcement schedules
// the next with the delay read again, so a changed setting applies from the
// next scheduling on. The pending task holds the refresher only weakly: one
// destroyed (a second init replaces it) leaves a task that does nothing.
// All work after construction runs on the IO thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class PeriodicManifestRefresher {
 public:
  using Task = std::function<void()>;
  // How a task is run after a delay; Dispatcher::postDelayed on the IO pool
  // unless a test runs the tasks itself.
  using Scheduler = std::function<void(Task, const boost::posix_time::time_duration&)>;

  static constexpr const char* kDefaultDelay = "00:15:00.0";

  explicit PeriodicManifestRefresher(Scheduler scheduler = Scheduler());
  ~PeriodicManifestRefresher();
  PeriodicManifestRefresher(const PeriodicManifestRefresher&) = delete;
  PeriodicManifestRefresher& operator=(const PeriodicManifestRefresher&) = delete;

  // The setting as a duration. A text that is not a duration, or one of zero
  // or less (which would announce without pause), gives the default with a
  // warning.
  static boost::posix_time::time_duration getRefreshDelay();

 private:
  class Timer;
  std::shared_ptr<Timer> mTimer;
};

}  // namespace plenkor
