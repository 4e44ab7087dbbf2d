#include "storage/ManifestIdentifier.h"

#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"

namespace plenkor {

ManifestIdentifier::ManifestIdentifier(const TrackURI& uri) : mUri(uri.getURI()) {
  requireValid(uri, "ManifestIdentifier");
  setKey(uri.getHost() + kKeySeparator + kManifestKeyWord);
}

}  // namespace plenkor
