// Renews entitlement licences before they expire. Once per update interval,
// and at every network event that finds the network connected, it looks at
// copies of every entitlement session the session factory holds and, for
// each one that is due, builds a replacement session for the same header,
// which requests a fresh licence. A replacement whose keys arrive is handed
// back through `updated`; one that fails through `failed`, and the old
// session stays in use. The updater never changes the factory's records.
//
// All of its work runs on the DRM pool; the signals are emitted there. Make
// it with std::make_shared; its tasks, subscriptions and session callbacks
// hold it weakly.
#pragma once

#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "formats/PSSH.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace plenkor {

class Connection;
class WidevineEntitlementSessionBuilder;

class WidevineEntitlementSessionUpdater
    : public std::enable_shared_from_this<WidevineEntitlementSessionUpdater> {
 public:
  // Group kind -> record.
  using SessionMap = std::map<std::string, WidevineEntitlementSessionInfo>;

  // The session factory's records, as copies taken under its lock.
  class WidevineEntitlementSessionProvider {
   public:
    virtual ~WidevineEntitlementSessionProvider() = default;
    virtual SessionMap getPersistentSessions() = 0;
    virtual SessionMap getTemporarySessions() = 0;
  };

  // Runs the task on the DRM pool once the delay has passed.
  using Scheduler = std::function<void(const boost::posix_time::time_duration&, Task)>;

  static const char kUpdateTrackUri[];

  // Nothing starts before start. The clock's UTC time is read, and the clock
  // must outlive this; without a scheduler the scans go to
  // Dispatcher::postDelayed.
  WidevineEntitlementSessionUpdater(std::shared_ptr<WidevineEntitlementSessionBuilder> builder,
                                    std::weak_ptr<WidevineEntitlementSessionProvider> provider,
                                    const Clock& clock = systemClock(), Scheduler scheduler = {});
  virtual ~WidevineEntitlementSessionUpdater();

  boost::signals2::signal<void(const WidevineEntitlementSessionInfo&)> updated;
  boost::signals2::signal<void(const PSSH&, WidevineDRMSession::Type, const Error&)> failed;

  // Subscribes to the network events and posts the first scan.
  void start();
  // Arms the next scan after the update interval, then scans now.
  void scheduleNextUpdate();
  // One scan over every session of the factory.
  void runUpdate();
  bool needsUpdate(const WidevineEntitlementSessionInfo& info, WidevineDRMSession::Type type);
  // Whether a licence with this expiry has been held for an update interval.
  bool isUpdateDue(const boost::posix_time::ptime& expiration);
  // Builds the replacement session and records it as pending.
  void startUpdate(const WidevineEntitlementSessionInfo& info, WidevineDRMSession::Type type);
  void onNetworkStatusChanged(const AnyArgs& args);
  void onUpdatedSessionKeys(const PSSH& pssh, WidevineDRMSession::Type type);
  void onUpdatedSessionKeyError(const PSSH& pssh, WidevineDRMSession::Type type,
                                const Error& error);
  void onUpdateFailed(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);
  void finishFailedUpdate(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);

 private:
  std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
  std::weak_ptr<WidevineEntitlementSessionProvider> mSessionProvider;
  std::shared_ptr<Connection> mNetworkRestoredConnection;
  std::shared_ptr<Connection> mNetworkSourceConnection;
  // Replacements waiting for their keys: one at most per type and group kind.
  std::map<WidevineDRMSession::Type, SessionMap> mPendingUpdates;
  const Clock& mClock;
  Scheduler mScheduler;
};

}  // namespace plenkor
