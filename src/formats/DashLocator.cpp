#include "formats/DashLocator.h"

#include "core/Log.h"

#include <utility>

namespace plenkor {

namespace {

// Still to come with the locator client's manifest requests: until the
// client sends them, each operation logs its call and answers at once, on the
// caller's thread, with kServiceUnavailable, as the client's other
// unfinished operations do.
class LocatorServiceRoute : public DashLocator {
 public:
  void getDashManifestsV2(const TrackURI& uri, ManifestSuccess, Failure onFailure,
                          std::unique_ptr<Http::RetryPolicy>) override {
    unavailable("getDashManifestsV2", uri, onFailure);
  }
  void getOfflineDashManifestsV2(const TrackURI& uri, ManifestSuccess, Failure onFailure,
                                 const DownloadItem*, std::unique_ptr<Http::RetryPolicy>) override {
    unavailable("getOfflineDashManifestsV2", uri, onFailure);
  }
  void getOnDemandStreamingURLs(const TrackURI& uri, UrlSuccess, Failure onFailure,
                                std::unique_ptr<Http::RetryPolicy>) override {
    unavailable("getOnDemandStreamingURLs", uri, onFailure);
  }

 private:
  static void unavailable(const char* operation, const TrackURI& uri, const Failure& onFailure) {
    ENGINE_LOG(info) << "Vexl: " << operation << " for uri: " << uri.toString();
    onFailure(Error(Error::kServiceUnavailable));
  }
};

}  // namespace

std::shared_ptr<DashLocator> DashLocator::service() { return std::make_shared<LocatorServiceRoute>(); }

}  // namespace plenkor
