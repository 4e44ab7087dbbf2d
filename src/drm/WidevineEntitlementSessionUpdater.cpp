/*
 * Renews entitlement licences before they run out. A self-rearming timer and network events each
 * lead to a scan on the DRM thread, which takes copies of the provider's sessions, picks those
 * expired, due or without a valid expiration, and builds a replacement for each. Replacements wait
 * in a pending map by type and group until their keys arrive or they fail; the result then leaves
 * through the updated or failed signal. The updater never changes the provider's records itself.
 * It must be owned by a shared_ptr before start is called, since its callbacks hold it weakly.
 */
#include "drm/WidevineEntitlementSessionUpdater.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/URI.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "network/NetworkSourceChangedEvent.h"
#include "network/NetworkStallEvents.h"
#include "network/NetworkStatus.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace plenkor {

namespace {

constexpr char kUpdaterThreadMessage[] = "Entitlement session updates must occur on the DRM Thread";
constexpr int64_t kMicrosecondsPerMinute = 60000000;
// The setting arrives from remote configuration; a zero interval would
// re-arm the schedule without delay and renew every licence at every scan.
constexpr uint32_t kMinimumUpdateIntervalMins = 1;

// A setting of 0 gives 1, and a setting of 30 stays 30. Both the timer and the due test use this
// value, so they agree on the interval.
uint32_t updateIntervalMinutes() {
  return std::max(settings::kDrmLicenseUpdateIntervalMins.get(), kMinimumUpdateIntervalMins);
}

}  // namespace

// Passed to the builder in place of a track's URI, because a renewal is not started by any track.
const char WidevineEntitlementSessionUpdater::kUpdateTrackUri[] = "zeln://ENTITLEMENT_UPDATE";

// An empty scheduler selects the dispatcher's DRM thread. One passed in must also run its tasks on
// that thread, since scheduleNextUpdate asserts it.
WidevineEntitlementSessionUpdater::WidevineEntitlementSessionUpdater(
    std::shared_ptr<WidevineEntitlementSessionBuilder> builder,
    std::weak_ptr<WidevineEntitlementSessionProvider> provider, const Clock& clock,
    Scheduler scheduler)
    : mSessionBuilder(std::move(builder)),
      mSessionProvider(std::move(provider)),
      mClock(clock),
      mScheduler(scheduler
                     ? std::move(scheduler)
                     : Scheduler([](const boost::posix_time::time_duration& delay, Task task) {
                         Dispatcher::postDelayed(Dispatcher::kDRMThread, std::move(task), delay);
                       })) {}

WidevineEntitlementSessionUpdater::~WidevineEntitlementSessionUpdater() {
  // Listeners are cut off first, so nothing released by the steps below can reach them through
  // these signals.
  updated.disconnect_all_slots();
  failed.disconnect_all_slots();
  mPendingUpdates.clear();
  mNetworkRestoredConnection.reset();
  mNetworkSourceConnection.reset();
}

void WidevineEntitlementSessionUpdater::start() {
  // This is why the setup is not done in the constructor: weak_from_this gives an empty pointer
  // until a shared_ptr owns the object.
  const std::weak_ptr<WidevineEntitlementSessionUpdater> self = weak_from_this();
  const Broker::Handler onNetwork =
      makeWeakPtrThunk(self, &WidevineEntitlementSessionUpdater::onNetworkStatusChanged);
  mNetworkRestoredConnection =
      Broker::subscribe(NetworkStallRestoredEvent::kName, onNetwork, Dispatcher::kDRMThread);
  mNetworkSourceConnection =
      Broker::subscribe(NetworkSourceChangedEvent::kName, onNetwork, Dispatcher::kDRMThread);
  auto schedule = makeWeakPtrThunk(self, &WidevineEntitlementSessionUpdater::scheduleNextUpdate);
  // Posted and not called directly, so start can be used from another thread while the first scan
  // still runs on the DRM thread.
  Dispatcher::post(Dispatcher::kDRMThread, [schedule] { schedule(); });
}

// Each run arms the next one, so a single call keeps the scans going. A second call from elsewhere
// would start a second chain beside the first.
void WidevineEntitlementSessionUpdater::scheduleNextUpdate() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kUpdaterThreadMessage);
  if (settings::kDrmLicenseUpdateIntervalMins.get() < kMinimumUpdateIntervalMins) {
    ENGINE_LOG(warning) << "Licence update interval "
                        << settings::kDrmLicenseUpdateIntervalMins.get() << " is below "
                        << kMinimumUpdateIntervalMins << " minute; using "
                        << kMinimumUpdateIntervalMins;
  }
  const uint32_t intervalMinutes = updateIntervalMinutes();
  auto schedule =
      makeWeakPtrThunk(weak_from_this(), &WidevineEntitlementSessionUpdater::scheduleNextUpdate);
  // Armed first: a scan that throws does not end the schedule.
  mScheduler(boost::posix_time::minutes(intervalMinutes), [schedule] { schedule(); });
  runUpdate();
}

