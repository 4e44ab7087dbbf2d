// The record of one download of a track for offline use.
#pragma once

#include "core/URI.h"

#include <cstdint>
#include <filesystem>

namespace plenkor {

struct DownloadItem {
  // The track; its host is the track's identifier, its scheme the kind.
  URI mTrackUri;
  // The folder the download is written into.
  std::filesystem::path mDownloadFolder;
  // The audio quality chosen for the download; 0 until one is chosen.
  int32_t mQuality = 0;
};

}  // namespace plenkor
