// Reads the answer to a streaming-status update. An answer that reports the
// concurrency limit is a success: the response's error tells the caller.
#pragma once

#include "services/JSONResponseBodyHandler.h"
#include "services/LocatorCallbacks.h"

namespace plenkor {

class UpdateStreamingStatusHandler : public JSONResponseBodyHandler {
 public:
  UpdateStreamingStatusHandler(const TrackURI& trackUri, const std::string& apiName,
                               LocatorCallbacks::UpdateStatusSuccess onSuccess,
                               LocatorCallbacks::Failure onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;

 private:
  LocatorCallbacks::UpdateStatusSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
};

}  // namespace plenkor
