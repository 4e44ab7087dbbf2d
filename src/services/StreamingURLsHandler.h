// Delivers the first streaming URL of a locator answer.
#pragma once

#include "services/LocatorCallbacks.h"
#include "services/UrlJSONResponseHandler.h"

namespace plenkor {

// Leaves reading the answer to its base and adds only where the URL is found and who receives it.
class StreamingURLsHandler : public UrlJSONResponseHandler {
 public:
  StreamingURLsHandler(const TrackURI& trackUri, const std::string& apiName,
                       LocatorCallbacks::StreamingUrlSuccess onSuccess,
                       LocatorCallbacks::Failure onFailure);

  void onFailure(const Error& error) override;
  void onValue(const std::string& value) override;

 private:
  // Owned by the handler; either may be empty, and its outcome is then dropped.
  LocatorCallbacks::StreamingUrlSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
};

}  // namespace plenkor
