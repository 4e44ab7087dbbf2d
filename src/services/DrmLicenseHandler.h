// Delivers the licence bytes of a licence answer (its "license" member, in
// Base64). The body is never logged: it is a key.
#pragma once

#include "services/JSONResponseBodyHandler.h"
#include "services/LocatorCallbacks.h"

namespace plenkor {

class DrmLicenseHandler : public JSONResponseBodyHandler {
 public:
  DrmLicenseHandler(const TrackURI& trackUri, const std::string& apiName,
                    LocatorCallbacks::LicenseSuccess onSuccess,
                    LocatorCallbacks::Failure onFailure);

  void onBody(const Http::Request& request, const std::string& body) override;
  // Keeps the answer's status: only a successful one carries a licence.
  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // An answer with a status other than success fails whatever its body
  // holds. An answer without a usable licence fails: with the answer's own error
  // when it carries one, else kUnrecognizedResponseStructure.
  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;

 protected:
  bool bodyHoldsSecrets() const override { return true; }

 private:
  void failWithoutLicense(const rapidjson::Document& document);

  LocatorCallbacks::LicenseSuccess mOnSuccess;
  LocatorCallbacks::Failure mOnFailure;
  uint16_t mStatusCode = 0;
};

}  // namespace plenkor
