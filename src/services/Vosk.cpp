/*
 * Asks a service about a list of identifiers and turns its JSON answer into one bool for each.
 * getEligibility creates the response handler, builds the request and posts both. The request only
 * borrows the client and the list, while the handler owns copies of what it needs, because the
 * answer may arrive after the caller's data is gone. An answer that is usable ends in onSuccess,
 * an empty or mistyped map in onFailure.
 */
#include "services/Vosk.h"

#include "core/Log.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"
#include "services/ServiceJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace plenkor {

Vosk::Vosk(const ServiceEndpoints& endpoints) : mEndpoints(endpoints) {}

void Vosk::getEligibility(const std::vector<std::string>& zelns, SuccessCallback onSuccess,
                          FailureCallback onFailure,
                          std::unique_ptr<Http::RetryPolicy> policy) const {
  ENGINE_LOG(info) << "Vosk: getEligibility for deviceId " << mEndpoints.deviceId << " deviceType "
                   << mEndpoints.deviceTypeId;
  // Made before the request, but posted only if build() returns: when that throws, the handler is
  // dropped with its callbacks and neither is called.
  auto handler = std::make_shared<GetEligibilityResponseHandler>(
      kGetEligibility, zelns, std::move(onSuccess), std::move(onFailure));
  GetEligibilityRequest request(*this, zelns);
  Http::post(request.build(), handler, Http::kRequestIdHeader, std::move(policy));
}

GetEligibilityRequest::GetEligibilityRequest(const Vosk& client,
                                             const std::vector<std::string>& zelns)
    : mClient(client), mZelns(zelns) {}

const Http::Request& GetEligibilityRequest::build() {
  // A body marks the request as filled. The JSON written below has at least its braces, so it is
  // never empty, even for an empty list.
  if (!mRequest.body().empty()) return mRequest;
  const ServiceEndpoints& endpoints = mClient.endpoints();
  // The endpoint ends in "/": nothing goes between it and the operation.
  mRequest.uri() = URI(endpoints.voskEndpoint.toString() + Vosk::kGetEligibility);

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  if (!Authenticator::hasCredentials())
    writeJsonStringMember(writer, "customerId", endpoints.customerId);
  writeJsonStringMember(writer, "deviceType", endpoints.deviceTypeId);
  writeJsonStringMember(writer, "deviceId", endpoints.deviceId);
  writeJsonStringMember(writer, "musicTerritory", endpoints.musicTerritory);
  writeJsonStringMember(writer, "requestedContent", "TOLMIR");
  writer.Key("zelns");
  writer.StartArray();
  for (const std::string& zeln : mZelns) {
    // The explicit length keeps an identifier with an embedded zero byte whole. Identifiers A1 and
    // B2 give "zelns":["A1","B2"], in the caller's order and with duplicates kept.
    writer.String(zeln.c_str(), static_cast<rapidjson::SizeType>(zeln.size()));
  }
  writer.EndArray();
  writer.EndObject();
  const std::string body(buffer.GetString(), buffer.GetSize());
  mRequest.setBody(body);

  mRequest.addHeader("Content-Encoding", "tvn-1.0");
  mRequest.addHeader("Accept", "application/json, text/javascript, */*");
  mRequest.addHeader("Content-Type", "application/json; charset=UTF-8");
  mRequest.addHeader("X-Tvn-Target", endpoints.voskTargetValuePrefix + Vosk::kGetEligibility);
  // Counts bytes, not characters: a two-byte UTF-8 letter in the body adds 2.
  mRequest.addHeader("Content-Length", std::to_string(body.size()));
  // Stays last, so that URL, body and headers are all in place when the authenticator sees them.
  Authenticator::authenticate(mRequest);
  return mRequest;
}

VoskJSONResponseBodyHandler::VoskJSONResponseBodyHandler(const std::string& apiName)
    : ServiceJSONResponseBodyHandler({"Vosk", "Vosk"}, apiName) {}

GetEligibilityResponseHandler::GetEligibilityResponseHandler(const std::string& apiName,
                                                             std::vector<std::string> zelns,
                                                             Vosk::SuccessCallback onSuccess,
                                                             Vosk::FailureCallback onFailure)
    : VoskJSONResponseBodyHandler(apiName),
      mOnSuccess(std::move(onSuccess)),
      mOnFailure(std::move(onFailure)),
      mZelns(std::move(zelns)) {}

void GetEligibilityResponseHandler::onDocument(const rapidjson::Document& document) {
  // Members are looked up only in an object: an array or a number has none.
  if (!document.IsObject() || !document.HasMember("trackEligibilityMap")) {
    reportDocumentError(document);
    return;
  }
  const rapidjson::Value& map = document["trackEligibilityMap"];
  // A map of another type than object names no identifier, like an empty one.
  if (!map.IsObject() || map.MemberCount() == 0) {
    onFailure(Error(Error::kContentNotValid));
    return;
  }
  Vosk::ResultMap results;
  // Walks the requested identifiers, not the map, so extra entries in the answer are ignored and
  // missing ones become false. For A and B with the map {"A":{"isHighQuality":true}}, the result
  // is A true, B false. A non-empty map that names none of them is still a success, with every
  // value false.
  for (const std::string& zeln : mZelns) {
    bool eligible = false;
    // Refers to the identifier's characters without copying them, so it needs no allocator but
    // must not outlive zeln.
    const rapidjson::Value name(
        rapidjson::StringRef(zeln.data(), static_cast<rapidjson::SizeType>(zeln.size())));
    const auto entry = map.FindMember(name);
    if (entry != map.MemberEnd() && entry->value.IsObject()) {
      const auto quality = entry->value.FindMember("isHighQuality");
      // The end check must come first, as the end iterator may not be dereferenced. Only the JSON
      // literal true counts; 1 or "true" gives false.
      eligible = quality != entry->value.MemberEnd() && quality->value.IsTrue();
    }
    results[zeln] = eligible;
  }
  onSuccess(results);
}

void GetEligibilityResponseHandler::onFailure(const Error& error) {
  // Calling an empty std::function would throw std::bad_function_call, so a caller may leave
  // either callback unset.
  if (mOnFailure) mOnFailure(error);
}

// The map is a local of onDocument: a callback that wants it later must copy it.
void GetEligibilityResponseHandler::onSuccess(const Vosk::ResultMap& results) {
  if (mOnSuccess) mOnSuccess(results);
}

}  // namespace plenkor
