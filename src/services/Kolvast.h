// The account service client: the customer's subscription benefits
// ("isAccountValid") and home ("retrieveCustomerHome").
//
// A Kolvast lives for one call: made from a copy of the current service
// endpoints, it builds and sends one request and keeps nothing. The answer
// arrives through exactly one of the two callbacks, on the thread on which
// the HTTP client completes the request; a caller that wants it elsewhere
// binds its callbacks to a pool.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/Error.h"
#include "network/Request.h"
#include "network/RetryPolicy.h"
#include "services/KolvastJSONResponseBodyHandler.h"

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class Kolvast {
 public:
  // TAVOR, QUENDRAL and TOLMIR tiers, in this order.
  using BenefitsCallback = std::function<void(bool, bool, bool)>;
  // Marketplace id, music territory and customer id, in this order.
  using CustomerHomeCallback =
      std::function<void(const std::string&, const std::string&, const std::string&)>;
  using FailureCallback = std::function<void(const Error&)>;

  static constexpr const char* kIsAccountValid = "isAccountValid";
  static constexpr const char* kRetrieveCustomerHome = "retrieveCustomerHome";

  explicit Kolvast(const ServiceEndpoints& endpoints);

  // Each returns at once; the policy decides the HTTP client's retries.
  void retrieveBenefits(BenefitsCallback onBenefits, FailureCallback onFailure,
                        std::unique_ptr<Http::RetryPolicy> policy);
  void retrieveCustomerHome(CustomerHomeCallback onHome, FailureCallback onFailure,
                            std::unique_ptr<Http::RetryPolicy> policy);

 private:
  ServiceEndpoints mEndpoints;
};

// The POST request of one account operation: the endpoint's text with the
// operation's name appended directly, the fixed headers, the compact JSON
// body, then the authenticator's credentials.
class KolvastRequest : public Http::Request {
 public:
  KolvastRequest(const ServiceEndpoints& endpoints, const std::string& apiName);

  // The fixed client identification of every account request.
  static std::string userAgent();
};

class IsAccountValidResponseHandler : public KolvastJSONResponseBodyHandler {
 public:
  IsAccountValidResponseHandler(Kolvast::BenefitsCallback onBenefits,
                                Kolvast::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  virtual void onSuccess(bool tavor, bool quendral, bool tolmir);

  // Only the JSON string "true" grants a benefit.
  static bool hasBenefit(const rapidjson::Value& benefits, const char* name);

 private:
  Kolvast::BenefitsCallback mOnBenefits;
  Kolvast::FailureCallback mOnFailure;
};

class RetrieveCustomerHomeResponseHandler : public KolvastJSONResponseBodyHandler {
 public:
  RetrieveCustomerHomeResponseHandler(Kolvast::CustomerHomeCallback onHome,
                                      Kolvast::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  virtual void onSuccess(const std::string& marketplaceId, const std::string& musicTerritory,
                         const std::string& customerId);

 private:
  Kolvast::CustomerHomeCallback mOnHome;
  Kolvast::FailureCallback mOnFailure;
};

}  // namespace plenkor
