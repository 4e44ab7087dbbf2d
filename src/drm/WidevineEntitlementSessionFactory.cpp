#include "drm/WidevineEntitlementSessionFactory.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionArchive.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "drm/WidevineStorage.h"
#include "services/CustomerSubscription.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/Filesystem.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

// How long shutdown waits for the IO pool to reach the store's close.
constexpr std::chrono::seconds kStoreCloseTimeout{5};

const char* entitlementTypeText(WidevineDRMSession::Type type) {
  return type == WidevineDRMSession::kOffline ? "Offline" : "Temporary";
}

// The store's folder inside the DRM folder. The DRM folder is made first when
// it does not exist yet (the module makes it only on its first write):
// otherwise the store would stay closed for the whole run and no persistent
// licence would survive it.
std::filesystem::path entitlementStoreFolder(const std::filesystem::path& drmFolder) {
  std::error_code error;
  if (!drmFolder.empty() && !std::filesystem::exists(drmFolder, error)) Filesystem::createDirectories(drmFolder);
  return Filesystem::getCachedFilePath(drmFolder, "ZARNEL_SESSIONS");
}

}  // namespace

void onRefreshCompleted(const Error& error) {
  ENGINE_LOG(info) << "Refresh Session completed with " << error;
}

WidevineEntitlementSessionFactory::WidevineEntitlementSessionFactory(
    const std::filesystem::path& drmFolder, std::shared_ptr<WidevineCDM> cdm,
    std::shared_ptr<WidevineEntitlementSessionBuilder> builder)
    : StorageObject("DRM", "OfflineEntitlementSessions", "Storage",
                    entitlementStoreFolder(drmFolder), Opening::kOnFirstUse),
      mCdm(std::move(cdm)),
      mDrmFolder(drmFolder),
      mSessionBuilder(builder ? std::move(builder)
                              : std::make_shared<WidevineEntitlementSessionBuilder>(mCdm)) {}

WidevineEntitlementSessionFactory::~WidevineEntitlementSessionFactory() = default;

std::weak_ptr<WidevineEntitlementSessionFactory> WidevineEntitlementSessionFactory::weakSelf() {
  return std::static_pointer_cast<WidevineEntitlementSessionFactory>(shared_from_this());
}

// ---------------------------------------------------------------------------
// The DRM session of a track.

std::shared_ptr<DRMSession> WidevineEntitlementSessionFactory::getSessionForTrack(
    const TrackURI& track, const std::vector<PSSH>& psshList, const std::string& keyId,
    const DRMSession::FailureCallback& onFailure) {
  scheduleLicenseRefresh(track, psshList);

  const PSSH selected = selectPssh(psshList, track);
  if (selected.getData().empty()) {
    ENGINE_LOG(error) << "Unable to find a valid entitlement session for track: " << track.toString()
                      << ", triggering a customer subscription sync now.";
    CustomerSubscription::syncCustomerSubscriptions();
    return nullptr;
  }
  if (isPersistentSessionExpired(selected.getGroupKind())) {
    return std::make_shared<ExpiredDRMSession>(track.getURI(), onFailure);
  }

  std::shared_ptr<WidevineEntitlementSession> session = usePersistentSession(track, selected, onFailure);
  const bool downloaded = isDownloadedTrack(track);
  if (!session && !downloaded) session = useTemporarySession(track, selected);
  if (!session) {
    session = createSession(track, selected, onFailure,
                            downloaded ? WidevineDRMSession::kOffline : WidevineDRMSession::kTemporary,
                            &onRefreshCompleted);
  }

  std::shared_ptr<WidevineEntitlementSubSession> subSession = session->createSubSession(track.getURI(), onFailure);
  subSession->update(selected, keyId);
  return subSession;
}

