/*
 * Keeps entitlement sessions in two maps keyed by group, Offline and Temporary, and lets the
 * Offline ones be reloaded from a stored archive. An Offline session can be recorded before its
 * licence arrives; the licence's id and expiration are then copied into the entry and a save
 * follows. Two things can happen out of order and are bridged here: a session opened before the
 * stored records are read is merged with them, and a licence that arrives ahead of its session's
 * record is parked until the build ends. Methods ending in Locked expect the caller to hold the
 * mutex.
 */
#include "drm/WidevineEntitlementSessionRecords.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Log.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionArchive.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "drm/WidevineStorage.h"
#include "storage/ArchiveEnvelope.h"

#include <utility>

namespace plenkor {

const char* entitlementTypeText(WidevineDRMSession::Type type) {
  return type == WidevineDRMSession::kOffline ? "Offline" : "Temporary";
}

WidevineEntitlementSessionRecords::WidevineEntitlementSessionRecords(
    std::filesystem::path drmFolder, Save save)
    : mDrmFolder(std::move(drmFolder)), mSave(std::move(save)) {}

WidevineEntitlementSessionRecords::~WidevineEntitlementSessionRecords() = default;

// ---------------------------------------------------------------------------
// The stored form.

template <typename Archive>
void WidevineEntitlementSessionRecords::serialize(Archive& archive, unsigned int /*version*/) {
  if constexpr (Archive::is_saving::value) {
    // A session still waiting for its first licence has nothing to reload.
    SessionMap stored;
    for (const auto& [kind, info] : mPersistentSessions) {
      if (!info.getCdmSessionId().empty()) stored.emplace(kind, info);
    }
    // Only the filtered copy is written, so an entry without a licence id stays in the live map
    // but is absent after a reload.
    archive << stored;
  } else {
    SessionMap stored;
    try {
      archive >> stored;
    } catch (...) {
      // What was read before the damage is kept.
      takeStoredSessionsLocked(std::move(stored));
      // Rethrown after the merge, so the caller of readStored still learns that the archive was
      // damaged although the entries read so far are already in use.
      throw;
    }
    takeStoredSessionsLocked(std::move(stored));
  }
}

void WidevineEntitlementSessionRecords::takeStoredSessionsLocked(SessionMap stored) {
  // A session a track request opened before the load finished is kept: its
  // licence is saved when it arrives. Until then the group's stored licence
  // stays in its entry, so that the prune after the load keeps its file and
  // a failure of the new session does not take it away.
  for (const auto& [kind, info] : mPersistentSessions) {
    // An entry without a live session is not carried over: the stored map replaces it, or drops
    // the group if it has no stored entry.
    if (!info.getSession()) continue;
    const auto storedEntry = stored.find(kind);
    // The live entry wins whole when nothing is stored for the group or when it already has a
    // licence id of its own. With stored id "a1", a live entry with id "b2" replaces it, while a
    // live entry with an empty id falls through: "a1" stays and only the session is attached to
    // it.
    if (storedEntry == stored.end() || !info.getCdmSessionId().empty()) {
      stored[kind] = info;
      continue;
    }
    storedEntry->second.setSession(info.getSession());
    // The mark lasts until the early session's licence is taken up or the session fails;
    // clearSessionInfo reads it to decide whether the stored licence survives an error.
    mStoredLicencesUnderEarlySessions.insert(kind);
  }
  mPersistentSessions = std::move(stored);
}

// Takes no lock, because the save hook that leads here runs with the mutex already held.
void WidevineEntitlementSessionRecords::writeStoredLocked(StorageItem& item) {
  writeArchive(item, *this);
}

void WidevineEntitlementSessionRecords::readStored(const StorageItem& item) {
  // Held over the whole read, so no session can be recorded between the merge with the live map
  // and its replacement.
  MutexLock lock(mMutex);
  readArchive(item, *this);
}

void WidevineEntitlementSessionRecords::saveSessionsLocked() {
  // A write before the stored sessions are read would be read back in their
  // place: it waits for the load, which keeps the changed entries.
  if (!mStoredSessionsLoaded) {
    // A flag is enough: however many changes come before the load, one save of the whole map
    // afterwards covers them.
    mSaveWhenLoaded = true;
    return;
  }
  mSave();
}

void WidevineEntitlementSessionRecords::markStoredSessionsLoaded() {
  MutexLock lock(mMutex);
  // Changed under the lock, so a concurrent saveSessionsLocked either sees the load as done and
  // saves at once, or has already left its request in mSaveWhenLoaded for the test below.
  mStoredSessionsLoaded = true;
  if (mSaveWhenLoaded) {
    mSaveWhenLoaded = false;
    mSave();
  }
}

// The build counts and parked licences are left alone, so that builds still running can end with a
// matching endRecording. No save is requested either: the stored form is not rewritten by this
// call.
void WidevineEntitlementSessionRecords::clear() {
  MutexLock lock(mMutex);
  mPersistentSessions.clear();
  mTemporarySessions.clear();
  mStoredLicencesUnderEarlySessions.clear();
}

std::set<std::string> WidevineEntitlementSessionRecords::referencedLicences() {
  std::set<std::string> kept;
  MutexLock lock(mMutex);
  // An entry still waiting for its first licence contributes an empty string, so the result can
  // hold one element that names no licence.
  for (const auto& [kind, info] : mPersistentSessions) kept.insert(info.getCdmSessionId());
  return kept;
}

// ---------------------------------------------------------------------------
// Lookups.

WidevineEntitlementSessionRecords::SessionMap
WidevineEntitlementSessionRecords::getPersistentSessions() {
  MutexLock lock(mMutex);
  return mPersistentSessions;
}

WidevineEntitlementSessionRecords::SessionMap
WidevineEntitlementSessionRecords::getTemporarySessions() {
  MutexLock lock(mMutex);
  return mTemporarySessions;
}

bool WidevineEntitlementSessionRecords::hasPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  return hasPersistentSessionLocked(groupKind);
}

