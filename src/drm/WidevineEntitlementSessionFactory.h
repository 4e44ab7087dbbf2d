// The one process-wide owner of entitlement licences.
//
// Tracks whose protection headers carry a group are licensed per group, not
// per track: the factory keeps one entitlement session per group kind and
// session kind (an Offline one with a persistent licence for downloaded
// tracks, a Temporary one for streaming) and hands every protected track a
// sub-session that loads the track's own keys under the session of the group
// chosen for it. The Offline sessions are kept across restarts in the
// factory's own store, "<DRM folder>/ZARNEL_SESSIONS", and renewed in the
// background by the session updater once they are loaded and the customer's
// home is known.
//
// Owned by a shared pointer (DRMSessionFactory makes it); every callback the
// factory gives away holds it weakly and is dropped once it is gone. Both
// session maps are guarded by one recursive mutex; each lookup takes it by
// itself, so a sequence of lookups is not one atomic step.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "drm/WidevineEntitlementSessionUpdater.h"
#include "formats/DRMSession.h"
#include "formats/PSSH.h"
#include "storage/StorageObject.h"

#include <boost/serialization/access.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace plenkor {

class WidevineCDM;
class WidevineEntitlementSession;
class WidevineEntitlementSessionBuilder;

class WidevineEntitlementSessionFactory
    : public StorageObject,
      public WidevineEntitlementSessionUpdater::WidevineEntitlementSessionProvider {
 public:
  using Callback = std::function<void(const Error&)>;
  using SessionMap = std::map<std::string, WidevineEntitlementSessionInfo>;

  // Opens the store; loads nothing until start.
  WidevineEntitlementSessionFactory(const std::filesystem::path& drmFolder,
                                    std::shared_ptr<WidevineCDM> cdm);
  ~WidevineEntitlementSessionFactory() override;

  // The stored form: the Offline sessions that hold a module session id.
  void deserialize(const StorageItem& item) override;
  void serialize(StorageItem& item) override;
  void onLoaded() override;
  void onLoadFailed() override;

  // Loads the stored sessions and waits for the customer's home; the updater
  // starts once both are there.
  void start();
  // Closes the store.
  void shutdown();

  // The caller's thread (the track builder's). Null when the track can have
  // no session; throws what the session builder throws.
  std::shared_ptr<DRMSession> getSessionForTrack(const TrackURI& track, const std::vector<PSSH>& psshList,
                                                 const std::string& keyId, const DRMSession::FailureCallback& onFailure);
  // An empty PSSH when none of the list can be served.
  PSSH selectPssh(const std::vector<PSSH>& psshList, const TrackURI& track);
  static bool hasSubscriptionFor(const PSSH& pssh);

  std::shared_ptr<WidevineEntitlementSession> useTemporarySession(const TrackURI& track, const PSSH& pssh);
  std::shared_ptr<WidevineEntitlementSession> usePersistentSession(const TrackURI& track, const PSSH& pssh,
                                                                   const Callback& onFailure);
  std::shared_ptr<WidevineEntitlementSession> createSession(const TrackURI& track, const PSSH& pssh,
                                                            const Callback& onFailure, WidevineDRMSession::Type type,
                                                            const Callback& onInitialized);
  void recordSession(const PSSH& pssh, const std::shared_ptr<WidevineEntitlementSession>& session);

  // Results of a new entitlement session.
  void onSessionInitialized(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback);
  void onSessionInitFailed(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                           const Error& error);
  void onSessionKeyError(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                         const Error& error);
  void handleSessionSetupError(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                               const Error& error);

  // An entry of another territory than the customer's current one counts as
  // absent in each of these.
  bool hasPersistentSession(const std::string& groupKind);
  bool hasPersistentSessionFor(const PSSH& pssh);
  bool isPersistentSessionExpired(const std::string& groupKind);
  bool hasOpenPersistentSession(const std::string& groupKind);
  bool hasStoredPersistentSession(const std::string& groupKind);
  static bool isDownloadedTrack(const TrackURI& track);

  void clearSessionInfo(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);
  static void revokeSubscriptionFor(const PSSH& pssh);
  // Destroys the store's database and empties both maps: for a purging
  // shutdown only.
  void clearSessionData();
  // Deletes the module's stored licences that no Offline session refers to.
  void pruneStoredLicences();

  // Offline licences for a track being downloaded: the callback may be
  // called more than once, possibly later, on the DRM pool.
  void downloadEntitlementLicenses(const TrackURI& track, const std::vector<PSSH>& psshList,
                                   const Callback& callback);
  void scheduleLicenseRefresh(const TrackURI& track, const std::vector<PSSH>& psshList);
  void refreshPersistentLicense(const TrackURI& track, const std::vector<PSSH>& psshList,
                                const Callback& callback);

  // Life cycle and renewal results (the DRM pool, apart from the query).
  void onStoredSessionsLoaded();
  void startUpdater();
  void onSessionUpdated(const WidevineEntitlementSessionInfo& info);
  void onSessionUpdateFailed(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);
  void migrateSubSessions(const WidevineEntitlementSessionInfo& updated,
                          const WidevineEntitlementSessionInfo& old);
  // Any thread; answers from memory.
  bool queryOfflineLicenses();

  // The updater's view: copies taken under the lock.
  SessionMap getPersistentSessions() override;
  SessionMap getTemporarySessions() override;

  bool storedSessionsLoaded() const { return mStoredSessionsLoaded.load(); }

 private:
  friend class boost::serialization::access;

  // Writes the Offline sessions that hold a module session id; reads a
  // stored map into the live one (see deserialize).
  template <typename Archive>
  void serialize(Archive& archive, unsigned int version);

  // Stored entries replace the live map; a live session opened meanwhile is
  // kept, under the stored licence of its group while it has none of its
  // own. Called with mMutex held.
  void takeStoredSessions(SessionMap stored);
  // Saves the store, or, before the stored sessions are loaded, once they are.
  // Called with mMutex held.
  void saveSessions();
  std::weak_ptr<WidevineEntitlementSessionFactory> weakSelf();
  // An entry of the current territory that can still give a session: a live
  // one, or a stored licence to reload.
  bool hasUsablePersistentSessionFor(const PSSH& pssh);

  std::shared_ptr<WidevineCDM> mCdm;
  std::filesystem::path mDrmFolder;
  // Written on the DRM pool; read also by tests and the query.
  std::atomic<bool> mStoredSessionsLoaded{false};
  std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
  std::recursive_mutex mMutex;
  // A change to save once the stored sessions are loaded (under mMutex).
  bool mSaveWhenLoaded = false;
  SessionMap mPersistentSessions;
  SessionMap mTemporarySessions;
  // Groups whose stored licence the load found under a session opened before
  // it, which has no licence yet (under mMutex).
  std::set<std::string> mStoredLicencesUnderEarlySessions;
  // Groups whose new session is being built and not yet recorded, by count,
  // and the licences that arrived for them meanwhile (under mMutex): a
  // licence can come back before the building thread records its session.
  std::map<std::string, int> mSessionsBeingRecorded;
  std::map<std::string, std::vector<std::function<void()>>> mInitializedBeforeRecorded;
  std::shared_ptr<WidevineEntitlementSessionUpdater> mUpdater;
};

// The completion of refreshes that nobody waits for: logs the result.
void onRefreshCompleted(const Error& error);

}  // namespace plenkor
