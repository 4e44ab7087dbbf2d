#include "drm/DRMSessionFactory.h"

#include "core/Log.h"

#include <memory>
#include <mutex>
#include <utility>

namespace plenkor {

namespace {

std::mutex gMutex;
std::unique_ptr<DRMSessionFactory> gInstance;

}  // namespace

DRMSessionFactory::DRMSessionFactory(std::filesystem::path drmFolder, std::string deviceTypeId,
                                     std::string deviceId)
    : mDrmFolder(std::move(drmFolder)),
      mDeviceTypeId(std::move(deviceTypeId)),
      mDeviceId(std::move(deviceId)) {}

void DRMSessionFactory::init(const std::filesystem::path& drmFolder,
                             const std::string& deviceTypeId, const std::string& deviceId) {
  std::unique_ptr<DRMSessionFactory> fresh(new DRMSessionFactory(drmFolder, deviceTypeId, deviceId));
  std::lock_guard<std::mutex> lock(gMutex);
  gInstance = std::move(fresh);
}

bool DRMSessionFactory::isInitialized() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gInstance != nullptr;
}

std::shared_ptr<DRMSession> DRMSessionFactory::createDrmSession(
    const TrackURI& uri, const std::vector<PSSH>& psshList, const std::string& /*defaultKeyId*/,
    DRMSession::FailureCallback /*onFailure*/) {
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Failed to create drm session for: " << uri.toString();
    return nullptr;
  }
  if (psshList.empty()) {
    ENGINE_LOG(error) << "Failed to create drm session becasue the pssh list is empty for: "
                      << uri.toString();
    return nullptr;
  }
  ENGINE_LOG(error) << "Widevine CDM instance not initialized";
  return nullptr;
}

void DRMSessionFactory::clearDrmData() {
  if (!isInitialized()) {
    ENGINE_LOG(error) << "Cannot clear DRM data with an uninitialized DRMSessionFactory!";
  }
}

bool DRMSessionFactory::queryOfflineLicenses() {
  if (!isInitialized()) ENGINE_LOG(error) << "Failed to query offline licenses";
  return false;
}

void DRMSessionFactory::shutdown() {
  std::lock_guard<std::mutex> lock(gMutex);
  gInstance.reset();
}

}  // namespace plenkor