bool WidevineEntitlementSessionRecords::hasPersistentSessionLocked(const std::string& groupKind) {
  const auto entry = mPersistentSessions.find(groupKind);
  // The territory is compared at each call, so a change of the customer's territory hides an entry
  // without removing it. usePersistentSession, recordSessionLocked and dropFailedSession search by
  // group alone and still find such an entry.
  return entry != mPersistentSessions.end() &&
         entry->second.getPssh().getTerritory() == Config::getEndpoints().musicTerritory;
}

bool WidevineEntitlementSessionRecords::hasPersistentSessionFor(const PSSH& pssh) {
  return !pssh.getGroupKind().empty() && hasPersistentSession(pssh.getGroupKind());
}

bool WidevineEntitlementSessionRecords::hasUsablePersistentSessionFor(const PSSH& pssh) {
  const std::string& kind = pssh.getGroupKind();
  MutexLock lock(mMutex);
  // The check and the lookup below share one lock, which is why the result of find can be
  // dereferenced without another test. The other queries built on hasPersistentSessionLocked rely
  // on the same rule.
  if (kind.empty() || !hasPersistentSessionLocked(kind)) return false;
  const WidevineEntitlementSessionInfo& info =
      mPersistentSessions.find(pssh.getGroupKind())->second;
  // An entry can exist and hold neither: dropFailedSession detaches the session of a group that
  // never got a licence id and leaves the entry in the map. Such a group counts as present but not
  // as usable.
  return info.getSession() != nullptr || !info.getCdmSessionId().empty();
}

bool WidevineEntitlementSessionRecords::isPersistentSessionExpired(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(info) << "Found no persistent entitlement session for group: " << groupKind;
    // False covers an absent group as well as a valid licence; a caller that must tell them apart
    // has to ask hasPersistentSession too.
    return false;
  }
  return mPersistentSessions.find(groupKind)->second.isExpired();
}

bool WidevineEntitlementSessionRecords::hasOpenPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(debug) << "Found no persistent entitlement session for group: " << groupKind;
    return false;
  }
  return mPersistentSessions.find(groupKind)->second.getSession() != nullptr;
}

bool WidevineEntitlementSessionRecords::hasStoredPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(debug) << "Found no persistent entitlement session for group: " << groupKind;
    return false;
  }
  return !mPersistentSessions.find(groupKind)->second.getCdmSessionId().empty();
}

