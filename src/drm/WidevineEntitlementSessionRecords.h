// The entitlement session factory's records: one per group kind and session
// type (an Offline one with a persistent licence, a Temporary one), the
// groups whose new session is still being built, and the stored form of the
// Offline records.
//
// One mutex guards them all. Every operation takes it by itself and does its
// whole step under it, so a sequence of operations is not one atomic step;
// nothing given from outside runs under it but the save hook (which
// serialises on the caller's thread) and the reopening step of
// usePersistentSession. Saves go through the hook the owner gives, and wait
// until the stored records are loaded.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/TrackURI.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionInfo.h"
#include "drm/WidevineEntitlementSessionUpdater.h"
#include "formats/PSSH.h"
#include "storage/StorageItem.h"

#include <boost/serialization/access.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plenkor {

class WidevineEntitlementSession;

// The log's name of a session type.
const char* entitlementTypeText(WidevineDRMSession::Type type);

class WidevineEntitlementSessionRecords
    : public WidevineEntitlementSessionUpdater::WidevineEntitlementSessionProvider {
 public:
  using SessionMap = std::map<std::string, WidevineEntitlementSessionInfo>;
  // Writes the stored form (through writeStoredLocked), with the lock held.
  using Save = std::function<void()>;
  // Opens the group's stored licence under a new session.
  using Reopen =
      std::function<std::shared_ptr<WidevineEntitlementSession>(const std::string& cdmSessionId)>;

  // What a licence for an Offline session came back to.
  enum class LicenceUptake {
    kWaitsForRecord,  // taken up again once the session is recorded
    kSaved,
    kNoEntry,
  };

  // The module's stored licences are in drmFolder.
  WidevineEntitlementSessionRecords(std::filesystem::path drmFolder, Save save);
  ~WidevineEntitlementSessionRecords() override;

  // The lock, for the stored form's writer only.
  Mutex& mutex() PLENKOR_THREAD_ANNOTATION(lock_returned(mMutex)) { return mMutex; }

  // The stored form: the Offline records that hold a module session id. A
  // read replaces the live map, keeping a live session opened meanwhile.
  void readStored(const StorageItem& item) PLENKOR_EXCLUDES(mMutex);
  void writeStoredLocked(StorageItem& item) PLENKOR_REQUIRES(mMutex);
  // The stored records are read (or could not be): a change made before is
  // saved now.
  void markStoredSessionsLoaded() PLENKOR_EXCLUDES(mMutex);
  bool storedSessionsLoaded() const { return mStoredSessionsLoaded.load(); }
  // Empties both maps: for a purging shutdown only.
  void clear() PLENKOR_EXCLUDES(mMutex);
  // The module session ids the Offline records refer to.
  std::set<std::string> referencedLicences() PLENKOR_EXCLUDES(mMutex);

  // Copies taken under the lock (the renewal's view too).
  SessionMap getPersistentSessions() override PLENKOR_EXCLUDES(mMutex);
  SessionMap getTemporarySessions() override PLENKOR_EXCLUDES(mMutex);

  // An entry of another territory than the customer's current one counts as
  // absent in each of these.
  bool hasPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasPersistentSessionFor(const PSSH& pssh) PLENKOR_EXCLUDES(mMutex);
  bool isPersistentSessionExpired(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasOpenPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  bool hasStoredPersistentSession(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  // An entry of the current territory that can still give a session: a live
  // one, or a stored licence to reload.
  bool hasUsablePersistentSessionFor(const PSSH& pssh) PLENKOR_EXCLUDES(mMutex);

  // The group's live Temporary session, or null.
  std::shared_ptr<WidevineEntitlementSession> useTemporarySession(const TrackURI& track,
                                                                  const PSSH& pssh)
      PLENKOR_EXCLUDES(mMutex);
  // The group's live persistent session; when its entry has none, the one
  // reopen makes from the stored licence, recorded in one step with it. Null
  // without an entry.
  std::shared_ptr<WidevineEntitlementSession> usePersistentSession(const TrackURI& track,
                                                                   const PSSH& pssh,
                                                                   const Reopen& reopen)
      PLENKOR_EXCLUDES(mMutex);
  void recordSession(const PSSH& pssh, const std::shared_ptr<WidevineEntitlementSession>& session)
      PLENKOR_EXCLUDES(mMutex);

  // A new session of the group is being built; a licence that comes back
  // meanwhile waits until its last build ends, and then gets the resumes.
  void beginRecording(const std::string& groupKind) PLENKOR_EXCLUDES(mMutex);
  std::vector<std::function<void()>> endRecording(const std::string& groupKind)
      PLENKOR_EXCLUDES(mMutex);

  // The licence's id and expiration into the group's entry, saved; resume
  // is kept when the licence has to wait for its record.
  LicenceUptake takeUpLicence(const PSSH& pssh, std::function<void()> resume)
      PLENKOR_EXCLUDES(mMutex);
  // A renewed session replaces the group's record, its sub-sessions moved
  // over; the replaced record goes to replaced, for the caller to drop once
  // the lock is released. An Offline renewal's licence is taken up too.
  std::optional<LicenceUptake> takeRenewal(const WidevineEntitlementSessionInfo& info,
                                           WidevineEntitlementSessionInfo& replaced,
                                           std::function<void()> resume) PLENKOR_EXCLUDES(mMutex);
  // What the failure of a session did to its group's record.
  enum class FailedSessionDrop {
    kNoRecord,     // the group has none
    kDropped,      // the session left it; a stored licence stays to load again
    kLicenceGone,  // the stored licence was unusable and the record is gone
  };
  // A session that failed to initialise leaves its group's record.
  FailedSessionDrop dropFailedSession(const PSSH& pssh, WidevineDRMSession::Type type)
      PLENKOR_EXCLUDES(mMutex);
  // After an error of the group's session.
  void clearSessionInfo(const PSSH& pssh, WidevineDRMSession::Type type, const Error& error)
      PLENKOR_EXCLUDES(mMutex);

 private:
  friend class boost::serialization::access;

  // Writes the Offline sessions that hold a module session id; reads a
  // stored map into the live one (see readStored).
  template <typename Archive>
  void serialize(Archive& archive, unsigned int version) PLENKOR_REQUIRES(mMutex);

  LicenceUptake takeUpLicenceLocked(const PSSH& pssh, std::function<void()> resume)
      PLENKOR_REQUIRES(mMutex);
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
  static void migrateSubSessions(const WidevineEntitlementSessionInfo& updated,
                                 const WidevineEntitlementSessionInfo& old);

  const std::filesystem::path mDrmFolder;
  const Save mSave;
  // Written on the DRM pool; read also by tests and the query.
  std::atomic<bool> mStoredSessionsLoaded{false};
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
};

}  // namespace plenkor
