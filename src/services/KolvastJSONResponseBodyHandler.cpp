#include "services/KolvastJSONResponseBodyHandler.h"

#include "core/Log.h"
#include "network/LogRedaction.h"
#include "services/JSONResponseBodyHandler.h"
#include "services/ServiceErrorMapping.h"

namespace plenkor {

KolvastJSONResponseBodyHandler::KolvastJSONResponseBodyHandler(const std::string& apiName)
    : mApiName(apiName) {}

KolvastJSONResponseBodyHandler::~KolvastJSONResponseBodyHandler() = default;

void KolvastJSONResponseBodyHandler::onBody(const Http::Request& request,
                                            const std::string& body) {
  ENGINE_LOG(debug) << "Response body from " << Http::loggableUrl(request.uri().toString())
                    << ":\n"
                    << body;
  mBody = body;
}

void KolvastJSONResponseBodyHandler::onComplete(const Http::Request& /*request*/,
                                                const Http::Response& info) {
  ENGINE_LOG(info) << "Kolvast Response for api: " << mApiName
                   << " is: [HTTP Status: " << info.statusCode << ", Duration: " << info.durationMs
                   << ", BytesTx: " << info.bytesReceived << ", Error: " << info.error << "]";
  if (info.error == Error::kNetworkRequestFailed) {
    onFailure(info.error);
    return;
  }
  if (!parseBody()) return;
  onDocument(mDocument);
}

bool KolvastJSONResponseBodyHandler::parseBody() {
  // Strict JSON with one root value, as the default flags read it; parsed
  // without recursion so that deeply nested hostile text cannot exhaust the
  // delivering thread's stack.
  mDocument.Parse<rapidjson::kParseIterativeFlag>(mBody.c_str(), mBody.size());
  if (!mDocument.HasParseError()) return true;
  ENGINE_LOG(error) << "Kolvast JSON response for " << mApiName << " had Parse failure: "
                    << JSONResponseBodyHandler::parseErrorText(mDocument.GetParseError());
  ENGINE_LOG(error) << "Response for api: " << mApiName << " had response body: " << mBody;
  onFailure(Error(Error::kJSONParseError));
  return false;
}

void KolvastJSONResponseBodyHandler::reportDocumentError(const rapidjson::Document& document) {
  const Error error = mapServiceErrorOfDocument(document, mApiName);
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Service response for api: " << mApiName << " had an error: " << mBody;
    onFailure(error);
    return;
  }
  ENGINE_LOG(error) << "Kolvast Service response for api: " << mApiName
                    << " had an unexpected structure: " << mBody;
  onFailure(Error(Error::kUnrecognizedResponseStructure));
}

}  // namespace plenkor
