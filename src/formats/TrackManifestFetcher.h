// The base of every manifest fetcher: made for one URI with a manifest and a
// failure callback, it fetches and parses the manifest and can fetch it again
// for a refresh. A fetch ends in exactly one of the two callbacks, on the
// thread that completed it; receivers that need another thread post there.
//
// Always owned by a shared pointer: a fetch in flight holds the fetcher
// through shared_from_this(), so its creator may drop it right after fetch().
#pragma once

#include "core/Error.h"
#include "core/URI.h"

#include <functional>
#include <memory>

namespace plenkor {

class TrackManifest;

class TrackManifestFetcher : public std::enable_shared_from_this<TrackManifestFetcher> {
 public:
  using ManifestCallback = std::function<void(std::shared_ptr<TrackManifest>)>;
  using FailureCallback = std::function<void(const Error&)>;

  TrackManifestFetcher(const URI& uri, ManifestCallback onManifest, FailureCallback onFailure);
  virtual ~TrackManifestFetcher();

  TrackManifestFetcher(const TrackManifestFetcher&) = delete;
  TrackManifestFetcher& operator=(const TrackManifestFetcher&) = delete;

  virtual void fetch() = 0;
  // Fetches again for a refresh; here the current manifest is not needed.
  virtual void refetch(const std::shared_ptr<TrackManifest>& current);

 protected:
  URI mURI;
  ManifestCallback mOnManifest;
  FailureCallback mOnFailure;
};

}  // namespace plenkor
