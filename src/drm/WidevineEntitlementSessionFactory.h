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
// session maps are guarded by one mutex; each lookup takes it by itself, so a
// sequence of lookups is not one atomic step. A step that needs it held is a
// ...Locked one; no callback is called while it is held.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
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

  // Opens the store; loads nothing until start. New sessions and renewals
  // come from the builder; without one, from one that starts them on cdm.
  WidevineEntitlementSessionFactory(
      const std::filesystem::path& drmFolder, std::shared_ptr<WidevineCDM> cdm,
      std::shared_ptr<WidevineEntitlementSessionBuilder> builder = nullptr);
  ~WidevineEntitlementSessionFactory() override;

  // The stored form: the Offline sessions that hold a module session id.
  void deserialize(const StorageItem& item) override PLENKOR_EXCLUDES(mMutex);
  // Called by save, which this factory makes only with mMutex held.
  void serialize(StorageItem& item) override PLENKOR_REQUIRES(mMutex);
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

  std::shared_ptr<WidevineEntitlementSession> useTemporarySession(const TrackURI& track,
                                                                  const PSSH& pssh)
      PLENKOR_EXCLUDES(mMutex);
  std::shared_ptr<WidevineEntitlementSession> usePersistentSession(const TrackURI& track,
                                                                   const PSSH& pssh,
                                                                   const Callback& onFailure)
      PLENKOR_EXCLUDES(mMutex);
  std::shared_ptr<WidevineEntitlementSession> createSession(const TrackURI& track, const PSSH& pssh,
                                                            const Callback& onFailure,
                                                            WidevineDRMSession::Type type,
                                                            const Callback& onInitialized)
      PLENKOR_EXCLUDES(mMutex);
  void recordSession(const PSSH& pssh, const std::shared_ptr<WidevineEntitlementSession>& session)
      PLENKOR_EXCLUDES(mMutex);

  // Results of a new entitlement session.
  void onSessionInitialized(const PSSH& pssh, WidevineDRMSession::Type type,
                            const Callback& callback) PLENKOR_EXCLUDES(mMutex);
  void onSessionInitFailed(const PSSH& pssh, WidevineDRMSession::Type type,
                           const Callback& callback, const Error& error) PLENKOR_EXCLUDES(mMutex);
  void onSessionKeyError(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                         const Error& error);
  void handleSessionSetupError(const PSSH& pssh, WidevineDRMSession::Type type, const Callback& callback,
                               const Error& error);

  // An entry of another territory than the customer's current one counts as
  // absent in each of these.
  bool hasPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasPersistentSessionFor(const PSSH& pssh) PLENKOR_EXCLUDES(mMutex);
  bool isPersistentSessionExpired(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasOpenPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasStoredPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  static bool isDownloadedTrack(const TrackURI& track);

  void clearSessionInfo(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error)
      PLENKOR_EXCLUDES(mMutex);
  static void revokeSubscriptionFor(const PSSH& pssh);
  // Destroys the store's database and empties both maps: for a purging
  // shutdown only.
  void clearSessionData() PLENKOR_EXCLUDES(mMutex);
  // Deletes the module's stored licences that no Offline session refers to.
  void pruneStoredLicences() PLENKOR_EXCLUDES(mMutex);

  // Offline licences for a track being downloaded: the callback may be
  // called more than once, possibly later, on the DRM pool.
  void downloadEntitlementLicenses(const TrackURI& track, const std::vector<PSSH>& psshList,
                                   const Callback& callback);
  void scheduleLicenseRefresh(const TrackURI& track, const std::vector<PSSH>& psshList);
  void refreshPersistentLicense(const TrackURI& track, const std::vector<PSSH>& psshList,
                                const Callback& callback);

  // Life cycle and renewal results (the DRM pool, apart from the query).
  void onStoredSessionsLoaded() PLENKOR_EXCLUDES(mMutex);
  void startUpdater();
  void onSessionUpdated(const WidevineEntitlementSessionInfo& info) PLENKOR_EXCLUDES(mMutex);
  void onSessionUpdateFailed(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error);
  void migrateSubSessions(const WidevineEntitlementSessionInfo& updated,
                          const WidevineEntitlementSessionInfo& old);
  // Any thread; answers from memory.
  bool queryOfflineLicenses();

  // The updater's view: copies taken under the lock.
  SessionMap getPersistentSessions() override PLENKOR_EXCLUDES(mMutex);
  SessionMap getTemporarySessions() override PLENKOR_EXCLUDES(mMutex);

  bool storedSessionsLoaded() const { return mStoredSessionsLoaded.load(); }

 private:
  friend class boost::serialization::access;

  // Writes the Offline sessions that hold a module session id; reads a
  // stored map into the live one (see deserialize).
  template <typename Archive>
  void serialize(Archive& archive, unsigned int version) PLENKOR_REQUIRES(mMutex);

  // What a licence for an Offline session came back to.
  enum class LicenceUptake {
    kWaitsForRecord,  // taken up again once the session is recorded
    kSaved,
    kNoEntry,
  };
  // The licence's id and expiration into the group's entry, saved.
  LicenceUptake takeUpLicenceLocked(const PSSH& pssh, WidevineDRMSession::Type type,
                                    const Callback& callback) PLENKOR_REQUIRES(mMutex);
  // Logs the uptake and tells the callback, with mMutex released.
  static void reportLicenceUptake(LicenceUptake uptake, const std::string& groupKind,
                                  WidevineDRMSession::Type type, const Callback& callback);
  void recordSessionLocked(const PSSH& pssh,
                           const std::shared_ptr<WidevineEntitlementSession>& session)
      PLENKOR_REQUIRES(mMutex);
  bool hasPersistentSessionLocked(const std::string& groupKind) PLENKOR_REQUIRES(mMutex);
  // Stored entries replace the live map; a live session opened meanwhile is
  // kept, under the stored licence of its group while it has none of its
  // own.
  void takeStoredSessionsLocked(SessionMap stored) PLENKOR_REQUIRES(mMutex);
  // Saves the store, or, before the stored sessions are loaded, once they are.
  void saveSessionsLocked() PLENKOR_REQUIRES(mMutex);
  std::weak_ptr<WidevineEntitlementSessionFactory> weakSelf();
  // An entry of the current territory that can still give a session: a live
  // one, or a stored licence to reload.
  bool hasUsablePersistentSessionFor(const PSSH& pssh) PLENKOR_EXCLUDES(mMutex);

  std::shared_ptr<WidevineCDM> mCdm;
  std::filesystem::path mDrmFolder;
  // Written on the DRM pool; read also by tests and the query.
  std::atomic<bool> mStoredSessionsLoaded{false};
  std::shared_ptr<WidevineEntitlementSessionBuilder> mSessionBuilder;
  Mutex mMutex;
  // A change to save once the stored sessions are loaded.
  bool mSaveWhenLoaded PLENKOR_GUARDED_BY(mMutex) = false;
  SessionMap mPersistentSessions PLENKOR_GUARDED_BY(mMutex);
  SessionMap mTemporarySessions PLENKOR_GUARDED_BY(mMutex);
  // Groups whose stored licence the load found under a session opened before
  // it, which has no licence yet.
  std::set<std::string> mStoredLicencesUnderEarlySessions PLENKOR_GUARDED_BY(mMutex);
  // Groups whose new session is being built and not yet recorded, by count,
  // and the licences that arrived for them meanwhile: a licence can come back
  // before the building thread records its session.
  std::map<std::string, int> mSessionsBeingRecorded PLENKOR_GUARDED_BY(mMutex);
  std::map<std::string, std::vector<std::function<void()>>> mInitializedBeforeRecorded
      PLENKOR_GUARDED_BY(mMutex);
  std::shared_ptr<WidevineEntitlementSessionUpdater> mUpdater;
};

// The completion of refreshes that nobody waits for: logs the result.
void onRefreshCompleted(const Error& error);

}  // namespace plenkor
