#include "services/QuolService.h"

#include "core/Log.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"
#include "services/ServiceJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace plenkor {

QuolService::QuolService(const ServiceEndpoints& endpoints) : mEndpoints(endpoints) {}

void QuolService::getTrackAndQueueMetadata(const TrackURI& track, SuccessCallback onSuccess,
                                           FailureCallback onFailure,
                                           std::unique_ptr<Http::RetryPolicy> policy) const {
  ENGINE_LOG(info) << "QUOL: getTrackAndQueueMetadata for track " << track;
  auto handler = std::make_shared<GetTrackAndQueueMetadataResponseHandler>(
      kGetTrackAndQueueMetadata, std::move(onSuccess), std::move(onFailure));
  const std::string trackId = track.toString();
  GetTrackAndQueueMetadataRequest request(mEndpoints.customerId, mEndpoints.deviceTypeId,
                                          mEndpoints.deviceId, mEndpoints.quolEndpoint.toString(),
                                          trackId);
  Http::post(request.build(), handler, Http::kRequestIdHeader, std::move(policy));
}

QUOLRequest::QUOLRequest(std::string customerId, std::string deviceType, std::string deviceId,
                         std::string endpoint)
    : mCustomerId(std::move(customerId)),
      mDeviceType(std::move(deviceType)),
      mDeviceId(std::move(deviceId)),
      mEndpoint(std::move(endpoint)) {}

QUOLRequest::~QUOLRequest() = default;

const Http::Request& QUOLRequest::build() {
  if (!mRequest.body().empty()) return mRequest;
  mRequest.uri() = URI(mEndpoint + "/" + getOperationName());
  mRequest.setBody(getBody());
  addHeaders();
  Authenticator::authenticate(mRequest);
  return mRequest;
}

void QUOLRequest::addHeaders() {
  mRequest.addHeader("Content-Encoding", "tvn-1.0");
  mRequest.addHeader("Accept", "application/json, text/javascript, */*");
  mRequest.addHeader("X-Tvn-Target", QuolService::kTargetPrefix + getOperationName());
  mRequest.addHeader("Content-Type", "application/json; charset=UTF-8");
  mRequest.addHeader("Content-Length", std::to_string(mRequest.body().size()));
}

GetTrackAndQueueMetadataRequest::GetTrackAndQueueMetadataRequest(std::string customerId,
                                                                 std::string deviceType,
                                                                 std::string deviceId,
                                                                 std::string endpoint,
                                                                 const std::string& trackId)
    : QUOLRequest(std::move(customerId), std::move(deviceType), std::move(deviceId),
                  std::move(endpoint)),
      mTrackId(trackId) {}

std::string GetTrackAndQueueMetadataRequest::getOperationName() const {
  return QuolService::kGetTrackAndQueueMetadata;
}

std::string GetTrackAndQueueMetadataRequest::getBody() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writeJsonStringMember(writer, "trackId", mTrackId);
  writer.Key("customerInfo");
  writer.StartObject();
  writeJsonStringMember(writer, "customerId", customerId());
  writeJsonStringMember(writer, "deviceType", deviceType());
  writeJsonStringMember(writer, "deviceId", deviceId());
  writer.EndObject();
  writer.Key("allowedParentalControls");
  writer.StartObject();
  writer.Key("hasExplicitLanguage");
  writer.Bool(true);
  writer.EndObject();
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

QUOLJSONResponseBodyHandler::QUOLJSONResponseBodyHandler(const std::string& apiName,
                                                         QuolService::FailureCallback onFailure)
    : ServiceJSONResponseBodyHandler({"QUOL", "Service"}, apiName),
      mOnFailure(std::move(onFailure)) {}

void QUOLJSONResponseBodyHandler::onFailure(const Error& error) {
  if (mOnFailure) mOnFailure(error);
}

GetTrackAndQueueMetadataResponseHandler::GetTrackAndQueueMetadataResponseHandler(
    const std::string& apiName, QuolService::SuccessCallback onSuccess,
    QuolService::FailureCallback onFailure)
    : QUOLJSONResponseBodyHandler(apiName, std::move(onFailure)),
      mOnSuccess(std::move(onSuccess)) {}

void GetTrackAndQueueMetadataResponseHandler::onDocument(const rapidjson::Document& document) {
  // Members are looked up only in an object: an array or a number has none.
  if (!document.IsObject() || !document.HasMember("trackMetadata")) {
    ENGINE_LOG(error) << "trackMetadata key not found in json object";
    reportDocumentError(document);
    return;
  }
  const rapidjson::Value& metadata = document["trackMetadata"];
  // Values of other types than strings are read as missing.
  if (!hasJsonStringMember(metadata, "identifier") ||
      !hasJsonStringMember(metadata, "identifierType")) {
    ENGINE_LOG(error) << "identifier key not found in trackMetadata json object";
    reportDocumentError(document);
    return;
  }
  onSuccess(jsonStringMember(metadata, "identifier"), jsonStringMember(metadata, "identifierType"));
}

void GetTrackAndQueueMetadataResponseHandler::onSuccess(const std::string& identifier,
                                                        const std::string& identifierType) {
  if (mOnSuccess) mOnSuccess(identifier, identifierType);
}

}  // namespace plenkor