PSSH WidevineEntitlementSessionFactory::selectPssh(const std::vector<PSSH>& psshList, const TrackURI& track) {
  // A usable persistent session of the current territory wins over every
  // subscription, also one the customer no longer holds.
  for (const PSSH& pssh : psshList) {
    if (hasUsablePersistentSessionFor(pssh) && !isPersistentSessionExpired(pssh.getGroupKind())) {
      ENGINE_LOG(info) << "Using an existing entitlement session with group id: " << pssh.getGroupKind()
                       << " for track: " << track.toString();
      return pssh;
    }
  }
  for (const PSSH& pssh : psshList) {
    if (hasSubscriptionFor(pssh)) {
      ENGINE_LOG(info) << "Using: " << pssh.getGroupKind() << " entitlement session for track: "
                       << track.toString();
      return pssh;
    }
  }
  ENGINE_LOG(error) << "Unable to find usable PSSH for track: " << track.toString() << ", PSSHs available: ";
  for (const PSSH& pssh : psshList) ENGINE_LOG(error) << "PSSH: " << pssh.getGroupKind();
  return PSSH();
}

bool WidevineEntitlementSessionFactory::hasSubscriptionFor(const PSSH& pssh) {
  if (pssh.isVeskaContent()) return CustomerSubscription::hasTavorSubscription();
  if (pssh.isQuendralContent()) return CustomerSubscription::hasQuendralSubscription();
  if (pssh.isTolmirContent()) return CustomerSubscription::hasTolmirSubscription();
  return false;
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionFactory::useTemporarySession(
    const TrackURI& track, const PSSH& pssh) {
  MutexLock lock(mMutex);
  const auto entry = mTemporarySessions.find(pssh.getGroupKind());
  if (entry == mTemporarySessions.end()) return nullptr;
  ENGINE_LOG(info) << "Using an existing temporary entitlement session for track: " << track.toString()
                   << ", using pssh group: " << pssh.getGroupKind();
  return entry->second.getSession();
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionFactory::usePersistentSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure) {
  if (!hasUsablePersistentSessionFor(pssh)) return nullptr;

  // The load is handed to the DRM pool under the lock, ahead of the load of
  // any sub-session another track makes under the recorded session. On the
  // DRM pool itself the load runs at once and its failure takes the lock, so
  // it runs once the lock is released; no other DRM task comes in between.
  const bool loadsHere = Dispatcher::isCurrentPool(Dispatcher::kDRMThread);
  std::shared_ptr<WidevineEntitlementSession> session;
  std::string cdmSessionId;
  {
    MutexLock lock(mMutex);
    const auto entry = mPersistentSessions.find(pssh.getGroupKind());
    if (entry == mPersistentSessions.end()) return nullptr;
    if (std::shared_ptr<WidevineEntitlementSession> live = entry->second.getSession()) {
      ENGINE_LOG(info) << "Using existing persistent entitlement session for track: "
                       << track.toString() << ", using pssh group: " << pssh.getGroupKind();
      return live;
    }

    ENGINE_LOG(info) << "Loading and using an existing persistent entitlement session for track: "
                     << track.toString() << ", using pssh group: " << pssh.getGroupKind();
    session = std::make_shared<WidevineEntitlementSession>();
    const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
    session->create(
        track.getURI(), WidevineDRMSession::kOffline,
        [weak, pssh, onFailure](const Error& error) {
          if (auto self = weak.lock()) {
            self->onSessionInitFailed(pssh, WidevineDRMSession::kOffline, onFailure, error);
          }
        },
        mCdm);
    cdmSessionId = entry->second.getCdmSessionId();
    if (!loadsHere) session->load(cdmSessionId);
    recordSessionLocked(pssh, session);
  }
  if (loadsHere) session->load(cdmSessionId);
  return session;
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionFactory::createSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure, WidevineDRMSession::Type type,
    const Callback& onInitialized) {
  ENGINE_LOG(info) << "Creating a new " << entitlementTypeText(type)
                   << " entitlemnt session for track: " << track.toString()
                   << ", using pssh group: " << pssh.getGroupKind();
  const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
  auto failed = [weak, pssh, type, onFailure](const Error& error) {
    if (auto self = weak.lock()) self->onSessionInitFailed(pssh, type, onFailure, error);
  };
  auto keysAvailable = [weak, pssh, type, onInitialized]() {
    if (auto self = weak.lock()) self->onSessionInitialized(pssh, type, onInitialized);
  };
  auto keyError = [weak, pssh, type, onFailure](const Error& error) {
    if (auto self = weak.lock()) self->onSessionKeyError(pssh, type, onFailure, error);
  };
  // Until the session is recorded, a licence that comes back for the group
  // waits for it; the mark goes on every way out, a builder's throw included.
  struct RecordingMark {
    WidevineEntitlementSessionFactory& factory;
    const std::string kind;
    RecordingMark(WidevineEntitlementSessionFactory& owner, std::string group)
        : factory(owner), kind(std::move(group)) {
      MutexLock lock(factory.mMutex);
      ++factory.mSessionsBeingRecorded[kind];
    }
    ~RecordingMark() {
      std::vector<std::function<void()>> arrivedFirst;
      {
        MutexLock lock(factory.mMutex);
        if (--factory.mSessionsBeingRecorded[kind] > 0) return;
        factory.mSessionsBeingRecorded.erase(kind);
        const auto waiting = factory.mInitializedBeforeRecorded.find(kind);
        if (waiting == factory.mInitializedBeforeRecorded.end()) return;
        arrivedFirst = std::move(waiting->second);
        factory.mInitializedBeforeRecorded.erase(waiting);
      }
      for (auto& resume : arrivedFirst) Dispatcher::post(Dispatcher::kDRMThread, std::move(resume));
    }
  };
  const RecordingMark mark(*this, pssh.getGroupKind());
  std::shared_ptr<WidevineEntitlementSession> session =
      mSessionBuilder->build(track.getURI(), pssh, failed, keysAvailable, keyError, type);
  // Recorded at once, so that another track of the group asked for
  // meanwhile shares it; a licence that came back first is taken up as the
  // mark goes.
  recordSession(pssh, session);
  return session;
}

void WidevineEntitlementSessionFactory::recordSession(const PSSH& pssh,
                                                      const std::shared_ptr<WidevineEntitlementSession>& session) {
  MutexLock lock(mMutex);
  recordSessionLocked(pssh, session);
}

void WidevineEntitlementSessionFactory::recordSessionLocked(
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
  mTemporarySessions[kind] = WidevineEntitlementSessionInfo(pssh, session);
}

// ---------------------------------------------------------------------------
// Results of a new session.

void WidevineEntitlementSessionFactory::onSessionInitialized(const PSSH& pssh, WidevineDRMSession::Type type,
                                                             const Callback& callback) {
  if (type == WidevineDRMSession::kTemporary) return;
  LicenceUptake uptake = LicenceUptake::kNoEntry;
  {
    MutexLock lock(mMutex);
    uptake = takeUpLicenceLocked(pssh, type, callback);
  }
  reportLicenceUptake(uptake, pssh.getGroupKind(), type, callback);
}

WidevineEntitlementSessionFactory::LicenceUptake
WidevineEntitlementSessionFactory::takeUpLicenceLocked(const PSSH& pssh,
                                                       WidevineDRMSession::Type type,
                                                       const Callback& callback) {
  const std::string& kind = pssh.getGroupKind();
  const auto entry = mPersistentSessions.find(kind);
  // An entry that lost its live session (cleared after an error while the
  // licence was on its way) has nothing to take the licence from.
  if (mSessionsBeingRecorded.count(kind) != 0 &&
      (entry == mPersistentSessions.end() || !entry->second.getSession())) {
    // The licence came back before the building thread recorded the
    // session: taken up again once it has.
    const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
    mInitializedBeforeRecorded[kind].push_back([weak, pssh, type, callback] {
      if (auto self = weak.lock()) self->onSessionInitialized(pssh, type, callback);
    });
    return LicenceUptake::kWaitsForRecord;
  }
  if (kind.empty() || !hasPersistentSessionLocked(kind) || entry == mPersistentSessions.end() ||
      !entry->second.getSession()) {
    return LicenceUptake::kNoEntry;
  }
  const std::shared_ptr<WidevineEntitlementSession> session = entry->second.getSession();
  entry->second.setCdmSessionId(session->getCdmSessionId());
  entry->second.setExpiration(session->getExpiration());
  mStoredLicencesUnderEarlySessions.erase(kind);
  saveSessionsLocked();
  return LicenceUptake::kSaved;
}

void WidevineEntitlementSessionFactory::reportLicenceUptake(LicenceUptake uptake,
                                                            const std::string& groupKind,
                                                            WidevineDRMSession::Type type,
                                                            const Callback& callback) {
  // The callback runs after the lock is released: it may take locks of its
  // own (the download coordinator's).
  switch (uptake) {
    case LicenceUptake::kWaitsForRecord:
      return;
    case LicenceUptake::kNoEntry:
      ENGINE_LOG(warning) << "Unable to find entry to save active entitlement session for group: "
                          << groupKind;
      callback(Error(Error::kDRMSessionNotInitialized));
      return;
    case LicenceUptake::kSaved:
      ENGINE_LOG(info) << "Successfully initliazed entitlement drm session for group: " << groupKind
                       << " and type: " << entitlementTypeText(type);
      callback(Error(Error::kNoError));
      return;
  }
}

void WidevineEntitlementSessionFactory::onSessionInitFailed(const PSSH& pssh, WidevineDRMSession::Type type,
                                                            const Callback& callback, const Error& error) {
  const std::string& kind = pssh.getGroupKind();
  {
    MutexLock lock(mMutex);
    if (type == WidevineDRMSession::kOffline) {
      const auto entry = mPersistentSessions.find(kind);
      if (entry == mPersistentSessions.end()) {
        ENGINE_LOG(warning) << "Unable to find active persistent entitlement session for group: " << kind;
        return;
      }
      ENGINE_LOG(info)
          << "Removing the cached persistent entitlement session which failed to initialize for group: " << kind;
      const std::string& cdmSessionId = entry->second.getCdmSessionId();
      if (!cdmSessionId.empty() && !WidevineStorage(mDrmFolder).exists(cdmSessionId + ".lic")) {
        // The module dropped a stored licence it could not open (damaged, or
        // sealed on another machine): the group holds no licence now, and the
        // next request for it fetches one.
        ENGINE_LOG(warning) << "The stored licence of group " << kind << " is gone; it is fetched again";
        mPersistentSessions.erase(entry);
      } else {
        // The entry stays, so that its stored licence can be loaded again.
        entry->second.setSession(nullptr);
      }
      mStoredLicencesUnderEarlySessions.erase(kind);
      saveSessionsLocked();
    } else {
      const auto entry = mTemporarySessions.find(kind);
      if (entry == mTemporarySessions.end()) {
        ENGINE_LOG(warning) << "Unable to find active temporary entitlement session for group: " << kind;
        return;
      }
      ENGINE_LOG(info)
          << "Removing the cached temporary entitlement session which failed to initialize for group: " << kind;
      mTemporarySessions.erase(entry);
    }
  }
  callback(error);
}

void WidevineEntitlementSessionFactory::onSessionKeyError(const PSSH& pssh, WidevineDRMSession::Type type,
                                                          const Callback& callback, const Error& error) {
  const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
  Dispatcher::post(Dispatcher::kDRMThread, [weak, pssh, type, callback, error] {
    if (auto self = weak.lock()) self->handleSessionSetupError(pssh, type, callback, error);
  });
}

void WidevineEntitlementSessionFactory::handleSessionSetupError(const PSSH& pssh, WidevineDRMSession::Type type,
                                                                const Callback& callback, const Error& error) {
  ENGINE_LOG(error) << "Error setting up entitlement session for group: " << pssh.getGroupKind();
  clearSessionInfo(pssh, type, error);
  callback(error);
}

// ---------------------------------------------------------------------------
// Lookups.

bool WidevineEntitlementSessionFactory::hasPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  return hasPersistentSessionLocked(groupKind);
}

