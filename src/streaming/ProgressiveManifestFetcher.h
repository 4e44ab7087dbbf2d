// Finds out where a progressive track's file is downloaded from and delivers
// its ProgressiveManifest. For "coid" and "owned" tracks the locator service
// gives the streaming URL; for every other scheme ("http", "https") the track
// URI is the streaming URL and the manifest is delivered before fetch()
// returns. A refresh (refetch) renews the streaming URL of the given manifest
// in place and delivers that same manifest.
//
// Serves one fetch or one refresh; owned by a shared pointer, and a locator
// request in flight keeps it alive. The manifest callback runs on the thread
// that answered: the caller's for direct URLs, the locator client's otherwise.
#pragma once

#include "core/URI.h"
#include "formats/TrackManifestFetcher.h"

#include <functional>
#include <memory>

namespace plenkor {

class ProgressiveManifest;

class ProgressiveManifestFetcher : public TrackManifestFetcher {
 public:
  using UrlCallback = std::function<void(const URI&)>;
  // Asks for the streaming URL of a library track; ends in exactly one of the
  // two callbacks.
  using StreamingUrlSource =
      std::function<void(const URI& track, UrlCallback onUrl, FailureCallback onFailure)>;

  // Library streaming URLs come from `source`: by default the locator service.
  ProgressiveManifestFetcher(const URI& uri, ManifestCallback onManifest, FailureCallback onFailure,
                             StreamingUrlSource source = &requestFromLocator);
  ~ProgressiveManifestFetcher() override;

  void fetch() override;
  // Keeps `current` (a progressive manifest) to renew its streaming URL.
  void refetch(const std::shared_ptr<TrackManifest>& current) override;

  // The source in production: the locator service of the configured endpoints.
  static void requestFromLocator(const URI& track, UrlCallback onUrl, FailureCallback onFailure);

  // The locator's answer.
  void onStreamingURL(const URI& url);
  void deliverManifest(const URI& trackUri, const URI& streamingUri);

 private:
  const StreamingUrlSource mSource;
  std::shared_ptr<ProgressiveManifest> mManifest;
};

}  // namespace plenkor
