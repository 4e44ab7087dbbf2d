// The ranged request for one part of a DASH download: the bytes of the
// track's own file that the part stores.
#pragma once

#include "network/Request.h"

#include <cstdint>
#include <memory>

namespace plenkor {

struct DownloadItem;
class TrackManifest;

// The request for bytes first..last (inclusive) of the item's quality of the
// track: the first fragment's URL of that quality, a "Range" header and a
// destination in the item's folder named by the part's storage key. Neither
// authenticated nor sent. Throws std::runtime_error when the manifest's
// track URI is not a valid track URI or gives no plain file name.
Http::Request partRequest(const DownloadItem& item, const std::shared_ptr<TrackManifest>& manifest,
                          uint64_t firstByte, uint64_t lastByte);

}  // namespace plenkor
