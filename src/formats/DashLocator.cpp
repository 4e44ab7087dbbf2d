#include "formats/DashLocator.h"

#include "config/Config.h"
#include "services/SondrelLocatorService.h"

#include <utility>

namespace plenkor {

namespace {

// The locator service client, made from the endpoints as they stand at each
// call so a marketplace change reaches the next request.
class LocatorServiceRoute : public DashLocator {
 public:
  void getDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                          std::unique_ptr<Http::RetryPolicy> policy) override {
    client().getDashManifestsV2(uri, std::move(onSuccess), std::move(onFailure), std::move(policy));
  }
  void getOfflineDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                                 const DownloadItem* /*item*/,
                                 std::unique_ptr<Http::RetryPolicy> policy) override {
    client().getOfflineDashManifestsV2(uri, std::move(onSuccess), std::move(onFailure),
                                       std::move(policy));
  }
  void getOnDemandStreamingURLs(const TrackURI& uri, UrlSuccess onSuccess, Failure onFailure,
                                std::unique_ptr<Http::RetryPolicy> policy) override {
    client().getOnDemandStreamingURLs(uri, std::move(onSuccess), std::move(onFailure),
                                      std::move(policy));
  }

 private:
  static SondrelLocatorService client() { return SondrelLocatorService(Config::getEndpoints()); }
};

}  // namespace

std::shared_ptr<DashLocator> DashLocator::service() {
  return std::make_shared<LocatorServiceRoute>();
}

}  // namespace plenkor
