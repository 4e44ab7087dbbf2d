// The process-wide DRM session factory: the content-decryption module's
// adapter and the entitlement sessions made through it.
//
// Still to come with the DRM work: creating and initialising the module's
// adapter on the folder, the entitlement-session factory, clearing stored
// session data and shutting both down. For now init only records the folder
// and the device identity, so that the engine's initialisation can name them.
#pragma once

#include "core/TrackURI.h"
#include "drm/DRMSession.h"
#include "drm/PSSH.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class DRMSessionFactory {
 public:
  // Any thread; a factory that exists is replaced.
  static void init(const std::filesystem::path& drmFolder, const std::string& deviceTypeId,
                   const std::string& deviceId);
  static bool isInitialized();
  // A session for the track's protection group, or none (logged). Until the
  // module adapter exists there is no module to make one with, so every
  // request answers none; the session would call onFailure on the DRM
  // thread when its module session fails.
  static std::shared_ptr<DRMSession> createDrmSession(const TrackURI& uri,
                                                      const std::vector<PSSH>& psshList,
                                                      const std::string& defaultKeyId,
                                                      DRMSession::FailureCallback onFailure);
  // Wipes the stored session data (none is stored yet); logs when the
  // factory is not initialised.
  static void clearDrmData();
  // Whether persistent offline licences are on the device: false, with an
  // error line, when the factory is not initialised, and false until the
  // entitlement sessions exist.
  static bool queryOfflineLicenses();
  // Drops the factory; does nothing when it is gone.
  static void shutdown();

  DRMSessionFactory(const DRMSessionFactory&) = delete;
  DRMSessionFactory& operator=(const DRMSessionFactory&) = delete;

 private:
  DRMSessionFactory(std::filesystem::path drmFolder, std::string deviceTypeId,
                    std::string deviceId);

  std::filesystem::path mDrmFolder;
  std::string mDeviceTypeId;
  std::string mDeviceId;
};

}  // namespace plenkor