bool WidevineEntitlementSessionFactory::hasPersistentSessionLocked(const std::string& groupKind) {
  const auto entry = mPersistentSessions.find(groupKind);
  return entry != mPersistentSessions.end() &&
         entry->second.getPssh().getTerritory() == Config::getEndpoints().musicTerritory;
}

bool WidevineEntitlementSessionFactory::hasPersistentSessionFor(const PSSH& pssh) {
  return !pssh.getGroupKind().empty() && hasPersistentSession(pssh.getGroupKind());
}

bool WidevineEntitlementSessionFactory::hasUsablePersistentSessionFor(const PSSH& pssh) {
  const std::string& kind = pssh.getGroupKind();
  MutexLock lock(mMutex);
  if (kind.empty() || !hasPersistentSessionLocked(kind)) return false;
  const WidevineEntitlementSessionInfo& info = mPersistentSessions.find(pssh.getGroupKind())->second;
  return info.getSession() != nullptr || !info.getCdmSessionId().empty();
}

bool WidevineEntitlementSessionFactory::isPersistentSessionExpired(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(info) << "Found no persistent entitlement session for group: " << groupKind;
    return false;
  }
  return mPersistentSessions.find(groupKind)->second.isExpired();
}

bool WidevineEntitlementSessionFactory::hasOpenPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(debug) << "Found no persistent entitlement session for group: " << groupKind;
    return false;
  }
  return mPersistentSessions.find(groupKind)->second.getSession() != nullptr;
}

