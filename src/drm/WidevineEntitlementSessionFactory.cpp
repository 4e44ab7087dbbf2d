#include "drm/WidevineEntitlementSessionFactory.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/WeakPtrThunk.h"
#include "drm/WidevineEntitlementSession.h"
#include "drm/WidevineEntitlementSessionBuilder.h"
#include "drm/WidevineEntitlementSubSession.h"
#include "drm/WidevineStorage.h"
#include "services/CustomerSubscription.h"
#include "storage/Filesystem.h"
#include "storage/LocalStorage.h"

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
  if (!drmFolder.empty() && !std::filesystem::exists(drmFolder, error))
    Filesystem::createDirectories(drmFolder);
  return Filesystem::getCachedFilePath(drmFolder, "ZARNEL_SESSIONS");
}

}  // namespace

WidevineEntitlementSessionFactory::WidevineEntitlementSessionFactory(
    const std::filesystem::path& drmFolder, std::shared_ptr<WidevineCDM> cdm,
    std::shared_ptr<WidevineEntitlementSessionBuilder> builder)
    : StorageObject("DRM", "OfflineEntitlementSessions", "Storage",
                    entitlementStoreFolder(drmFolder), Opening::kOnFirstUse,
                    LocalStorage::kSmallStoreWriteBufferBytes),
      mDrmFolder(drmFolder),
      mSessionBuilder(builder ? std::move(builder)
                              : std::make_shared<WidevineEntitlementSessionBuilder>(cdm)),
      mRecords(drmFolder, [this] { save(); }),
      mOutcomes(mRecords, weakTo(mOutcomes)),
      mOpener(mRecords, mOutcomes, std::move(cdm), mSessionBuilder),
      mOfflineLicences(mRecords, mOpener, mOutcomes, weakTo(mOfflineLicences)),
      mRenewal(mRecords, mOutcomes, mSessionBuilder, weakTo(mRenewal),
               weakTo<WidevineEntitlementSessionRenewal::Provider>(mRecords)) {}

WidevineEntitlementSessionFactory::~WidevineEntitlementSessionFactory() = default;

// ---------------------------------------------------------------------------
// The DRM session of a track.

std::shared_ptr<DRMSession> WidevineEntitlementSessionFactory::getSessionForTrack(
    const TrackURI& track, const std::vector<PSSH>& psshList, const std::string& keyId,
    const DRMSession::FailureCallback& onFailure) {
  mOfflineLicences.scheduleLicenseRefresh(track, psshList);

  const PSSH selected = mOpener.selectPssh(psshList, track);
  if (selected.getData().empty()) {
    ENGINE_LOG(error) << "Unable to find a valid entitlement session for track: " << track
                      << ", triggering a customer subscription sync now.";
    CustomerSubscription::syncCustomerSubscriptions();
    return nullptr;
  }
  if (mRecords.isPersistentSessionExpired(selected.getGroupKind())) {
    return std::make_shared<ExpiredDRMSession>(track.getURI(), onFailure);
  }

  std::shared_ptr<WidevineEntitlementSession> session =
      mOpener.usePersistentSession(track, selected, onFailure);
  const bool downloaded = WidevineEntitlementSessionOpener::isDownloadedTrack(track);
  if (!session && !downloaded) session = mRecords.useTemporarySession(track, selected);
  if (!session) {
    session = mOpener.createSession(
        track, selected, onFailure,
        downloaded ? WidevineDRMSession::kOffline : WidevineDRMSession::kTemporary,
        &onRefreshCompleted);
  }

  std::shared_ptr<WidevineEntitlementSubSession> subSession =
      session->createSubSession(track.getURI(), onFailure);
  subSession->update(selected, keyId);
  return subSession;
}

void WidevineEntitlementSessionFactory::downloadEntitlementLicenses(
    const TrackURI& track, const std::vector<PSSH>& psshList, const Callback& callback) {
  mOfflineLicences.downloadEntitlementLicenses(track, psshList, callback);
}

bool WidevineEntitlementSessionFactory::queryOfflineLicenses() {
  return mOfflineLicences.queryOfflineLicenses();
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
    const std::weak_ptr<WidevineEntitlementSessionFactory> weak =
        std::static_pointer_cast<WidevineEntitlementSessionFactory>(shared_from_this());
    Dispatcher::post(
        Dispatcher::kDRMThread,
        makeWeakPtrThunk(weak, &WidevineEntitlementSessionFactory::onStoredSessionsLoaded));
    return;
  }
  mRecords.markStoredSessionsLoaded();
  pruneStoredLicences();
  mRenewal.startUpdater();
}

}  // namespace plenkor
