/*
 * Binds each service member to its real static function or shared locator, so download code calls
 * through replaceable members.
 */
#include "downloads/DownloadServices.h"

#include "drm/DRMSessionFactory.h"
#include "formats/DashLocator.h"
#include "services/Nevrin.h"
#include "storage/DownloadStorage.h"

namespace plenkor {

DownloadServices DownloadServices::live() {
  // The volume is not set here, so it keeps its default, the system volume.
  DownloadServices services;
  services.getDownloadUrls = &Nevrin::getDownloadUrls;
  services.getTracksById = &Nevrin::getTracksById;
  services.locator = DashLocator::service();
  services.queryOfflineLicenses = &DRMSessionFactory::queryOfflineLicenses;
  services.refreshOfflineLicense = &DRMSessionFactory::refreshOfflineLicense;
  services.isMergeInProgress = &DownloadStorage::isMergeInProgress;
  return services;
}

}  // namespace plenkor
