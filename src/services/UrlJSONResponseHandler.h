// The base of the locator answer handlers that deliver one string (a
// manifest, a streaming URL, a licence) found at a fixed JSON pointer. Each
// answer also records a delivery metrics event.
#pragma once

#include "services/JSONResponseBodyHandler.h"

#include <string>

namespace plenkor {

class UrlJSONResponseHandler : public JSONResponseBodyHandler {
 public:
  // valuePointer: where the concrete handler's string stands in the answer.
  UrlJSONResponseHandler(const TrackURI& trackUri, const std::string& apiName,
                         const std::string& valuePointer);

  // Reports the delivery metrics, then completes as the base does.
  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // A non-empty string at the value pointer goes to onValue; anything else to
  // handleMissingValue.
  void onDocument(const rapidjson::Document& document) override;

  virtual void onValue(const std::string& value) = 0;

 protected:
  // Why no string could be delivered: the answer's own error when it carries
  // one, kUnrecognizedResponseStructure when the value is missing or is not
  // what a string stands for (an array or object with elements, a number, a
  // boolean), kEmptyManifestList when it is empty ("", null, [] or {}).
  void handleMissingValue(const rapidjson::Document& document);
  // One request-failed event for a network failure; otherwise one response
  // event followed by the service-phase track-load event.
  void reportDeliveryMetrics(const Http::Response& info);

 private:
  std::string mValuePointer;
};

}  // namespace plenkor
