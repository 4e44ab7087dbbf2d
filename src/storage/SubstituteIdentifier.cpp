/*
 * Forms the key from a fixed word and the host, and keeps the URI beside it.
 */
#include "storage/SubstituteIdentifier.h"

#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"

namespace plenkor {

SubstituteIdentifier::SubstituteIdentifier(const TrackURI& uri) : mUri(uri.getURI()) {
  setKey(std::string(kSubstituteKeyWord) + kKeySeparator + uri.getHost());
}

}  // namespace plenkor
