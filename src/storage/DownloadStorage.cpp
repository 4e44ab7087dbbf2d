#include "storage/DownloadStorage.h"

#include "core/Log.h"

namespace plenkor {

bool DownloadStorage::isInitialized() { return false; }

bool DownloadStorage::isTrackInQuickplayStore(const TrackURI& /*uri*/, PlayerAudioQuality /*quality*/) {
  if (!isInitialized()) {
    ENGINE_LOG(error)
        << "Attempting to see if a track exists in the quickplay store on an uninitialized instance";
    return false;
  }
  return false;
}

PlayerAudioQuality DownloadStorage::getTrackQuality(const URI& /*uri*/) {
  return PlayerAudioQuality::Unknown;
}

bool DownloadStorage::findTrack(const URI& /*uri*/, PlayerAudioQuality /*quality*/) { return false; }

}  // namespace plenkor
