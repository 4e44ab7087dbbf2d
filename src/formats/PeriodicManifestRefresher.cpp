#include "formats/PeriodicManifestRefresher.h"

#include "config/SettingsKeys.h"

namespace plenkor {

void PeriodicManifestRefresher::start() {
  mRefreshDelay = settings::kDeviceManifestRefreshDelay.get();
  mStarted = true;
}

}  // namespace plenkor
