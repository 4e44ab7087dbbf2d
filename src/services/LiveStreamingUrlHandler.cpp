/*
 * Delivers the address of a live stream together with its start and expiration times. onDocument
 * reads the two times first and keeps them in members, then lets the base class look up the URL;
 * onValue joins the three for the success callback. One handler therefore serves one answer at a
 * time.
 */
#include "services/LiveStreamingUrlHandler.h"

#include "core/Log.h"

#include <utility>

namespace plenkor {

// The pointer names the first URL of the first content response, the same entry from which
// onDocument takes the times.
LiveStreamingUrlHandler::LiveStreamingUrlHandler(
    const TrackURI& trackUri, const std::string& apiName,
    LocatorCallbacks::LiveStreamingUrlSuccess onSuccess, LocatorCallbacks::Failure onFailure)
    : UrlJSONResponseHandler(trackUri, apiName, "/contentResponseList/0/urlList/0"),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

void LiveStreamingUrlHandler::onComplete(const Http::Request& request, const Http::Response& info) {
  ENGINE_LOG(trace) << " Handling JSON Response for track uri " << loggableTrackUri();
  // A request that failed in the network ends with that failure, as every
  // locator answer does: its empty body is no parse failure.
  UrlJSONResponseHandler::onComplete(request, info);
}

void LiveStreamingUrlHandler::onDocument(const rapidjson::Document& document) {
  const rapidjson::Value* start =
      resolvePointer(document, "/contentResponseList/0/streamStartTime");
  const rapidjson::Value* expiration =
      resolvePointer(document, "/contentResponseList/0/expiration");
  // Only whole numbers that a signed 64-bit integer holds are times.
  if (start != nullptr && start->IsInt64() && expiration != nullptr && expiration->IsInt64()) {
    // Stored before the base class's onDocument runs, because onValue passes them on with the URL.
    mStreamStartTime = start->GetInt64();
    mExpiration = expiration->GetInt64();
    ENGINE_LOG(info) << "Vexl Response for uri: " << loggableTrackUri()
                     << " has start time: " << mStreamStartTime
                     << " and expiration time: " << mExpiration;
    UrlJSONResponseHandler::onDocument(document);
    return;
  }
  // The pointers tell the two causes apart: a null one means the member is missing, any other that
  // it was found. A time such as 1.5 or "12" is found and still refused.
  ENGINE_LOG(error) << "Vexl Response for uri: " << loggableTrackUri()
                    << " has start time ptr: " << static_cast<const void*>(start)
                    << " and expiration time ptr: " << static_cast<const void*>(expiration);
  // One unusable time is enough to end here, even if the answer holds a URL.
  handleMissingValue(document);
}

void LiveStreamingUrlHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

void LiveStreamingUrlHandler::onValue(const std::string& value) {
  if (mOnSuccess) mOnSuccess(URI(value), mStreamStartTime, mExpiration);
}

}  // namespace plenkor