void WidevineEntitlementSessionUpdater::onNetworkStatusChanged(const AnyArgs& /*args*/) {
  if (!NetworkStatus::isConnected()) return;
  ENGINE_LOG(info) << "Network status changed, checking if an update is needed";
  auto scan = makeWeakPtrThunk(weak_from_this(), &WidevineEntitlementSessionUpdater::runUpdate);
  // Runs a scan alone and not scheduleNextUpdate, so network events add scans without adding
  // timers.
  Dispatcher::post(Dispatcher::kDRMThread, [scan] { scan(); });
}

void WidevineEntitlementSessionUpdater::runUpdate() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kUpdaterThreadMessage);
  if (!NetworkStatus::isConnected()) {
    ENGINE_LOG(info) << "Skipping entitlement session update due to no network reachability";
    return;
  }
  // The strong reference keeps the provider alive for the whole scan.
  std::shared_ptr<WidevineEntitlementSessionProvider> provider = mSessionProvider.lock();
  if (!provider) return;
  ENGINE_LOG(info) << "Running new entitlement session update";
  // The loop walks a copy of the map, so changes made to the provider's records during the scan do
  // not disturb it.
  for (const auto& [groupKind, info] : provider->getPersistentSessions()) {
    if (needsUpdate(info, WidevineDRMSession::kOffline))
      startUpdate(info, WidevineDRMSession::kOffline);
  }
  for (const auto& [groupKind, info] : provider->getTemporarySessions()) {
    if (needsUpdate(info, WidevineDRMSession::kTemporary))
      startUpdate(info, WidevineDRMSession::kTemporary);
  }
}

// The order of the tests matters: a missing expiration is settled first, then a pending renewal
// blocks a second one, and only then is the time left examined.
bool WidevineEntitlementSessionUpdater::needsUpdate(const WidevineEntitlementSessionInfo& info,
                                                    WidevineDRMSession::Type type) {
  const std::string& groupKind = info.getPssh().getGroupKind();
  if (info.getExpiration().is_not_a_date_time()) {
    // A session still waiting for its first licence has no expiration yet,
    // and its licence brings one. A renewal would replace it in the factory
    // before it answers, and whoever waits on it would never hear back.
    const std::shared_ptr<WidevineEntitlementSession> live = info.getSession();
    // A record without any live session does not stop here: nobody is waiting on it, so it goes on
    // to be renewed.
    if (live && !live->hasKeys()) {
      ENGINE_LOG(info) << "Entitlement session for " << groupKind
                       << " is still waiting for its first licence, skipping this update";
      return false;
    }
    // Before the pending test: such a session is renewed at every scan.
    ENGINE_LOG(warning) << "Found entitlement session with invalid expiration, updating: "
                        << groupKind;
    return true;
  }
  auto pendingOfType = mPendingUpdates.find(type);
  // Without this test, each scan during a slow renewal would build another session for the group
  // and drop the one already under way.
  if (pendingOfType != mPendingUpdates.end() && pendingOfType->second.count(groupKind) != 0) {
    ENGINE_LOG(info) << "Found an already pending entilement session update for: " << groupKind
                     << ", skipping this update";
    return false;
  }
  return info.isExpired(mClock) || isUpdateDue(info.getExpiration());
}

bool WidevineEntitlementSessionUpdater::isUpdateDue(const boost::posix_time::ptime& expiration) {
  const boost::posix_time::ptime now = WidevineEntitlementSessionInfo::currentUtcTime(mClock);
  // The special values have no minutes to count: an endless licence is never
  // due, any other is.
  bool due = !expiration.is_pos_infinity();
  if (!expiration.is_special()) {
    // Whole minutes left, truncated toward zero.
    const int64_t minutesLeft = (expiration - now).total_microseconds() / kMicrosecondsPerMinute;
    // Wraps when the interval is the longer: every licence is then due.
    const uint32_t renewAfter =
        settings::kDrmLicenseExpirationLengthMins.get() - updateIntervalMinutes();
    // With a licence length of 100 minutes and an interval of 10, renewAfter is 90: 95 minutes
    // left is not due, while 90 minutes and 59 seconds truncates to 90 and is. With a length of 10
    // and an interval of 60, the subtraction wraps to 4294967246, which no real licence exceeds.
    due = minutesLeft <= int64_t(renewAfter);
  }
  if (!due) return false;
  ENGINE_LOG(info) << "Entilement license update interval has passed, triggering update";
  return true;
}

