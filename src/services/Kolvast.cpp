/*
 * Asks the account service about a customer and turns its JSON answers into callback arguments.
 * Each client call moves its two callbacks into a handler, builds a KolvastRequest from the
 * endpoints and the operation's name, and gives both to Http::post. The handler's onDocument later
 * picks the needed members out of the answer and ends in onSuccess, in onFailure or in the base
 * class's error report.
 */
#include "services/Kolvast.h"

#include "core/Log.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace plenkor {

namespace {

// The order matters: the handler passes entries 0, 1 and 2 as the first, second and third argument
// of the benefits callback, so a reordering here would swap the tiers without an error.
constexpr const char* kKolvastBenefitNames[] = {
    "TAVOR_MUSIC_CONTENT_ACCESS", "QUENDRAL_PLAYBACK_ACCESS", "QUENDRAL_TOLMIR_ACCESS"};

// For customer "C", type "T" and device "D" the benefits body is
// {"customerId":"C","deviceType":"T","deviceId":"D","verbose":true}. The home body has no
// "verbose", and with credentials installed it is just {"deviceType":"T","deviceId":"D"}.
std::string kolvastRequestBody(const ServiceEndpoints& endpoints, const std::string& apiName) {
  const bool isAccountValid = apiName == Kolvast::kIsAccountValid;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  // The benefits request always names the customer; the home request only
  // when no credentials say who it is.
  if (isAccountValid || !Authenticator::hasCredentials()) {
    writer.Key("customerId");
    writer.String(endpoints.customerId.c_str(),
                  static_cast<rapidjson::SizeType>(endpoints.customerId.size()));
  }
  writer.Key("deviceType");
  writer.String(endpoints.deviceTypeId.c_str(),
                static_cast<rapidjson::SizeType>(endpoints.deviceTypeId.size()));
  writer.Key("deviceId");
  writer.String(endpoints.deviceId.c_str(),
                static_cast<rapidjson::SizeType>(endpoints.deviceId.size()));
  if (isAccountValid) {
    writer.Key("verbose");
    writer.Bool(true);
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

KolvastRequest::KolvastRequest(const ServiceEndpoints& endpoints, const std::string& apiName) {
  // One flag picks both the endpoint and the target prefix, so the two cannot come from different
  // services. Any name other than the home operation's goes to the regular endpoint.
  const bool global = apiName == Kolvast::kRetrieveCustomerHome;
  const URI& endpoint = global ? endpoints.kolvastGlobalEndpoint : endpoints.kolvastEndpoint;
  const std::string& prefix =
      global ? endpoints.kolvastGlobalTargetValuePrefix : endpoints.kolvastTargetValuePrefix;
  // No separator is inserted: an endpoint ending in "/api/" gives "/api/isAccountValid", one
  // ending in "/api" gives "/apiisAccountValid".
  uri() = URI(endpoint.toString() + apiName);
  const std::string body = kolvastRequestBody(endpoints, apiName);
  setBody(body);
  addHeader("Content-Encoding", "tvn-1.0");
  addHeader("Accept", "application/json, text/javascript, */*");
  addHeader("Content-Type", "application/json; charset=UTF-8");
  addHeader("X-Tvn-Target", prefix + apiName);
  // Counts bytes, not characters, of the very string set as the body; a later change of the body
  // would make this header wrong.
  addHeader("Content-Length", std::to_string(body.size()));
  addHeader("User-Agent", userAgent());
  // Must stay last: a signature such as KTQAuthStrategy's covers the path, query and body as they
  // stand now, so changing them afterwards would invalidate it.
  Authenticator::authenticate(*this);
}

std::string KolvastRequest::userAgent() {
  return std::string(ServiceEndpoints::kClientName) + "/1.1.1.1";
}

// ---------------------------------------------------------------------------
// The client

Kolvast::Kolvast(const ServiceEndpoints& endpoints) : mEndpoints(endpoints) {}

// The handler owns the callbacks and the operation's name and holds no reference to this Kolvast,
// so it can outlive the client that started the call.
void Kolvast::retrieveBenefits(BenefitsCallback onBenefits, FailureCallback onFailure,
                               std::unique_ptr<Http::RetryPolicy> policy) {
  ENGINE_LOG(debug) << "Kolvast: retrieveBenefits for deviceId " << mEndpoints.deviceId
                    << " deviceType " << mEndpoints.deviceTypeId;
  auto handler =
      std::make_shared<IsAccountValidResponseHandler>(std::move(onBenefits), std::move(onFailure));
  Http::post(KolvastRequest(mEndpoints, kIsAccountValid), handler, Http::kRequestIdHeader,
             std::move(policy));
}

// Takes the same steps as retrieveBenefits; the other operation name sends the request to the
// global endpoint and selects the shorter body.
void Kolvast::retrieveCustomerHome(CustomerHomeCallback onHome, FailureCallback onFailure,
                                   std::unique_ptr<Http::RetryPolicy> policy) {
  ENGINE_LOG(info) << "Kolvast: retrieveCustomerHome for deviceId " << mEndpoints.deviceId
                   << " deviceType " << mEndpoints.deviceTypeId;
  auto handler = std::make_shared<RetrieveCustomerHomeResponseHandler>(std::move(onHome),
                                                                       std::move(onFailure));
  Http::post(KolvastRequest(mEndpoints, kRetrieveCustomerHome), handler, Http::kRequestIdHeader,
             std::move(policy));
}

// ---------------------------------------------------------------------------
// Answers

IsAccountValidResponseHandler::IsAccountValidResponseHandler(Kolvast::BenefitsCallback onBenefits,
                                                             Kolvast::FailureCallback onFailure)
    : KolvastJSONResponseBodyHandler(Kolvast::kIsAccountValid),
      mOnBenefits(std::move(onBenefits)),
      mOnFailure(std::move(onFailure)) {}

// Descends from customerAccount to customerBenefits and checks the type at each level, because
// RapidJSON's FindMember may only be called on an object. If either level is missing or is no
// object, the answer counts as an error and not as a customer without benefits.
void IsAccountValidResponseHandler::onDocument(const rapidjson::Document& document) {
  const rapidjson::Value* benefits = nullptr;
  if (document.IsObject()) {
    const auto account = document.FindMember("customerAccount");
    if (account != document.MemberEnd() && account->value.IsObject()) {
      const auto found = account->value.FindMember("customerBenefits");
      if (found != account->value.MemberEnd() && found->value.IsObject()) {
        benefits = &found->value;
      }
    }
  }
  if (benefits == nullptr) {
    reportDocumentError(document);
    return;
  }
  // A benefit that is absent merely counts as not granted, so an empty customerBenefits object
  // still succeeds, with three times false.
  onSuccess(hasBenefit(*benefits, kKolvastBenefitNames[0]),
            hasBenefit(*benefits, kKolvastBenefitNames[1]),
            hasBenefit(*benefits, kKolvastBenefitNames[2]));
}

// A missing member, the JSON boolean true and the string "True" all give false. The comparison
// uses the stored length, so text after an embedded zero character also prevents a match.
bool IsAccountValidResponseHandler::hasBenefit(const rapidjson::Value& benefits, const char* name) {
  const auto found = benefits.FindMember(name);
  if (found == benefits.MemberEnd() || !found->value.IsString()) return false;
  return std::string(found->value.GetString(), found->value.GetStringLength()) == "true";
}

void IsAccountValidResponseHandler::onFailure(const Error& error) {
  // Calling an empty std::function throws std::bad_function_call, so a caller that passes no
  // callback simply hears nothing.
  if (mOnFailure) mOnFailure(error);
}

void IsAccountValidResponseHandler::onSuccess(bool tavor, bool quendral, bool tolmir) {
  if (mOnBenefits) mOnBenefits(tavor, quendral, tolmir);
}

RetrieveCustomerHomeResponseHandler::RetrieveCustomerHomeResponseHandler(
    Kolvast::CustomerHomeCallback onHome, Kolvast::FailureCallback onFailure)
    : KolvastJSONResponseBodyHandler(Kolvast::kRetrieveCustomerHome),
      mOnHome(std::move(onHome)),
      mOnFailure(std::move(onFailure)) {}

// Looks for a denied account first: accountExists false ends in kAccountNotFound even when the
// three ids are present. A missing accountExists, or one that is not the boolean false, does not
// stop the answer from being read.
void RetrieveCustomerHomeResponseHandler::onDocument(const rapidjson::Document& document) {
  if (document.IsObject()) {
    const auto exists = document.FindMember("accountExists");
    if (exists != document.MemberEnd() && exists->value.IsFalse()) {
      onFailure(Error(Error::kAccountNotFound));
      return;
    }
    const auto marketplace = document.FindMember("marketplaceId");
    const auto territory = document.FindMember("musicTerritory");
    const auto customer = document.FindMember("customerId");
    // Each end test must precede the use of its iterator, since the end iterator points at no
    // member. The three strings are needed together; with two of them the answer is still an
    // error. Empty strings pass.
    if (marketplace != document.MemberEnd() && marketplace->value.IsString() &&
        territory != document.MemberEnd() && territory->value.IsString() &&
        customer != document.MemberEnd() && customer->value.IsString()) {
      const auto text = [](const rapidjson::Value& value) {
        return std::string(value.GetString(), value.GetStringLength());
      };
      // The order is that of CustomerHomeCallback; all three are strings, so the compiler would
      // not notice a swap.
      onSuccess(text(marketplace->value), text(territory->value), text(customer->value));
      return;
    }
  }
  reportDocumentError(document);
}

void RetrieveCustomerHomeResponseHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

void RetrieveCustomerHomeResponseHandler::onSuccess(const std::string& marketplaceId,
                                                    const std::string& musicTerritory,
                                                    const std::string& customerId) {
  if (mOnHome) mOnHome(marketplaceId, musicTerritory, customerId);
}

}  // namespace plenkor
