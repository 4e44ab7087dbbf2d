#include "drm/WidevineEntitlementSessionFactory.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "drm/WidevineStorage.h"
#include "services/CustomerSubscription.h"
#include "storage/Filesystem.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

// How long shutdown waits for the IO pool to reach the store's close.
constexpr std::chrono::seconds kStoreCloseTimeout{5};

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

WidevineEntitlementSessionFactory::WidevineEntitlementSessionFactory(
    const std::filesystem::path& drmFolder, std::shared_ptr<WidevineCDM> cdm,
    std::shared_ptr<WidevineEntitlementSessionBuilder> builder)
    : StorageObject("DRM", "OfflineEntitlementSessions", "Storage",
                    entitlementStoreFolder(drmFolder), Opening::kOnFirstUse),
      mCdm(std::move(cdm)),
      mDrmFolder(drmFolder),
      mSessionBuilder(builder ? std::move(builder)
                              : std::make_shared<WidevineEntitlementSessionBuilder>(mCdm)),
      mRecords(drmFolder, [this] { save(); }),
      mOutcomes(mRecords, weakTo(mOutcomes)),
      mRenewal(mRecords, mOutcomes, mSessionBuilder, weakTo(mRenewal),
               weakTo<WidevineEntitlementSessionRenewal::Provider>(mRecords)) {}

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
  if (mRecords.isPersistentSessionExpired(selected.getGroupKind())) {
    return std::make_shared<ExpiredDRMSession>(track.getURI(), onFailure);
  }

  std::shared_ptr<WidevineEntitlementSession> session = usePersistentSession(track, selected, onFailure);
  const bool downloaded = isDownloadedTrack(track);
  if (!session && !downloaded) session = mRecords.useTemporarySession(track, selected);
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
    if (mRecords.hasUsablePersistentSessionFor(pssh) &&
        !mRecords.isPersistentSessionExpired(pssh.getGroupKind())) {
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

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionFactory::usePersistentSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure) {
  if (!mRecords.hasUsablePersistentSessionFor(pssh)) return nullptr;

  // The load is handed to the DRM pool under the records' lock, ahead of the
  // load of any sub-session another track makes under the recorded session.
  // On the DRM pool itself the load runs at once and its failure takes the
  // lock, so it runs once the lock is released; no other DRM task comes in
  // between.
  const bool loadsHere = Dispatcher::isCurrentPool(Dispatcher::kDRMThread);
  std::string cdmSessionId;
  bool reopened = false;
  std::shared_ptr<WidevineEntitlementSession> session =
      mRecords.usePersistentSession(track, pssh, [&](const std::string& storedId) {
        auto reopening = std::make_shared<WidevineEntitlementSession>();
        reopening->create(
            track.getURI(), WidevineDRMSession::kOffline,
            mOutcomes.initFailureCallback(pssh, WidevineDRMSession::kOffline, onFailure), mCdm);
        cdmSessionId = storedId;
        reopened = true;
        if (!loadsHere) reopening->load(cdmSessionId);
        return reopening;
      });
  if (reopened && loadsHere) session->load(cdmSessionId);
  return session;
}

std::shared_ptr<WidevineEntitlementSession> WidevineEntitlementSessionFactory::createSession(
    const TrackURI& track, const PSSH& pssh, const Callback& onFailure, WidevineDRMSession::Type type,
    const Callback& onInitialized) {
  ENGINE_LOG(info) << "Creating a new " << entitlementTypeText(type)
                   << " entitlemnt session for track: " << track.toString()
                   << ", using pssh group: " << pssh.getGroupKind();
  // Until the session is recorded, a licence that comes back for the group
  // waits for it; the mark goes on every way out, a builder's throw included.
  struct RecordingMark {
    WidevineEntitlementSessionRecords& records;
    const std::string kind;
    RecordingMark(WidevineEntitlementSessionRecords& owner, std::string group)
        : records(owner), kind(std::move(group)) {
      records.beginRecording(kind);
    }
    ~RecordingMark() {
      for (auto& resume : records.endRecording(kind))
        Dispatcher::post(Dispatcher::kDRMThread, std::move(resume));
    }
  };
  const RecordingMark mark(mRecords, pssh.getGroupKind());
  std::shared_ptr<WidevineEntitlementSession> session = mSessionBuilder->build(
      track.getURI(), pssh, mOutcomes.initFailureCallback(pssh, type, onFailure),
      mOutcomes.uptakeCallback(pssh, type, onInitialized),
      mOutcomes.keyErrorCallback(pssh, type, onFailure), type);
  // Recorded at once, so that another track of the group asked for
  // meanwhile shares it; a licence that came back first is taken up as the
  // mark goes.
  mRecords.recordSession(pssh, session);
  return session;
}

