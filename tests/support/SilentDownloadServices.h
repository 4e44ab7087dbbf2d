// Download services whose library and locator never answer (the DRM layer is
// the real one): a started download stays where its start left it. Shared by
// the download tests and the benchmarks, which must never leave the host.
#pragma once

#include "downloads/DownloadServices.h"
#include "formats/DashLocator.h"
#include "network/RetryPolicy.h"

#include <memory>
#include <string>

namespace plenkor {
namespace test {

class SilentDashLocator : public DashLocator {
 public:
  void getDashManifestsV2(const TrackURI&, ManifestSuccess, Failure,
                          std::unique_ptr<Http::RetryPolicy>) override {}
  void getOfflineDashManifestsV2(const TrackURI&, ManifestSuccess, Failure, const DownloadItem*,
                                 std::unique_ptr<Http::RetryPolicy>) override {}
  void getOnDemandStreamingURLs(const TrackURI&, UrlSuccess, Failure,
                                std::unique_ptr<Http::RetryPolicy>) override {}
};

inline DownloadServices silentDownloadServices() {
  DownloadServices services = DownloadServices::live();
  services.getDownloadUrls = [](const std::string&, DownloadServices::ValueCallback,
                                DownloadServices::FailureCallback,
                                std::unique_ptr<Http::RetryPolicy>) {};
  services.getTracksById = services.getDownloadUrls;
  services.locator = std::make_shared<SilentDashLocator>();
  return services;
}

}  // namespace test
}  // namespace plenkor