void WidevineEntitlementSessionUpdater::startUpdate(const WidevineEntitlementSessionInfo& info,
                                                    WidevineDRMSession::Type type) {
  // The exception leaves runUpdate as well, so groups the scan has not reached yet are not
  // examined in this round.
  if (!mSessionBuilder) throw std::runtime_error("Could not create an entitlement drm session");
  // Copied because the callbacks below need it long after the scan's copy of the records is gone.
  const PSSH pssh = info.getPssh();
  const std::weak_ptr<WidevineEntitlementSessionUpdater> self = weak_from_this();
  auto keys = makeWeakPtrThunk(self, &WidevineEntitlementSessionUpdater::onUpdatedSessionKeys);
  auto keyError =
      makeWeakPtrThunk(self, &WidevineEntitlementSessionUpdater::onUpdatedSessionKeyError);
  auto failure = makeWeakPtrThunk(self, &WidevineEntitlementSessionUpdater::onUpdateFailed);
  // The pending map owns the session while the session's callbacks refer back to the updater; the
  // weak thunks keep that from becoming a cycle. The callbacks carry group and type because one
  // updater serves all renewals.
  std::shared_ptr<WidevineEntitlementSession> session = mSessionBuilder->build(
      URI(kUpdateTrackUri), pssh,
      [failure, pssh, type](const Error& error) { failure(pssh, type, error); },
      [keys, pssh, type] { keys(pssh, type); },
      [keyError, pssh, type](const Error& error) { keyError(pssh, type, error); }, type);
  // A pending replacement of the same group is dropped with its late events.
  mPendingUpdates[type][pssh.getGroupKind()] = WidevineEntitlementSessionInfo(pssh, session);
}

void WidevineEntitlementSessionUpdater::onUpdatedSessionKeys(const PSSH& pssh,
                                                             WidevineDRMSession::Type type) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kUpdaterThreadMessage);
  const std::string& groupKind = pssh.getGroupKind();
  SessionMap& pendingOfType = mPendingUpdates[type];
  auto pending = pendingOfType.find(groupKind);
  // The entry can be gone when a failure of the same group was handled first. The new keys are
  // then not used, and a fresh scan decides whether the group still needs a renewal.
  if (pending == pendingOfType.end()) {
    ENGINE_LOG(warning) << "Unable to update session for " << groupKind
                        << " becasue it no longer exists, restarting";
    runUpdate();
    return;
  }
  // Copied before the erase, which destroys the map's element; the copy also keeps the session
  // alive until the signal has been emitted.
  WidevineEntitlementSessionInfo info = pending->second;
  pendingOfType.erase(pending);
  const std::shared_ptr<WidevineEntitlementSession> session = info.getSession();
  if (!session) return;
  // startUpdate stored the record before any licence existed, so id and expiration are filled in
  // only now. Listeners receive a complete record.
  info.setCdmSessionId(session->getCdmSessionId());
  info.setExpiration(session->getExpiration());
  ENGINE_LOG(info) << "Updated entitlement session successfully created for: " << groupKind
                   << " with session id: " << session->getDrmSessionId() << " and expiration: "
                   << boost::posix_time::to_simple_string(info.getExpiration());
  updated(info);
}

void WidevineEntitlementSessionUpdater::onUpdatedSessionKeyError(const PSSH& pssh,
                                                                 WidevineDRMSession::Type type,
                                                                 const Error& error) {
  ENGINE_LOG(warning) << "Decryption key error: " << error
                      << " reported for updated entitlement session for: " << pssh.getGroupKind();
  onUpdateFailed(pssh, type, error);
}

void WidevineEntitlementSessionUpdater::onUpdateFailed(const PSSH& pssh,
                                                       WidevineDRMSession::Type type,
                                                       const Error& error) {
  ENGINE_LOG(warning) << "Error reported for updated entitlement session for: "
                      << pssh.getGroupKind() << " error: " << error;
  // Posted instead of finished here: this can run inside the session's own callback, and erasing
  // the pending entry could release the last reference to that session. It also brings the work to
  // the DRM thread, which this method does not assert.
  auto finish =
      makeWeakPtrThunk(weak_from_this(), &WidevineEntitlementSessionUpdater::finishFailedUpdate);
  Dispatcher::post(Dispatcher::kDRMThread,
                   [finish, pssh, type, error] { finish(pssh, type, error); });
}

void WidevineEntitlementSessionUpdater::finishFailedUpdate(const PSSH& pssh,
                                                           WidevineDRMSession::Type type,
                                                           const Error& error) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, kUpdaterThreadMessage);
  auto pendingOfType = mPendingUpdates.find(type);
  // Removed before the signal, so the group no longer counts as pending and a later scan can try
  // again. find is used so that a type without renewals gets no empty map.
  if (pendingOfType != mPendingUpdates.end()) pendingOfType->second.erase(pssh.getGroupKind());
  failed(pssh, type, error);
}

}  // namespace plenkor
