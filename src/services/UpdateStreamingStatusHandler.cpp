#include "services/UpdateStreamingStatusHandler.h"

#include "core/Log.h"
#include "services/JSONStateMachine.h"
#include "services/UpdateStreamingStatusResponseStates.h"

#include <utility>

namespace plenkor {

UpdateStreamingStatusHandler::UpdateStreamingStatusHandler(
    const TrackURI& trackUri, const std::string& apiName,
    LocatorCallbacks::UpdateStatusSuccess onSuccess, LocatorCallbacks::Failure onFailure)
    : JSONResponseBodyHandler(trackUri, apiName),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

void UpdateStreamingStatusHandler::onDocument(const rapidjson::Document& document) {
  using Response = Vexl::UpdateStreamingStatusResponse;
  Response response;
  JSON::StateMachine<Response, Response::UpdateStreamingStatusResponseState> machine(&response);
  // The record is an object: the walk alone would let an empty array pass.
  if (!document.IsObject() || !machine.accept(document)) {
    ENGINE_LOG(error) << "Parse payload failed";
    // The answer's error when the tables know one; a failure must never
    // carry "no error".
    Error error = mapDocumentError(document);
    if (error == Error::kNoError) error = Error(Error::kUnrecognizedResponseStructure);
    onFailure(error);
    return;
  }
  if (response.error == Error::kNoError || response.error == Error::kMaxConcurrencyError) {
    if (mOnSuccess) mOnSuccess(response);
    return;
  }
  ENGINE_LOG(error) << "UpdateStreamingStatusResponse contained an error that was not "
                       "maxConcurrencyError";
  onFailure(response.error);
}

void UpdateStreamingStatusHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

}  // namespace plenkor
