/*
 * Turns a licence answer into decoded bytes for the success callback, or an error for the failure
 * callback. onBody stores the text, onComplete records the status and lets the base class parse,
 * and the base then calls onDocument. The status has to be recorded first, because onDocument
 * receives only the JSON and judges it by that stored value.
 */
#include "services/DrmLicenseHandler.h"

#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "services/Base64.h"

#include <stdexcept>
#include <utility>

namespace plenkor {

DrmLicenseHandler::DrmLicenseHandler(const TrackURI& trackUri, const std::string& apiName,
                                     LocatorCallbacks::LicenseSuccess onSuccess,
                                     LocatorCallbacks::Failure onFailure)
    : JSONResponseBodyHandler(trackUri, apiName),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

void DrmLicenseHandler::onBody(const Http::Request& /*request*/, const std::string& body) {
  ENGINE_LOG(debug) << "Received license response";
  // Stores the body directly instead of calling the base's onBody, which would also log it.
  setBody(body);
}

void DrmLicenseHandler::onComplete(const Http::Request& request, const Http::Response& info) {
  mStatusCode = info.statusCode;
  // A success with nothing in it: told as such, not as a parse failure.
  if (!info.error.isError() && info.statusCode >= 200 && info.statusCode < 300 && body().empty()) {
    ENGINE_LOG(error) << "Drm License Response is empty (status " << info.statusCode << ")";
    onFailure(Error(Error::kUnrecognizedResponseStructure));
    return;
  }
  JSONResponseBodyHandler::onComplete(request, info);
}

void DrmLicenseHandler::onDocument(const rapidjson::Document& document) {
  // A licence in a refusal (a 403 from a gateway that echoes a cached answer)
  // is not granted to this device.
  if (mStatusCode != 0 && (mStatusCode < 200 || mStatusCode >= 300)) {
    // The service's own error wins over the status. A 403 whose body maps to no error is reported
    // through errorFromStatus(403), so the failure callback gets the cause the status gives.
    Error error = mapDocumentError(document);
    if (!error.isError()) error = Http::errorFromStatus(mStatusCode);
    ENGINE_LOG(error) << "Drm License Response has HTTP status " << mStatusCode
                      << "; no licence taken from it";
    onFailure(error);
    return;
  }
  const rapidjson::Value* license = nullptr;
  if (document.IsObject()) {
    const auto member = document.FindMember("license");
    if (member != document.MemberEnd()) license = &member->value;
  }
  if (license == nullptr || !license->IsString()) {
    ENGINE_LOG(error) << "Drm License Response does not contain license";
    failWithoutLicense(document);
    return;
  }
  std::string bytes;
  try {
    // The explicit length keeps the whole JSON string, even past an embedded null character. Text
    // that is not Base64 ends as a failure here, so the exception does not reach the caller.
    bytes = base64Decode(std::string(license->GetString(), license->GetStringLength()));
  } catch (const std::invalid_argument&) {
    ENGINE_LOG(error) << "Drm License Response license is not Base64";
    failWithoutLicense(document);
    return;
  }
  if (mOnSuccess) mOnSuccess(bytes);
}

void DrmLicenseHandler::failWithoutLicense(const rapidjson::Document& document) {
  // A failure carrying no error would leave the licence's waiter waiting.
  Error error = mapDocumentError(document);
  if (error == Error::kNoError) error = Error(Error::kUnrecognizedResponseStructure);
  onFailure(error);
}

void DrmLicenseHandler::onFailure(const Error& error) {
  // An empty callback is allowed; the failure is then dropped.
  if (mOnFailure) mOnFailure(error);
}

}  // namespace plenkor