bool WidevineEntitlementSessionFactory::hasStoredPersistentSession(const std::string& groupKind) {
  MutexLock lock(mMutex);
  if (!hasPersistentSessionLocked(groupKind)) {
    ENGINE_LOG(debug) << "Found no persistent entitlement session for group: " << groupKind;
    return false;
  }
  return !mPersistentSessions.find(groupKind)->second.getCdmSessionId().empty();
}

bool WidevineEntitlementSessionFactory::isDownloadedTrack(const TrackURI& track) {
  return isDownloadedZelnScheme(track.getScheme());
}

// ---------------------------------------------------------------------------
// Clearing.

void WidevineEntitlementSessionFactory::clearSessionInfo(const PSSH& pssh, WidevineDRMSession::Type type,
                                                         const Error& error) {
  if (error.getCode() == Error::kCustomerNotEligible) revokeSubscriptionFor(pssh);
  const std::string& kind = pssh.getGroupKind();
  MutexLock lock(mMutex);
  if (type == WidevineDRMSession::kOffline) {
    const auto entry = mPersistentSessions.find(kind);
    if (entry == mPersistentSessions.end()) return;
    // A session opened before the stored licences were read did not know of
    // the group's licence: its failure (offline, a refused request) leaves
    // that licence in place. Only a customer no longer eligible loses it.
    if (mStoredLicencesUnderEarlySessions.erase(kind) != 0 && error.getCode() != Error::kCustomerNotEligible) {
      ENGINE_LOG(info) << "Keeping the stored persistent entitlement licence for group: " << kind
                       << " after error: " << error;
      entry->second.setSession(nullptr);
      saveSessionsLocked();
      return;
    }
    ENGINE_LOG(info) << "Clearing persistent entitlement session info for group: " << kind
                     << " due to error: " << error;
    entry->second.clear();
    saveSessionsLocked();
    return;
  }
  const auto entry = mTemporarySessions.find(kind);
  if (entry == mTemporarySessions.end()) return;
  ENGINE_LOG(info) << "Removing temporary entitlement session info for group: " << kind;
  mTemporarySessions.erase(entry);
}

