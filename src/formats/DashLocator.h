// The locator-service operations through which the DASH manifest fetcher
// gets a catalogue track's manifest, or the URL of a static media id's
// manifest. The service form makes the locator-service client from a copy of
// the endpoints for each call; a fetcher may be given another (tests do).
// Every operation ends in exactly one of its two callbacks.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "network/RetryPolicy.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

struct DownloadItem;

class DashLocator {
 public:
  // The manifest text and the catalogue id the service substituted, if any.
  using ManifestSuccess =
      std::function<void(const std::string&, const std::optional<std::string>&)>;
  using UrlSuccess = std::function<void(const URI&)>;
  using Failure = std::function<void(const Error&)>;

  virtual ~DashLocator() = default;

  virtual void getDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                                  std::unique_ptr<Http::RetryPolicy> policy) = 0;
  // With an item the service's answer is kept in the item's download folder;
  // the item is read during the call only.
  virtual void getOfflineDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess,
                                         Failure onFailure, const DownloadItem* item,
                                         std::unique_ptr<Http::RetryPolicy> policy) = 0;
  virtual void getOnDemandStreamingURLs(const TrackURI& uri, UrlSuccess onSuccess,
                                        Failure onFailure,
                                        std::unique_ptr<Http::RetryPolicy> policy) = 0;

  // The locator service itself.
  static std::shared_ptr<DashLocator> service();
};

}  // namespace plenkor
