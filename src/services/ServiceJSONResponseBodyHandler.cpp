/*
 * Takes an answer in two steps: onBody keeps the bytes, and onComplete decides what they mean.
 * onComplete tries the causes in a fixed order, first a failed exchange, then a status that names
 * a cause, then a parse failure, and only then hands the document to onDocument. It calls either
 * onFailure or onDocument, once. A concrete handler that misses a member in the document calls
 * reportDocumentError, which ends in onFailure.
 */
#include "services/ServiceJSONResponseBodyHandler.h"

#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "services/JSONResponseBodyHandler.h"
#include "services/ServiceErrorMapping.h"
#include "services/ServiceJson.h"

namespace plenkor {

ServiceJSONResponseBodyHandler::ServiceJSONResponseBodyHandler(const LogWords& words,
                                                               const std::string& apiName)
    : mWords(words), mApiName(apiName) {}

ServiceJSONResponseBodyHandler::~ServiceJSONResponseBodyHandler() = default;

void ServiceJSONResponseBodyHandler::onBody(const Http::Request& request, const std::string& body) {
  JSONResponseBodyHandler::logBody(request, body);
  mBody = body;
}

void ServiceJSONResponseBodyHandler::onComplete(const Http::Request& /*request*/,
                                                const Http::Response& info) {
  ENGINE_LOG(info) << mWords.service << " Response for api: " << mApiName
                   << " is: " << Http::responseSummary(info);
  // Comes first because such an exchange leaves no status or body worth reading.
  if (leftNoAnswer(info.error)) {
    onFailure(info.error);
    return;
  }
  // An error page is no answer to parse.
  const Error failed = mapFailedAnswer(
      info.statusCode, mBody,
      [this](const rapidjson::Document& document) { return mapDocumentError(document); });
  // A 503 whose body names no service error ends here as kServiceUnavailable. A 400 gives kNoError
  // and goes on to the parser.
  if (failed.isError()) {
    onFailure(failed);
    return;
  }
  if (!parseBody()) return;
  onDocument(mDocument);
}

// Calls onFailure itself, so the caller must only return on false. A body that never arrived is an
// empty string, which fails to parse too.
bool ServiceJSONResponseBodyHandler::parseBody() {
  const rapidjson::ParseErrorCode failure = parseAnswer(mDocument, mBody);
  if (failure == rapidjson::kParseErrorNone) return true;
  ENGINE_LOG(error) << mWords.service << " JSON response for " << mApiName
                    << " had Parse failure: " << JSONResponseBodyHandler::parseErrorText(failure)
                    << " (" << mBody.size() << " bytes)";
  // The error line gives only the size; the body's text goes to the debug level, through
  // loggableBody.
  ENGINE_LOG(debug) << "Response for api: " << mApiName
                    << " had response body: " << Http::loggableBody(mBody);
  onFailure(Error(Error::kJSONParseError));
  return false;
}

// Serves both failing statuses and reportDocumentError, so an override changes the two paths
// together.
Error ServiceJSONResponseBodyHandler::mapDocumentError(const rapidjson::Document& document) const {
  return mapServiceErrorOfDocument(document, mApiName);
}

void ServiceJSONResponseBodyHandler::reportDocumentError(const rapidjson::Document& document) {
  // Only an object can name a service error; anything else is no answer of
  // the service's at all.
  const Error error = document.IsObject() ? mapDocumentError(document) : Error(Error::kNoError);
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << mWords.serviceError << " response for api: " << mApiName
                      << " had an error: "
                      << Http::answerSummary(mApiName, mBody.size(),
                                             "error status " + error.getCodeName());
    onFailure(error);
    return;
  }
  ENGINE_LOG(error) << mWords.service << " Service response for api: " << mApiName
                    << " had an unexpected structure: "
                    << Http::answerSummary(mApiName, mBody.size(),
                                           document.IsObject()
                                               ? "a member it needs is missing or of the wrong type"
                                               : "the root is no object");
  // Tells a well-formed answer of the wrong shape from one that did not parse.
  onFailure(Error(Error::kUnrecognizedResponseStructure));
}

uint64_t ServiceJSONResponseBodyHandler::maxBodyBytes() const { return kMaxServiceAnswerBytes; }

}  // namespace plenkor
