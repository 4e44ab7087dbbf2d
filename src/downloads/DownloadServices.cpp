#include "downloads/DownloadServices.h"

#include "drm/DRMSessionFactory.h"
#include "formats/DashLocator.h"
#include "services/Nevrin.h"

namespace plenkor {

DownloadServices DownloadServices::live() {
  DownloadServices services;
  services.getDownloadUrls = &Nevrin::getDownloadUrls;
  services.getTracksById = &Nevrin::getTracksById;
  services.locator = DashLocator::service();
  services.queryOfflineLicenses = &DRMSessionFactory::queryOfflineLicenses;
  services.refreshOfflineLicense = &DRMSessionFactory::refreshOfflineLicense;
  return services;
}

}  // namespace plenkor