// ---------------------------------------------------------------------------
// Sessions in use and their recording.

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionRecords::useTemporarySession(
    const TrackURI& track, const PSSH& pssh) {
  MutexLock lock(mMutex);
  const auto entry = mTemporarySessions.find(pssh.getGroupKind());
  if (entry == mTemporarySessions.end()) return nullptr;
  ENGINE_LOG(info) << "Using an existing temporary entitlement session for track: " << track
                   << ", using pssh group: " << pssh.getGroupKind();
  return entry->second.getSession();
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionRecords::usePersistentSession(
    const TrackURI& track, const PSSH& pssh, const Reopen& reopen) {
  // Stays held while reopen runs, so two threads asking for the same group cannot both open the
  // stored licence: the second finds the first one's live session. For the same reason reopen must
  // not call a method here that takes the lock.
  MutexLock lock(mMutex);
  const auto entry = mPersistentSessions.find(pssh.getGroupKind());
  if (entry == mPersistentSessions.end()) return nullptr;
  if (std::shared_ptr<WidevineEntitlementSession> live = entry->second.getSession()) {
    ENGINE_LOG(info) << "Using existing persistent entitlement session for track: " << track
                     << ", using pssh group: " << pssh.getGroupKind();
    return live;
  }

  ENGINE_LOG(info) << "Loading and using an existing persistent entitlement session for track: "
                   << track << ", using pssh group: " << pssh.getGroupKind();
  std::shared_ptr<WidevineEntitlementSession> session = reopen(entry->second.getCdmSessionId());
  // Reads the session's type, so reopen must not return null. For an Offline session this attaches
  // it to the entry found above and keeps the licence id, which lets a later call reopen the same
  // licence.
  recordSessionLocked(pssh, session);
  return session;
}

void WidevineEntitlementSessionRecords::recordSession(
    const PSSH& pssh, const std::shared_ptr<WidevineEntitlementSession>& session) {
  MutexLock lock(mMutex);
  recordSessionLocked(pssh, session);
}

void WidevineEntitlementSessionRecords::recordSessionLocked(
    const PSSH& pssh, const std::shared_ptr<WidevineEntitlementSession>& session) {
  const std::string& kind = pssh.getGroupKind();
  if (session->getType() == WidevineDRMSession::kOffline) {
    const auto entry = mPersistentSessions.find(kind);
    if (entry == mPersistentSessions.end()) {
      mPersistentSessions.emplace(kind, WidevineEntitlementSessionInfo(pssh, session));
    } else {
      // The stored licence's id and expiration stay until the new one arrives.
      entry->second.setSession(session);
    }
    return;
  }
  // A Temporary record has no stored licence to preserve, so a new session simply overwrites the
  // group's previous record.
  mTemporarySessions[kind] = WidevineEntitlementSessionInfo(pssh, session);
}

void WidevineEntitlementSessionRecords::beginRecording(const std::string& groupKind) {
  MutexLock lock(mMutex);
  // A count and not a flag, since builds of one group can overlap. After two calls it is 2; the
  // first endRecording lowers it to 1 and returns nothing, the second reaches 0 and hands out the
  // parked licences.
  ++mSessionsBeingRecorded[groupKind];
}

std::vector<std::function<void()>> WidevineEntitlementSessionRecords::endRecording(
    const std::string& groupKind) {
  MutexLock lock(mMutex);
  // Each call must match one beginRecording: a surplus call would end the wait while another build
  // of the group is still running.
  if (--mSessionsBeingRecorded[groupKind] > 0) return {};
  mSessionsBeingRecorded.erase(groupKind);
  const auto waiting = mInitializedBeforeRecorded.find(groupKind);
  if (waiting == mInitializedBeforeRecorded.end()) return {};
  // Handed to the caller instead of being run here, so that the callbacks run after the lock is
  // released and can take it again.
  std::vector<std::function<void()>> arrivedFirst = std::move(waiting->second);
  mInitializedBeforeRecorded.erase(waiting);
  return arrivedFirst;
}

// ---------------------------------------------------------------------------
// Licences, renewals and failures.

WidevineEntitlementSessionRecords::LicenceUptake WidevineEntitlementSessionRecords::takeUpLicence(
    const PSSH& pssh, std::function<void()> resume) {
  MutexLock lock(mMutex);
  return takeUpLicenceLocked(pssh, std::move(resume));
}

WidevineEntitlementSessionRecords::LicenceUptake
WidevineEntitlementSessionRecords::takeUpLicenceLocked(const PSSH& pssh,
                                                       std::function<void()> resume) {
  const std::string& kind = pssh.getGroupKind();
  const auto entry = mPersistentSessions.find(kind);
  // An entry that lost its live session (cleared after an error while the
  // licence was on its way) has nothing to take the licence from.
  if (mSessionsBeingRecorded.count(kind) != 0 &&
      (entry == mPersistentSessions.end() || !entry->second.getSession())) {
    // The licence came back before the building thread recorded the
    // session: taken up again once it has.
    mInitializedBeforeRecorded[kind].push_back(std::move(resume));
    // Nothing is copied or saved yet; the parked callback is handed back by the endRecording that
    // brings the group's count to zero.
    return LicenceUptake::kWaitsForRecord;
  }
  // Reached when no build is running or the entry has a live session. hasPersistentSessionLocked
  // adds the territory test, so a licence for an entry of another territory is not saved.
  if (kind.empty() || !hasPersistentSessionLocked(kind) || entry == mPersistentSessions.end() ||
      !entry->second.getSession()) {
    return LicenceUptake::kNoEntry;
  }
  const std::shared_ptr<WidevineEntitlementSession> session = entry->second.getSession();
  entry->second.setCdmSessionId(session->getCdmSessionId());
  entry->second.setExpiration(session->getExpiration());
  // The entry now carries the new session's own licence, so a later error must no longer be
  // treated as one that spares an older stored licence.
  mStoredLicencesUnderEarlySessions.erase(kind);
  saveSessionsLocked();
  return LicenceUptake::kSaved;
}

std::optional<WidevineEntitlementSessionRecords::LicenceUptake>
WidevineEntitlementSessionRecords::takeRenewal(const WidevineEntitlementSessionInfo& info,
                                               WidevineEntitlementSessionInfo& replaced,
                                               std::function<void()> resume) {
  // The session is dereferenced at once, so info must hold one; onSessionUpdated checks that
  // before calling.
  const std::shared_ptr<WidevineEntitlementSession>& session = info.getSession();
  const WidevineDRMSession::Type type = session->getType();
  const std::string& kind = info.getPssh().getGroupKind();
  MutexLock lock(mMutex);
  ENGINE_LOG(info) << "Saving an updated entitlement session with session id: "
                   << session->getDrmSessionId() << " for entilement group: " << kind
                   << " and type: " << entitlementTypeText(type);
  SessionMap& sessions =
      type == WidevineDRMSession::kOffline ? mPersistentSessions : mTemporarySessions;
  // Indexing creates an empty record when the group has none; replaced then has no session and the
  // migration is skipped. The copy has to be taken before the assignment below overwrites the old
  // record.
  replaced = sessions[kind];
  if (replaced.getSession()) migrateSubSessions(info, replaced);
  sessions[kind] = info;
  if (type == WidevineDRMSession::kTemporary) return std::nullopt;
  // The entry has just received a live session, so the waiting branch cannot be taken and resume
  // is not parked: the result is kSaved, or kNoEntry for an empty group or another territory.
  return takeUpLicenceLocked(info.getPssh(), std::move(resume));
}

// Both records must hold a session, as both are dereferenced without a test.
void WidevineEntitlementSessionRecords::migrateSubSessions(
    const WidevineEntitlementSessionInfo& updated, const WidevineEntitlementSessionInfo& old) {
  const std::shared_ptr<WidevineEntitlementSession> target = updated.getSession();
  const auto subSessions = old.getSession()->getSubSessions();
  ENGINE_LOG(info) << "Migrating " << subSessions.size() << " from entitlement session "
                   << old.getSession()->getDrmSessionId() << " to entitlement session "
                   << target->getDrmSessionId();
  for (const auto& weakSubSession : subSessions) {
    // Sub-sessions are listed weakly, and one that has already gone is skipped. The count logged
    // above includes those: with three listed and one gone, it says 3 while two are adopted.
    if (auto subSession = weakSubSession.lock()) target->adoptSubSession(subSession);
  }
}

WidevineEntitlementSessionRecords::FailedSessionDrop
WidevineEntitlementSessionRecords::dropFailedSession(const PSSH& pssh,
                                                     WidevineDRMSession::Type type) {
  const std::string& kind = pssh.getGroupKind();
  MutexLock lock(mMutex);
  if (type == WidevineDRMSession::kOffline) {
    const auto entry = mPersistentSessions.find(kind);
    if (entry == mPersistentSessions.end()) {
      ENGINE_LOG(warning) << "Unable to find active persistent entitlement session for group: "
                          << kind;
      return FailedSessionDrop::kNoRecord;
    }
    ENGINE_LOG(info) << "Removing the cached persistent entitlement session which failed to "
                        "initialize for group: "
                     << kind;
    const std::string& cdmSessionId = entry->second.getCdmSessionId();
    FailedSessionDrop drop = FailedSessionDrop::kDropped;
    // With id "a1" the licence counts as gone only when a1.lic is missing. If the file exists, or
    // the id is empty because no licence ever arrived, the entry stays and only its session is
    // detached.
    if (!cdmSessionId.empty() && !WidevineStorage(mDrmFolder).exists(cdmSessionId + ".lic")) {
      // The module dropped a stored licence it could not open (damaged, or
      // sealed on another machine): the group holds no licence now, and the
      // next request for it fetches one.
      ENGINE_LOG(warning) << "The stored licence of group " << kind
                          << " is gone; it is fetched again";
      mPersistentSessions.erase(entry);
      drop = FailedSessionDrop::kLicenceGone;
    } else {
      // The entry stays, so that its stored licence can be loaded again.
      entry->second.setSession(nullptr);
    }
    // The early session has left the entry in both branches, so its mark goes too; a leftover mark
    // would change how clearSessionInfo treats a later session's error.
    mStoredLicencesUnderEarlySessions.erase(kind);
    saveSessionsLocked();
    return drop;
  }
  const auto entry = mTemporarySessions.find(kind);
  if (entry == mTemporarySessions.end()) {
    ENGINE_LOG(warning) << "Unable to find active temporary entitlement session for group: "
                        << kind;
    return FailedSessionDrop::kNoRecord;
  }
  ENGINE_LOG(info)
      << "Removing the cached temporary entitlement session which failed to initialize for group: "
      << kind;
  mTemporarySessions.erase(entry);
  return FailedSessionDrop::kDropped;
}

void WidevineEntitlementSessionRecords::clearSessionInfo(const PSSH& pssh,
                                                         WidevineDRMSession::Type type,
                                                         const Error& error) {
  const std::string& kind = pssh.getGroupKind();
  MutexLock lock(mMutex);
  if (type == WidevineDRMSession::kOffline) {
    const auto entry = mPersistentSessions.find(kind);
    if (entry == mPersistentSessions.end()) return;
    // A session opened before the stored licences were read did not know of
    // the group's licence: its failure (offline, a refused request) leaves
    // that licence in place. Only a customer no longer eligible loses it.
    if (mStoredLicencesUnderEarlySessions.erase(kind) != 0 &&
        error.getCode() != Error::kCustomerNotEligible) {
      ENGINE_LOG(info) << "Keeping the stored persistent entitlement licence for group: " << kind
                       << " after error: " << error;
      entry->second.setSession(nullptr);
      saveSessionsLocked();
      return;
    }
    ENGINE_LOG(info) << "Clearing persistent entitlement session info for group: " << kind
                     << " due to error: " << error;
    // The entry is emptied in place and stays in the map, unlike a Temporary one, which is erased.
    entry->second.clear();
    saveSessionsLocked();
    return;
  }
  const auto entry = mTemporarySessions.find(kind);
  if (entry == mTemporarySessions.end()) return;
  ENGINE_LOG(info) << "Removing temporary entitlement session info for group: " << kind;
  mTemporarySessions.erase(entry);
}

}  // namespace plenkor
