// The eligibility service client: for a list of catalogue identifiers,
// whether each is still available to this customer and device in high
// quality.
//
// A Vosk lives for one call: made from a copy of the current service
// endpoints, it builds and sends one request and keeps nothing. Exactly one
// of the two callbacks is called, once, on the thread on which the HTTP
// client completes the request.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/Error.h"
#include "network/Request.h"
#include "network/RetryPolicy.h"
#include "services/ServiceJSONResponseBodyHandler.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Vosk {
 public:
  // One entry per distinct requested identifier.
  using ResultMap = std::map<std::string, bool>;
  using SuccessCallback = std::function<void(const ResultMap&)>;
  using FailureCallback = std::function<void(const Error&)>;

  static constexpr const char* kGetEligibility = "getEligibility";

  explicit Vosk(const ServiceEndpoints& endpoints);

  // Throws the authenticator's std::logic_error, sending nothing, when there
  // is no authenticator.
  void getEligibility(const std::vector<std::string>& zelns, SuccessCallback onSuccess,
                      FailureCallback onFailure, std::unique_ptr<Http::RetryPolicy> policy) const;

  const ServiceEndpoints& endpoints() const { return mEndpoints; }

 private:
  ServiceEndpoints mEndpoints;
};

// The request: the endpoint's text with "getEligibility" appended directly,
// the compact JSON body, the fixed headers, then the credentials.
class GetEligibilityRequest {
 public:
  GetEligibilityRequest(const Vosk& client, const std::vector<std::string>& zelns);

  // Fills the request once; later calls change nothing.
  const Http::Request& build();

 private:
  const Vosk& mClient;
  const std::vector<std::string>& mZelns;
  Http::Request mRequest;
};

// The eligibility service's log words over the shared handler steps.
class VoskJSONResponseBodyHandler : public ServiceJSONResponseBodyHandler {
 public:
  explicit VoskJSONResponseBodyHandler(const std::string& apiName);
};

class GetEligibilityResponseHandler : public VoskJSONResponseBodyHandler {
 public:
  GetEligibilityResponseHandler(const std::string& apiName, std::vector<std::string> zelns,
                                Vosk::SuccessCallback onSuccess, Vosk::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  virtual void onSuccess(const Vosk::ResultMap& results);

 private:
  Vosk::SuccessCallback mOnSuccess;
  Vosk::FailureCallback mOnFailure;
  std::vector<std::string> mZelns;
};

}  // namespace plenkor