void WidevineEntitlementSessionFactory::revokeSubscriptionFor(const PSSH& pssh) {
  if (pssh.isVeskaContent()) CustomerSubscription::updateTavorSubscriptionStatus(false);
  if (pssh.isQuendralContent()) CustomerSubscription::updateQuendralSubscriptionStatus(false);
  if (pssh.isTolmirContent()) CustomerSubscription::updateTolmirSubscriptionStatus(false);
  // The service can grant the tier again.
  CustomerSubscription::syncCustomerSubscriptions();
}

void WidevineEntitlementSessionFactory::clearSessionData() {
  ENGINE_LOG(info) << "Clearing DRM Session Data";
  purgeAll();
  MutexLock lock(mMutex);
  mPersistentSessions.clear();
  mTemporarySessions.clear();
  mStoredLicencesUnderEarlySessions.clear();
}

void WidevineEntitlementSessionFactory::pruneStoredLicences() {
  std::set<std::string> kept;
  {
    MutexLock lock(mMutex);
    for (const auto& [kind, info] : mPersistentSessions) kept.insert(info.getCdmSessionId());
  }
  WidevineStorage(mDrmFolder).removeLicencesExcept(kept);
}

// ---------------------------------------------------------------------------
// Offline licences.

void WidevineEntitlementSessionFactory::downloadEntitlementLicenses(const TrackURI& track,
                                                                    const std::vector<PSSH>& psshList,
                                                                    const Callback& callback) {
  ENGINE_LOG(debug) << "Downloading entitlement licenses due to track: " << track.toString();
  bool foundExisting = false;
  bool handled = false;
  const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
  for (const PSSH& pssh : psshList) {
    const std::string& kind = pssh.getGroupKind();
    if ((hasOpenPersistentSession(kind) || hasStoredPersistentSession(kind)) && !isPersistentSessionExpired(kind)) {
      ENGINE_LOG(debug) << "Found existing open entitlement license for group: " << kind;
      foundExisting = true;
      handled = true;
      continue;
    }
    if (!kind.empty() && hasSubscriptionFor(pssh)) {
      ENGINE_LOG(info) << "Creating entitlement license for group: " << kind;
      // A failure goes through the setup-error handling before the caller
      // hears of it.
      const Callback onFailure = [weak, pssh, callback](const Error& error) {
        if (auto self = weak.lock()) self->onSessionKeyError(pssh, WidevineDRMSession::kOffline, callback, error);
      };
      createSession(track, pssh, onFailure, WidevineDRMSession::kOffline, callback);
      handled = true;
    }
  }
  if (foundExisting) {
    callback(Error(Error::kNoError));
    return;
  }
  if (handled) return;
  CustomerSubscription::syncCustomerSubscriptions();
  callback(Error(Error::kDRMLicenseAcquisitionFailed));
}

