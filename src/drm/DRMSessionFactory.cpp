#include "drm/DRMSessionFactory.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineDRMSession.h"
#include "drm/WidevineEntitlementSessionFactory.h"
#include "services/CustomerSubscription.h"

#include <mutex>
#include <utility>

namespace plenkor {

namespace {

// Guards the pointers only: every operation copies the one it needs and
// works on its copy, so one that overlaps the shutdown finishes with the
// instance it took.
Mutex gDrmFactoryMutex;
std::shared_ptr<WidevineCDM> gDrmFactoryCdm PLENKOR_GUARDED_BY(gDrmFactoryMutex);
std::shared_ptr<WidevineEntitlementSessionFactory> gEntitlementFactory
    PLENKOR_GUARDED_BY(gDrmFactoryMutex);

}  // namespace

std::shared_ptr<WidevineCDM> DRMSessionFactory::getCdm() {
  MutexLock lock(gDrmFactoryMutex);
  return gDrmFactoryCdm;
}

std::shared_ptr<WidevineEntitlementSessionFactory> DRMSessionFactory::getEntitlementFactory() {
  MutexLock lock(gDrmFactoryMutex);
  return gDrmFactoryCdm ? gEntitlementFactory : nullptr;
}

bool DRMSessionFactory::isInitialized() { return getCdm() != nullptr; }

void DRMSessionFactory::init(const std::filesystem::path& drmFolder,
                             const std::string& deviceTypeId,
                             const EntitlementBuilderMaker& makeBuilder) {
  // Init and shutdown run during the engine's start and stop, one at a time.
  if (isInitialized()) return;
  auto cdm = std::make_shared<WidevineCDM>(drmFolder);
  cdm->initialize(deviceTypeId);
  auto entitlements = std::make_shared<WidevineEntitlementSessionFactory>(
      drmFolder, cdm, makeBuilder ? makeBuilder(cdm) : nullptr);
  {
    MutexLock lock(gDrmFactoryMutex);
    gDrmFactoryCdm = std::move(cdm);
    gEntitlementFactory = entitlements;
  }
  entitlements->start();
}

std::shared_ptr<DRMSession> DRMSessionFactory::createDrmSession(
    const TrackURI& uri, const std::vector<PSSH>& psshList, const std::string& defaultKeyId,
    DRMSession::FailureCallback onFailure) {
  std::shared_ptr<WidevineCDM> cdm = getCdm();
  if (!cdm) {
    ENGINE_LOG(error) << "Failed to create drm session for: " << uri;
    return nullptr;
  }
  if (psshList.empty()) {
    ENGINE_LOG(error) << "Failed to create drm session becasue the pssh list is empty for: " << uri;
    return nullptr;
  }
  if (PSSH::hasEntitlementPssh(psshList)) {
    std::shared_ptr<WidevineEntitlementSessionFactory> entitlements = getEntitlementFactory();
    if (!entitlements) return nullptr;
    return entitlements->getSessionForTrack(uri, psshList, defaultKeyId, onFailure);
  }
  std::shared_ptr<WidevineDRMSession> session =
      cdm->createDrmSession(uri, WidevineDRMSession::kTemporary, std::move(onFailure));
  if (!session) return nullptr;
  // Only the first header starts the session; further ones name the same keys.
  session->initialize(PSSH(psshList.front().getData()), defaultKeyId);
  return session;
}

bool DRMSessionFactory::queryOfflineLicenses() {
  std::shared_ptr<WidevineEntitlementSessionFactory> entitlements = getEntitlementFactory();
  if (!entitlements) {
    ENGINE_LOG(error) << "Failed to query offline licenses";
    return false;
  }
  return entitlements->queryOfflineLicenses();
}

void DRMSessionFactory::refreshOfflineLicense(const TrackURI& uri,
                                              const std::vector<PSSH>& psshList,
                                              Completion completion) {
  std::shared_ptr<WidevineEntitlementSessionFactory> entitlements = getEntitlementFactory();
  if (!entitlements) {
    ENGINE_LOG(error) << "Failed to refresh offline license";
    completion(Error(Error::kInternalError));
    return;
  }
  if (!PSSH::hasEntitlementPssh(psshList)) {
    ENGINE_LOG(error) << "No entitlement pssh found in pssh_list";
    completion(Error(Error::kInternalError));
    return;
  }
  // Which group's licence can be had follows the customer's tiers, and they
  // read as none until their stored record has been read: a licence asked
  // for just after start-up waits for that read rather than failing for a
  // tier the customer holds.
  if (!CustomerSubscription::isStoredRecordRead()) {
    ENGINE_LOG(debug) << "The licence for " << uri << " waits for the stored customer tiers";
    CustomerSubscription::whenStoredRecordRead([entitlements, uri, psshList, completion] {
      Dispatcher::post(Dispatcher::kDRMThread, [entitlements, uri, psshList, completion] {
        entitlements->downloadEntitlementLicenses(uri, psshList, completion);
      });
    });
    return;
  }
  entitlements->downloadEntitlementLicenses(uri, psshList, completion);
}

void DRMSessionFactory::clearDrmData() {
  std::shared_ptr<WidevineEntitlementSessionFactory> entitlements = getEntitlementFactory();
  if (!entitlements) {
    ENGINE_LOG(error) << "Cannot clear DRM data with an uninitialized DRMSessionFactory!";
    return;
  }
  entitlements->clearSessionData();
}

void DRMSessionFactory::shutdown() {
  std::shared_ptr<WidevineCDM> cdm;
  std::shared_ptr<WidevineEntitlementSessionFactory> entitlements;
  {
    MutexLock lock(gDrmFactoryMutex);
    cdm = std::move(gDrmFactoryCdm);
    gDrmFactoryCdm.reset();
    entitlements = std::move(gEntitlementFactory);
    gEntitlementFactory.reset();
  }
  if (!cdm) return;
  if (entitlements) entitlements->shutdown();
  entitlements.reset();
  cdm->shutdown();
}

}  // namespace plenkor
