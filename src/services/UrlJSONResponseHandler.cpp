/*
 * Takes one string out of a service answer by JSON pointer and hands it to the concrete handler,
 * or works out which error explains its absence. Completion first records delivery metrics and
 * then goes on to the base. A parsed document ends in onValue when the string is there, otherwise
 * in handleMissingValue, which makes one onFailure call.
 */
#include "services/UrlJSONResponseHandler.h"

#include "core/Log.h"
#include "metrics/Metrics.h"
#include "metrics/TrackLoadEvent.h"
#include "network/LogRedaction.h"
#include "services/DeliveryServiceRequestFailedEvent.h"
#include "services/DeliveryServiceResponseEvent.h"

namespace plenkor {

namespace {

// "", null, [] and {}: the service answered the place but left it empty.
bool isEmptyValue(const rapidjson::Value& value) {
  if (value.IsNull()) return true;
  if (value.IsString()) return value.GetStringLength() == 0;
  if (value.IsArray()) return value.Empty();
  if (value.IsObject()) return value.ObjectEmpty();
  // Numbers and booleans are not empty, so 0 and false count as a wrong structure and not as an
  // empty manifest.
  return false;
}

}  // namespace

UrlJSONResponseHandler::UrlJSONResponseHandler(const TrackURI& trackUri, const std::string& apiName,
                                               const std::string& valuePointer)
    : JSONResponseBodyHandler(trackUri, apiName), mValuePointer(valuePointer) {}

// The metrics come first, so they are recorded whatever the base then makes of the answer.
void UrlJSONResponseHandler::onComplete(const Http::Request& request, const Http::Response& info) {
  reportDeliveryMetrics(info);
  JSONResponseBodyHandler::onComplete(request, info);
}

void UrlJSONResponseHandler::reportDeliveryMetrics(const Http::Response& info) {
  // With a network failure there is no answer to describe, so the response and track-load events
  // are left out. Other errors still produce both.
  if (info.error == Error::kNetworkRequestFailed) {
    Metrics::report(DeliveryServiceRequestFailedEvent(trackUri(), info.error));
    return;
  }
  Metrics::report(DeliveryServiceResponseEvent(trackUri(), apiName(), info));
  Metrics::report(TrackLoadEvent::createService(trackUri(), info.durationMs));
}

void UrlJSONResponseHandler::onDocument(const rapidjson::Document& document) {
  const rapidjson::Value* value = resolvePointer(document, mValuePointer);
  if (value != nullptr && value->IsString() && value->GetStringLength() > 0) {
    // Built with the explicit length, so a NUL character inside the value does not cut it short.
    onValue(std::string(value->GetString(), value->GetStringLength()));
    return;
  }
  handleMissingValue(document);
}

// The order of the tests matters: an answer that carries its own error usually lacks the value
// too, and would otherwise be reported as a wrong structure. The log lines are given the body's
// size and the pointer, not the body.
void UrlJSONResponseHandler::handleMissingValue(const rapidjson::Document& document) {
  const Error error = mapDocumentError(document);
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Service response for uri: " << loggableTrackUri() << " had an error :"
                      << Http::answerSummary(
                             apiName(), body().size(),
                             "error status " + error.getCodeName() + " at " + statusCodePointer());
    onFailure(error);
    return;
  }
  const rapidjson::Value* value = resolvePointer(document, mValuePointer);
  // For example, a missing member, 7 or ["a"] ends here, while "", null, [] or {} goes on to
  // kEmptyManifestList.
  if (value == nullptr || !isEmptyValue(*value)) {
    ENGINE_LOG(error) << "Vexl Service response for uri: " << loggableTrackUri()
                      << " had an unexpected structure: "
                      << Http::answerSummary(
                             apiName(), body().size(),
                             (value == nullptr ? "nothing at " : "no text at ") + mValuePointer);
    onFailure(Error(Error::kUnrecognizedResponseStructure));
    return;
  }
  ENGINE_LOG(error) << "Vexl Service response for uri: " << loggableTrackUri()
                    << " had no manifest: "
                    << Http::answerSummary(apiName(), body().size(),
                                           "empty value at " + mValuePointer);
  onFailure(Error(Error::kEmptyManifestList));
}

}  // namespace plenkor
