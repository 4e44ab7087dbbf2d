// Delivers the URL of a live stream with the stream's start time and the
// URL's expiration; an answer without both times delivers no URL.
#pragma once

#include "services/LocatorCallbacks.h"
#include "services/UrlJSONResponseHandler.h"

#include <cstdint>

namespace plenkor {

class LiveStreamingUrlHandler : public UrlJSONResponseHandler {
 public:
  LiveStreamingUrlHandler(const TrackURI& trackUri, const std::string& apiName,
                          LocatorCallbacks::LiveStreamingUrlSuccess onSuccess,
                          LocatorCallbacks::Failure onFailure);

  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // Takes the two times, then delivers the URL as the base does.
  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  void onValue(const std::string& value) override;

 private:
  LocatorCallbacks::LiveStreamingUrlSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
  int64_t mStreamStartTime = 0;
  int64_t mExpiration = 0;
};

}  // namespace plenkor
