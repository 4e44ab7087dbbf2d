/*
 * Picks the manifest out of a parsed locator answer by a JSON pointer handed to the base class.
 * onValue then goes back to the same document for the substitute, so it depends on the body having
 * been parsed.
 */
#include "services/DASHManifestHandler.h"

#include <algorithm>
#include <utility>

namespace plenkor {

DASHManifestHandler::DASHManifestHandler(const TrackURI& trackUri, const std::string& apiName,
                                         LocatorCallbacks::DashManifestSuccess onSuccess,
                                         LocatorCallbacks::Failure onFailure)
    : UrlJSONResponseHandler(trackUri, apiName, "/contentResponseList/0/manifest"),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)) {}

// These pointers replace the base's defaults, and mapDocumentError looks the status up through
// them.
std::string DASHManifestHandler::statusCodePointer() const {
  return "/contentResponseList/0/contentResponseStatusCode";
}

std::string DASHManifestHandler::statusMessagePointer() const {
  return "/contentResponseList/0/contentResponseStatusMessage";
}

void DASHManifestHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

void DASHManifestHandler::onValue(const std::string& value) {
  // Carriage returns stay: the manifest parser reads them as blank.
  std::string manifest = value;
  // Only line feeds go: "a\r\nb" becomes "a\rb".
  manifest.erase(std::remove(manifest.begin(), manifest.end(), '\n'), manifest.end());
  std::optional<std::string> substitute;
  const rapidjson::Value* found =
      resolvePointer(document(), "/contentResponseList/0/substituteZeln");
  // A missing, non-string or empty member leaves the optional unset, so the callback never
  // receives an empty substitute.
  if (found != nullptr && found->IsString() && found->GetStringLength() > 0) {
    substitute.emplace(found->GetString(), found->GetStringLength());
  }
  if (mOnSuccess) mOnSuccess(manifest, substitute);
}

}  // namespace plenkor
