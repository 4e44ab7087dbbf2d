#include "drm/DRMSessionFactory.h"

#include "core/Log.h"
#include "drm/WidevineCDM.h"
#include "drm/WidevineDRMSession.h"

#include <mutex>
#include <utility>

namespace plenkor {

namespace {

// Guards the pointer only: every operation copies it and works on its copy,
// so one that overlaps the shutdown finishes with the adapter it took.
std::mutex gDrmFactoryMutex;
std::shared_ptr<WidevineCDM> gDrmFactoryCdm;

}  // namespace

std::shared_ptr<WidevineCDM> DRMSessionFactory::getCdm() {
  std::lock_guard<std::mutex> lock(gDrmFactoryMutex);
  return gDrmFactoryCdm;
}

bool DRMSessionFactory::isInitialized() { return getCdm() != nullptr; }

void DRMSessionFactory::init(const std::filesystem::path& drmFolder, const std::string& deviceTypeId) {
  // Init and shutdown run during the engine's start and stop, one at a time.
  if (isInitialized()) return;
  auto cdm = std::make_shared<WidevineCDM>(drmFolder);
  cdm->initialize(deviceTypeId);
  std::lock_guard<std::mutex> lock(gDrmFactoryMutex);
  gDrmFactoryCdm = std::move(cdm);
}

std::shared_ptr<DRMSession> DRMSessionFactory::createDrmSession(const TrackURI& uri,
                                                                const std::vector<PSSH>& psshList,
                                                                const std::string& defaultKeyId,
                                                                DRMSession::FailureCallback onFailure) {
  std::shared_ptr<WidevineCDM> cdm = getCdm();
  if (!cdm) {
    ENGINE_LOG(error) << "Failed to create drm session for: " << uri.toString();
    return nullptr;
  }
  if (psshList.empty()) {
    ENGINE_LOG(error) << "Failed to create drm session becasue the pssh list is empty for: " << uri.toString();
    return nullptr;
  }
  if (PSSH::hasEntitlementPssh(psshList)) {
    ENGINE_LOG(error) << "No entitlement session available for: " << uri.toString();
    return nullptr;
  }
  std::shared_ptr<WidevineDRMSession> session =
      cdm->createDrmSession(uri, WidevineDRMSession::kTemporary, std::move(onFailure));
  if (!session) return nullptr;
  // Only the first header starts the session; further ones name the same keys.
  session->initialize(PSSH(psshList.front().getData()), defaultKeyId);
  return session;
}

bool DRMSessionFactory::queryOfflineLicenses() {
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Failed to query offline licenses";
    return false;
  }
  // Offline licences are entitlement licences, none of which is kept yet.
  return false;
}

void DRMSessionFactory::refreshOfflineLicense(const TrackURI& /*uri*/, const std::vector<PSSH>& psshList,
                                              Completion completion) {
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Failed to refresh offline license";
    completion(Error(Error::kInternalError));
    return;
  }
  if (!PSSH::hasEntitlementPssh(psshList)) {
    ENGINE_LOG(error) << "No entitlement pssh found in pssh_list";
    completion(Error(Error::kInternalError));
    return;
  }
  ENGINE_LOG(error) << "No entitlement session available to refresh the offline license";
  completion(Error(Error::kInternalError));
}

void DRMSessionFactory::clearDrmData() {
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Cannot clear DRM data with an uninitialized DRMSessionFactory!";
  }
  // No entitlement sessions are stored yet: nothing to wipe.
}

void DRMSessionFactory::shutdown() {
  std::shared_ptr<WidevineCDM> cdm;
  {
    std::lock_guard<std::mutex> lock(gDrmFactoryMutex);
    cdm = std::move(gDrmFactoryCdm);
    gDrmFactoryCdm.reset();
  }
  if (cdm) cdm->shutdown();
}

}  // namespace plenkor
