/*
 * Hands the address to the base manifest and answers every fetcher request with null.
 */
#include "streaming/LocalManifest.h"

namespace plenkor {

LocalManifest::LocalManifest(const URI& uri) : TrackManifest(uri) {}

LocalManifest::~LocalManifest() = default;

std::shared_ptr<TrackManifestFetcher> LocalManifest::createFetcher(const URI& /*uri*/,
                                                                   ManifestCallback /*onManifest*/,
                                                                   FailureCallback /*onFailure*/) {
  // Neither callback is kept or called, so a caller must check for null.
  return nullptr;
}

}  // namespace plenkor