bool WidevineEntitlementSessionFactory::isDownloadedTrack(const TrackURI& track) {
  return isDownloadedZelnScheme(track.getScheme());
}

void WidevineEntitlementSessionFactory::clearSessionData() {
  ENGINE_LOG(info) << "Clearing DRM Session Data";
  purgeAll();
  mRecords.clear();
}

void WidevineEntitlementSessionFactory::pruneStoredLicences() {
  WidevineStorage(mDrmFolder).removeLicencesExcept(mRecords.referencedLicences());
}

// ---------------------------------------------------------------------------
// Offline licences.

void WidevineEntitlementSessionFactory::downloadEntitlementLicenses(const TrackURI& track,
                                                                    const std::vector<PSSH>& psshList,
                                                                    const Callback& callback) {
  ENGINE_LOG(debug) << "Downloading entitlement licenses due to track: " << track.toString();
  bool foundExisting = false;
  bool handled = false;
  for (const PSSH& pssh : psshList) {
    const std::string& kind = pssh.getGroupKind();
    if ((mRecords.hasOpenPersistentSession(kind) || mRecords.hasStoredPersistentSession(kind)) &&
        !mRecords.isPersistentSessionExpired(kind)) {
      ENGINE_LOG(debug) << "Found existing open entitlement license for group: " << kind;
      foundExisting = true;
      handled = true;
      continue;
    }
    if (!kind.empty() && hasSubscriptionFor(pssh)) {
      ENGINE_LOG(info) << "Creating entitlement license for group: " << kind;
      // A failure goes through the setup-error handling before the caller
      // hears of it.
      const Callback onFailure =
          mOutcomes.keyErrorCallback(pssh, WidevineDRMSession::kOffline, callback);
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
    if (!mRecords.hasPersistentSessionFor(pssh)) continue;
    ENGINE_LOG(info) << "Refresh will run because previous persistent session found for group: "
                     << pssh.getGroupKind();
    downloadEntitlementLicenses(track, psshList, callback);
    return;
  }
  ENGINE_LOG(debug) << "No license refresh will run becasue no previous persistent session found.";
}

// ---------------------------------------------------------------------------
// Life cycle and the stored form.

void WidevineEntitlementSessionFactory::start() {
  load();
  // Each retrieval of the customer's home may be the one the updater waits for.
  const Task startUpdater = Dispatcher::bind(
      Dispatcher::kDRMThread,
      Task(makeWeakPtrThunk(weakTo(mRenewal)(), &WidevineEntitlementSessionRenewal::startUpdater)));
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

void WidevineEntitlementSessionFactory::serialize(StorageItem& item) {
  mRecords.writeStoredLocked(item);
}

void WidevineEntitlementSessionFactory::deserialize(const StorageItem& item) {
  mRecords.readStored(item);
}

void WidevineEntitlementSessionFactory::onLoaded() { onStoredSessionsLoaded(); }

void WidevineEntitlementSessionFactory::onLoadFailed() { onStoredSessionsLoaded(); }

void WidevineEntitlementSessionFactory::onStoredSessionsLoaded() {
  if (!Dispatcher::isCurrentPool(Dispatcher::kDRMThread)) {
    Dispatcher::post(Dispatcher::kDRMThread,
                     makeWeakPtrThunk(weakSelf(), &WidevineEntitlementSessionFactory::onStoredSessionsLoaded));
    return;
  }
  mRecords.markStoredSessionsLoaded();
  pruneStoredLicences();
  mRenewal.startUpdater();
}

bool WidevineEntitlementSessionFactory::queryOfflineLicenses() {
  for (const char* kind : {"TOLMIR_CONTENT", "QUENDRAL_CONTENT", "VESKA_CONTENT"}) {
    if (mRecords.hasStoredPersistentSession(kind) && !mRecords.isPersistentSessionExpired(kind))
      return true;
  }
  return false;
}

}  // namespace plenkor
