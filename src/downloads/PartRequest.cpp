/*
 * Builds one ranged request without sending it: the manifest's track URI and the item's quality
 * give a storage key, the key names the destination file, and the manifest gives the URL. The key
 * is checked before it becomes part of a path.
 */
#include "downloads/PartRequest.h"

#include "core/TrackURI.h"
#include "downloads/DownloadItem.h"
#include "formats/TrackManifest.h"
#include "services/Nevrin.h"
#include "storage/TrackAudioIdentifier.h"

#include <stdexcept>
#include <string>

namespace plenkor {

Http::Request partRequest(const DownloadItem& item, const std::shared_ptr<TrackManifest>& manifest,
                          uint64_t firstByte, uint64_t lastByte) {
  const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()),
                                 static_cast<PlayerAudioQuality>(item.mQuality));
  const std::string fileName = key.getKey();
  // The name comes from the track's host: it must stay a plain name inside
  // the item's folder.
  if (fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos ||
      fileName == "." || fileName == "..") {
    throw std::runtime_error("Track audio key is not a plain file name: " + fileName);
  }
  // The same mQuality chose the key above, so the file name and the URL belong to one quality.
  const int32_t qualityIndex = manifest->getQualityIndex(item.mQuality);
  Http::Request request(manifest->getFragment(0, qualityIndex).uri);
  request.setDownloadPath(item.mDownloadFolder / fileName);
  Nevrin::replaceRangeHeader(request, firstByte, lastByte);
  return request;
}

}  // namespace plenkor
