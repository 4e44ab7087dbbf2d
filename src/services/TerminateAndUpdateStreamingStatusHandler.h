// Reads the answer to a request that ends another device's stream: its
// status at the root decides.
#pragma once

#include "services/LocatorCallbacks.h"
#include "services/UrlJSONResponseHandler.h"

namespace plenkor {

class TerminateAndUpdateStreamingStatusHandler : public UrlJSONResponseHandler {
 public:
  TerminateAndUpdateStreamingStatusHandler(const TrackURI& trackUri, const std::string& apiName,
                                           LocatorCallbacks::TerminateSuccess onSuccess,
                                           LocatorCallbacks::Failure onFailure);

  std::string statusCodePointer() const override;
  std::string statusMessagePointer() const override;
  // A status that maps to an error fails; any other status succeeds; no
  // status is a parse failure.
  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  void onValue(const std::string& value) override;

 private:
  LocatorCallbacks::TerminateSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
};

}  // namespace plenkor