void WidevineEntitlementSessionFactory::scheduleLicenseRefresh(const TrackURI& track,
                                                               const std::vector<PSSH>& psshList) {
  const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
  Dispatcher::post(Dispatcher::kDRMThread, [weak, track, psshList] {
    if (auto self = weak.lock()) self->refreshPersistentLicense(track, psshList, &onRefreshCompleted);
  });
}

void WidevineEntitlementSessionFactory::refreshPersistentLicense(const TrackURI& track,
                                                                 const std::vector<PSSH>& psshList,
                                                                 const Callback& callback) {
  ENGINE_LOG(debug) << "Refreshing persistent license refresh due to track: " << track.toString();
  for (const PSSH& pssh : psshList) {
    if (!hasPersistentSessionFor(pssh)) continue;
    ENGINE_LOG(info) << "Refresh will run because previous persistent session found for group: "
                     << pssh.getGroupKind();
    downloadEntitlementLicenses(track, psshList, callback);
    return;
  }
  ENGINE_LOG(debug) << "No license refresh will run becasue no previous persistent session found.";
}

// ---------------------------------------------------------------------------
// Life cycle, the stored form and renewal results.

void WidevineEntitlementSessionFactory::start() {
  load();
  // Each retrieval of the customer's home may be the one the updater waits for.
  const Task startUpdater =
      Dispatcher::bind(Dispatcher::kDRMThread, Task(makeWeakPtrThunk(weakSelf(), &WidevineEntitlementSessionFactory::startUpdater)));
  CustomerSubscription::registerCustomerHomeCallback([startUpdater] { startUpdater(); });
}

