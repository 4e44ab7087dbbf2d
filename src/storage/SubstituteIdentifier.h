// The key of a track's stored substitute catalogue identifier.
#pragma once

#include "core/URI.h"
#include "storage/StorageIdentifier.h"

namespace plenkor {

class TrackURI;

// "substitute" "." host. Accepts any track URI, also one that is not valid.
class SubstituteIdentifier : public StorageIdentifier {
 public:
  explicit SubstituteIdentifier(const TrackURI& uri);

  const URI& getURI() const { return mUri; }

 private:
  URI mUri;
};

}  // namespace plenkor
