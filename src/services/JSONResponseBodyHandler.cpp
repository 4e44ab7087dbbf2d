/*
 * Takes a locator answer from raw text to a parsed document or an error. onBody keeps the text
 * until onComplete, which first rules out a missing answer, then a status that counts as a
 * failure, and only then parses and calls onDocument. The derived class supplies the two outcomes,
 * onDocument and onFailure, and may override the status pointers that the error mapping uses. The
 * document belongs to the handler, so derived classes can still read it while handling a value.
 */
#include "services/JSONResponseBodyHandler.h"

#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "services/ServiceErrorMapping.h"
#include "services/ServiceJson.h"

#include <rapidjson/error/en.h>
#include <rapidjson/pointer.h>

namespace plenkor {

JSONResponseBodyHandler::JSONResponseBodyHandler(const TrackURI& trackUri,
                                                 const std::string& apiName)
    : mTrackUri(trackUri), mApiName(apiName) {}

JSONResponseBodyHandler::~JSONResponseBodyHandler() = default;

std::string JSONResponseBodyHandler::loggableTrackUri() const {
  return Http::loggableUrl(mTrackUri.toString());
}

void JSONResponseBodyHandler::logBody(const Http::Request& request, const std::string& body) {
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString()) << ":\n"
                    << Http::loggableBody(body);
}

void JSONResponseBodyHandler::onBody(const Http::Request& request, const std::string& body) {
  logBody(request, body);
  // Replaces what was stored, so the body must arrive whole in one call, not in pieces.
  mBody = body;
}

void JSONResponseBodyHandler::onComplete(const Http::Request& /*request*/,
                                         const Http::Response& info) {
  ENGINE_LOG(info) << "Vexl Response for uri: " << loggableTrackUri() << " and api: " << mApiName
                   << " is: " << Http::responseSummary(info);
  // With no answer there is no body to consult, so the transport error is passed on as it is.
  if (leftNoAnswer(info.error)) {
    onFailure(info.error);
    return;
  }
  // An error page is no answer to parse.
  const Error failed =
      mapFailedAnswer(info.statusCode, mBody, [this](const rapidjson::Document& document) {
        // Turning the unrecognized-structure result into kNoError means the body named no cause,
        // so it does not displace the error the status gives.
        const Error error = mapDocumentError(document);
        // The older vocabulary's word for "no error it knows".
        return error == Error::kUnrecognizedResponseStructure ? Error(Error::kNoError) : error;
      });
  if (failed.isError()) {
    onFailure(failed);
    return;
  }
  // parseBody has already called onFailure when it returns false; reporting again here would run
  // the failure callback twice.
  if (!parseBody(mBody)) return;
  onDocument(mDocument);
}

std::string JSONResponseBodyHandler::statusCodePointer() const {
  return "/contentResponseList/0/statusCode";
}

std::string JSONResponseBodyHandler::statusMessagePointer() const {
  return "/contentResponseList/0/statusMessage";
}

const rapidjson::Value* JSONResponseBodyHandler::resolvePointer(const rapidjson::Value& document,
                                                                const std::string& text) {
  const rapidjson::Pointer pointer(text.c_str(), text.size());
  // Pointer text without a leading slash, such as "license", is invalid and gives null, just like
  // a path that is absent.
  return pointer.IsValid() ? pointer.Get(document) : nullptr;
}

const char* JSONResponseBodyHandler::parseErrorText(rapidjson::ParseErrorCode code) {
  return rapidjson::GetParseError_En(code);
}

bool JSONResponseBodyHandler::parseBody(const std::string& body) {
  const rapidjson::ParseErrorCode failure = parseAnswer(mDocument, body);
  if (failure != rapidjson::kParseErrorNone) {
    // Only the length at error level: a cut licence answer still holds keys.
    ENGINE_LOG(error) << "Vexl JSON response for uri: " << loggableTrackUri()
                      << " had Parse failure: " << parseErrorText(failure) << " (" << body.size()
                      << " bytes)";
    if (!bodyHoldsSecrets()) {
      ENGINE_LOG(debug) << "Response for uri: " << loggableTrackUri()
                        << " had response body: " << Http::loggableBody(body);
    }
    onFailure(Error(Error::kJSONParseError));
    return false;
  }
  return true;
}

Error JSONResponseBodyHandler::mapDocumentError(const rapidjson::Document& document) const {
  const std::string scheme = mTrackUri.getScheme();
  // For these two schemes the status pointers are not consulted, so a handler's overrides of them
  // have no effect on the error.
  if (scheme == "livemcid" || scheme == "staticmcid") {
    return mapLocatorStatusError(document, mApiName);
  }
  return mapLocatorServiceError(document, mApiName, statusCodePointer(), statusMessagePointer());
}

uint64_t JSONResponseBodyHandler::maxBodyBytes() const { return kMaxServiceAnswerBytes; }

}  // namespace plenkor