void WidevineEntitlementSessionFactory::shutdown() {
  // Saves hand their writes to the IO pool: the store closes behind them, so
  // that a licence obtained just before shutdown is not forgotten (its module
  // file would be pruned at the next start).
  if (Dispatcher::isCurrentPool(Dispatcher::kIOThread)) {
    close();
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  const std::shared_ptr<StorageObject> self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self, closed] {
    self->close();
    closed->set_value();
  });
  // Without a running IO pool the task is dropped and the promise broken.
  if (done.wait_for(kStoreCloseTimeout) == std::future_status::ready) {
    try {
      done.get();
      return;
    } catch (const std::future_error&) {
    }
  }
  close();
}

template <typename Archive>
void WidevineEntitlementSessionFactory::serialize(Archive& archive, unsigned int /*version*/) {
  if constexpr (Archive::is_saving::value) {
    // A session still waiting for its first licence has nothing to reload.
    SessionMap stored;
    for (const auto& [kind, info] : mPersistentSessions) {
      if (!info.getCdmSessionId().empty()) stored.emplace(kind, info);
    }
    archive << stored;
  } else {
    SessionMap stored;
    try {
      archive >> stored;
    } catch (...) {
      // What was read before the damage is kept.
      takeStoredSessionsLocked(std::move(stored));
      throw;
    }
    takeStoredSessionsLocked(std::move(stored));
  }
}

void WidevineEntitlementSessionFactory::takeStoredSessionsLocked(SessionMap stored) {
  // A session a track request opened before the load finished is kept: its
  // licence is saved when it arrives. Until then the group's stored licence
  // stays in its entry, so that the prune after the load keeps its file and
  // a failure of the new session does not take it away.
  for (const auto& [kind, info] : mPersistentSessions) {
    if (!info.getSession()) continue;
    const auto storedEntry = stored.find(kind);
    if (storedEntry == stored.end() || !info.getCdmSessionId().empty()) {
      stored[kind] = info;
      continue;
    }
    storedEntry->second.setSession(info.getSession());
    mStoredLicencesUnderEarlySessions.insert(kind);
  }
  mPersistentSessions = std::move(stored);
}

void WidevineEntitlementSessionFactory::serialize(StorageItem& item) { writeArchive(item, *this); }

void WidevineEntitlementSessionFactory::deserialize(const StorageItem& item) {
  MutexLock lock(mMutex);
  readArchive(item, *this);
}

void WidevineEntitlementSessionFactory::onLoaded() { onStoredSessionsLoaded(); }

void WidevineEntitlementSessionFactory::onLoadFailed() { onStoredSessionsLoaded(); }

void WidevineEntitlementSessionFactory::saveSessionsLocked() {
  // A write before the stored sessions are read would be read back in their
  // place: it waits for the load, which keeps the changed entries.
  if (!mStoredSessionsLoaded) {
    mSaveWhenLoaded = true;
    return;
  }
  save();
}

void WidevineEntitlementSessionFactory::onStoredSessionsLoaded() {
  if (!Dispatcher::isCurrentPool(Dispatcher::kDRMThread)) {
    Dispatcher::post(Dispatcher::kDRMThread,
                     makeWeakPtrThunk(weakSelf(), &WidevineEntitlementSessionFactory::onStoredSessionsLoaded));
    return;
  }
  {
    MutexLock lock(mMutex);
    mStoredSessionsLoaded = true;
    if (mSaveWhenLoaded) {
      mSaveWhenLoaded = false;
      save();
    }
  }
  pruneStoredLicences();
  startUpdater();
}

