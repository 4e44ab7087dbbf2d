// Delivers the DASH manifest of a locator answer, without its line feeds, with
// the substitute identifier the service may have chosen.
#pragma once

#include "downloads/DownloadItem.h"
#include "services/LocatorCallbacks.h"
#include "services/UrlJSONResponseHandler.h"

#include <optional>

namespace plenkor {

class DASHManifestHandler : public UrlJSONResponseHandler {
 public:
  DASHManifestHandler(const TrackURI& trackUri, const std::string& apiName,
                      LocatorCallbacks::DashManifestSuccess onSuccess,
                      LocatorCallbacks::Failure onFailure,
                      std::optional<DownloadItem> downloadItem = std::nullopt);

  std::string statusCodePointer() const override;
  std::string statusMessagePointer() const override;
  void onFailure(const Error& error) override;
  void onValue(const std::string& value) override;

 private:
  LocatorCallbacks::DashManifestSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
  // The download the manifest is for; kept for the caller, not read here.
  std::optional<DownloadItem> mDownloadItem;
};

}  // namespace plenkor
