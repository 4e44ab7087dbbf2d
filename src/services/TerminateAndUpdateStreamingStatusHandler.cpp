/*
 * Decides whether a request to end another device's stream succeeded, from the root status alone.
 * onDocument replaces the inherited search for a string value, so of the two callbacks at most one
 * is called for a document, and an unset callback is skipped.
 */
#include "services/TerminateAndUpdateStreamingStatusHandler.h"

#include <utility>

namespace plenkor {

TerminateAndUpdateStreamingStatusHandler::TerminateAndUpdateStreamingStatusHandler(
    const TrackURI& trackUri, const std::string& apiName,
    LocatorCallbacks::TerminateSuccess onSuccess, LocatorCallbacks::Failure onFailure)
    : UrlJSONResponseHandler(trackUri, apiName, "/statusCode"),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

std::string TerminateAndUpdateStreamingStatusHandler::statusCodePointer() const {
  return "/statusCode";
}

std::string TerminateAndUpdateStreamingStatusHandler::statusMessagePointer() const {
  return "/statusMessage";
}

void TerminateAndUpdateStreamingStatusHandler::onDocument(const rapidjson::Document& document) {
  // An answer that is no object is not the service's at all.
  if (!document.IsObject()) {
    onFailure(Error(Error::kUnrecognizedResponseStructure));
    return;
  }
  const rapidjson::Value* status = resolvePointer(document, statusCodePointer());
  // The status must be a non-empty string before it is mapped: {"statusCode":""} or
  // {"statusCode":5} ends as kJSONParseError, whereas a root such as [] has already ended as
  // kUnrecognizedResponseStructure.
  if (status == nullptr || !status->IsString() || status->GetStringLength() == 0) {
    onFailure(Error(Error::kJSONParseError));
    return;
  }
  // Exactly one outcome: a caller told of a failure is not told of success.
  const Error error = mapDocumentError(document);
  if (error != Error::kNoError) {
    onFailure(error);
    return;
  }
  if (mOnSuccess) mOnSuccess();
}

void TerminateAndUpdateStreamingStatusHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

// Needed because the base declares it pure virtual; onDocument here does not call it.
void TerminateAndUpdateStreamingStatusHandler::onValue(const std::string& /*value*/) {}

}  // namespace plenkor