void WidevineEntitlementSessionFactory::startUpdater() {
  if (mUpdater || !mStoredSessionsLoaded || !CustomerSubscription::isCustomerHomeKnown()) return;
  ENGINE_LOG(debug) << "Initializing the entitlement session updater";
  const std::weak_ptr<WidevineEntitlementSessionFactory> weak = weakSelf();
  mUpdater = std::make_shared<WidevineEntitlementSessionUpdater>(
      mSessionBuilder, std::weak_ptr<WidevineEntitlementSessionUpdater::WidevineEntitlementSessionProvider>(weak));
  mUpdater->updated.connect(Dispatcher::bind(
      Dispatcher::kDRMThread, [weak](const WidevineEntitlementSessionInfo& info) {
        if (auto self = weak.lock()) self->onSessionUpdated(info);
      }));
  mUpdater->failed.connect([weak](const PSSH& pssh, WidevineDRMSession::Type type, const Error& error) {
    if (auto self = weak.lock()) self->onSessionUpdateFailed(pssh, type, error);
  });
  mUpdater->start();
}

void WidevineEntitlementSessionFactory::onSessionUpdated(const WidevineEntitlementSessionInfo& info) {
  const std::shared_ptr<WidevineEntitlementSession> session = info.getSession();
  if (!session) return;
  const WidevineDRMSession::Type type = session->getType();
  const std::string& kind = info.getPssh().getGroupKind();
  // The replaced session goes once the lock is released.
  WidevineEntitlementSessionInfo old;
  LicenceUptake uptake = LicenceUptake::kNoEntry;
  {
    MutexLock lock(mMutex);
    ENGINE_LOG(info) << "Saving an updated entitlement session with session id: "
                     << session->getDrmSessionId() << " for entilement group: " << kind
                     << " and type: " << entitlementTypeText(type);
    SessionMap& sessions =
        type == WidevineDRMSession::kOffline ? mPersistentSessions : mTemporarySessions;
    old = sessions[kind];
    if (old.getSession()) migrateSubSessions(info, old);
    sessions[kind] = info;
    if (type == WidevineDRMSession::kTemporary) return;
    uptake = takeUpLicenceLocked(info.getPssh(), type, &onRefreshCompleted);
  }
  reportLicenceUptake(uptake, kind, type, &onRefreshCompleted);
}

void WidevineEntitlementSessionFactory::onSessionUpdateFailed(const PSSH& pssh, WidevineDRMSession::Type type,
                                                              const Error& error) {
  ENGINE_LOG(warning) << "Error refreshing entitlement session for group " << pssh.getGroupKind()
                      << " and type: " << entitlementTypeText(type) << " with error: " << error;
  if (error.getCode() == Error::kCustomerNotEligible) clearSessionInfo(pssh, type, error);
}

void WidevineEntitlementSessionFactory::migrateSubSessions(const WidevineEntitlementSessionInfo& updated,
                                                           const WidevineEntitlementSessionInfo& old) {
  const std::shared_ptr<WidevineEntitlementSession> target = updated.getSession();
  const auto subSessions = old.getSession()->getSubSessions();
  ENGINE_LOG(info) << "Migrating " << subSessions.size() << " from entitlement session "
                   << old.getSession()->getDrmSessionId() << " to entitlement session " << target->getDrmSessionId();
  for (const auto& weakSubSession : subSessions) {
    if (auto subSession = weakSubSession.lock()) target->adoptSubSession(subSession);
  }
}

bool WidevineEntitlementSessionFactory::queryOfflineLicenses() {
  for (const char* kind : {"TOLMIR_CONTENT", "QUENDRAL_CONTENT", "VESKA_CONTENT"}) {
    if (hasStoredPersistentSession(kind) && !isPersistentSessionExpired(kind)) return true;
  }
  return false;
}

WidevineEntitlementSessionFactory::SessionMap WidevineEntitlementSessionFactory::getPersistentSessions() {
  MutexLock lock(mMutex);
  return mPersistentSessions;
}

WidevineEntitlementSessionFactory::SessionMap WidevineEntitlementSessionFactory::getTemporarySessions() {
  MutexLock lock(mMutex);
  return mTemporarySessions;
}

}  // namespace plenkor
