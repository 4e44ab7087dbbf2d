// Delivers the DASH manifest of a locator answer, without its line feeds, with
// the substitute identifier the service may have chosen.
#pragma once

#include "services/LocatorCallbacks.h"
#include "services/UrlJSONResponseHandler.h"

namespace plenkor {

class DASHManifestHandler : public UrlJSONResponseHandler {
 public:
  DASHManifestHandler(const TrackURI& trackUri, const std::string& apiName,
                      LocatorCallbacks::DashManifestSuccess onSuccess,
                      LocatorCallbacks::Failure onFailure);

  std::string statusCodePointer() const override;
  std::string statusMessagePointer() const override;
  void onFailure(const Error& error) override;
  void onValue(const std::string& value) override;

 private:
  LocatorCallbacks::DashManifestSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
};

}  // namespace plenkor
