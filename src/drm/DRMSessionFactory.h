// The process-wide DRM session factory: the content-decryption module's
// adapter and the entitlement sessions made through it.
//
// Still to come with the DRM work: creating and initialising the module's
// adapter on the folder, the entitlement-session factory, clearing stored
// session data and shutting both down. For now init only records the folder
// and the device identity, so that the engine's initialisation can name them.
#pragma once

#include <filesystem>
#include <string>

namespace plenkor {

class DRMSessionFactory {
 public:
  // Any thread; a factory that exists is replaced.
  static void init(const std::filesystem::path& drmFolder, const std::string& deviceTypeId,
                   const std::string& deviceId);
  static bool isInitialized();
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
