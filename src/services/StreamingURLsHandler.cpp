/*
 * Passes the base's two outcomes to the caller's callbacks, turning the value found into a URI; an
 * empty callback drops its outcome.
 */
#include "services/StreamingURLsHandler.h"

#include <utility>

namespace plenkor {

// The JSON pointer takes index 0 of both arrays, so later responses and URLs are ignored.
StreamingURLsHandler::StreamingURLsHandler(const TrackURI& trackUri, const std::string& apiName,
                                           LocatorCallbacks::StreamingUrlSuccess onSuccess,
                                           LocatorCallbacks::Failure onFailure)
    : UrlJSONResponseHandler(trackUri, apiName, "/contentResponseList/0/urlList/0"),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

void StreamingURLsHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

void StreamingURLsHandler::onValue(const std::string& value) {
  if (mOnSuccess) mOnSuccess(URI(value));
}

}  // namespace plenkor
