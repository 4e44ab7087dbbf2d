/*
 * Keeps a chain of delayed tasks going: each one publishes the refresh event, then schedules its
 * successor. The refresher holds the Timer that owns the scheduler, while the tasks hold only weak
 * references to it, so dropping the refresher ends the chain without cancelling anything.
 */
#include "formats/PeriodicManifestRefresher.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "formats/TrackManifestRefreshEvent.h"

#include <boost/date_time/posix_time/time_parsers.hpp>

#include <exception>
#include <utility>

namespace plenkor {

namespace {

boost::posix_time::time_duration defaultDelay() {
  return boost::posix_time::duration_from_string(PeriodicManifestRefresher::kDefaultDelay);
}

}  // namespace

class PeriodicManifestRefresher::Timer : public std::enable_shared_from_this<Timer> {
 public:
  explicit Timer(Scheduler scheduler) : mScheduler(std::move(scheduler)) {}

  void schedule(const boost::posix_time::time_duration& delay) {
    mScheduler(
        [weakSelf = weak_from_this()] {
          // The lock keeps the Timer alive through onTimer(), even if the refresher is destroyed
          // meanwhile; the task scheduled then finds nothing to lock.
          if (const std::shared_ptr<Timer> self = weakSelf.lock()) self->onTimer();
        },
        delay);
  }

 private:
  void onTimer() {
    ENGINE_LOG(info) << "Refreshing manifests";
    TrackManifestRefreshEvent::publish();
    schedule(getRefreshDelay());
  }

  Scheduler mScheduler;
};

PeriodicManifestRefresher::PeriodicManifestRefresher(Scheduler scheduler) {
  if (!scheduler) {
    scheduler = [](Task task, const boost::posix_time::time_duration& delay) {
      Dispatcher::postDelayed(Dispatcher::kIOThread, std::move(task), delay);
    };
  }
  mTimer = std::make_shared<Timer>(std::move(scheduler));
  // This cannot move into Timer's constructor: weak_from_this() is empty until make_shared has
  // finished, and the first task would do nothing.
  mTimer->schedule(getRefreshDelay());
}

PeriodicManifestRefresher::~PeriodicManifestRefresher() = default;

boost::posix_time::time_duration PeriodicManifestRefresher::getRefreshDelay() {
  const std::string text = settings::kDeviceManifestRefreshDelay.get();
  try {
    const boost::posix_time::time_duration delay = boost::posix_time::duration_from_string(text);
    // "00:00:00" parses but would make the chain run without pause, so it takes the default, as
    // unparsable text does through the catch below.
    if (!delay.is_special() && delay > boost::posix_time::time_duration(0, 0, 0)) return delay;
  } catch (const std::exception&) {
  }
  ENGINE_LOG(warning) << "Unusable manifest refresh delay \"" << text << "\"; using "
                      << kDefaultDelay;
  return defaultDelay();
}

}  // namespace plenkor
