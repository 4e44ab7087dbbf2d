// The download reasons as the int32 codes that items, records and stores carry.
#pragma once

#include <plenkor/DownloadCoordinator.h>

#include <cstdint>

namespace plenkor {

inline constexpr int32_t kQuickPlayReason = static_cast<int32_t>(DownloadReason::QuickPlay);
inline constexpr int32_t kUserInitiatedReason = static_cast<int32_t>(DownloadReason::UserInitiated);

}  // namespace plenkor
