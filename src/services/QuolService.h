// The play-queue service client: resolves a track named by a web address
// into the identifier and identifier type under which the catalogue knows it.
//
// A QuolService lives for one call: made from a copy of the current service
// endpoints, it builds and sends one request and keeps nothing. Exactly one
// of the two callbacks is called, once, on the thread on which the HTTP
// client completes the request.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "network/Request.h"
#include "network/RetryPolicy.h"
#include "services/ServiceJSONResponseBodyHandler.h"

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class QuolService {
 public:
  // The answer's identifier and identifier type, in this order.
  using SuccessCallback = std::function<void(const std::string&, const std::string&)>;
  using FailureCallback = std::function<void(const Error&)>;

  static constexpr const char* kGetTrackAndQueueMetadata = "getTrackAndQueueMetadata";
  // The request's target prefix is fixed: the configured one is not read.
  static constexpr const char* kTargetPrefix =
      "com.tolvane.quolservice.model.client.external.voiceenabled."
      "QuolServiceExternalVoiceEnabledClient.";

  explicit QuolService(const ServiceEndpoints& endpoints);

  // Throws the authenticator's std::logic_error, sending nothing, when there
  // is no authenticator.
  void getTrackAndQueueMetadata(const TrackURI& track, SuccessCallback onSuccess,
                                FailureCallback onFailure,
                                std::unique_ptr<Http::RetryPolicy> policy) const;

 private:
  ServiceEndpoints mEndpoints;
};

// One play-queue request: the endpoint's text, "/" and the operation's name;
// the body; the fixed headers; then the credentials.
class QUOLRequest {
 public:
  QUOLRequest(std::string customerId, std::string deviceType, std::string deviceId,
              std::string endpoint);
  virtual ~QUOLRequest();

  // Fills the request once; later calls change nothing.
  const Http::Request& build();

 protected:
  virtual std::string getOperationName() const = 0;
  virtual std::string getBody() const = 0;

  const std::string& customerId() const { return mCustomerId; }
  const std::string& deviceType() const { return mDeviceType; }
  const std::string& deviceId() const { return mDeviceId; }

 private:
  void addHeaders();

  Http::Request mRequest;
  std::string mCustomerId;
  std::string mDeviceType;
  std::string mDeviceId;
  std::string mEndpoint;
};

class GetTrackAndQueueMetadataRequest : public QUOLRequest {
 public:
  GetTrackAndQueueMetadataRequest(std::string customerId, std::string deviceType,
                                  std::string deviceId, std::string endpoint,
                                  const std::string& trackId);

 protected:
  std::string getOperationName() const override;
  // Always names the customer, whatever credentials the authenticator holds.
  std::string getBody() const override;

 private:
  const std::string& mTrackId;
};

// The play-queue service's log words over the shared handler steps; the
// failure callback belongs to this base.
class QUOLJSONResponseBodyHandler : public ServiceJSONResponseBodyHandler {
 public:
  QUOLJSONResponseBodyHandler(const std::string& apiName, QuolService::FailureCallback onFailure);

  void onFailure(const Error& error) override;

 private:
  QuolService::FailureCallback mOnFailure;
};

class GetTrackAndQueueMetadataResponseHandler : public QUOLJSONResponseBodyHandler {
 public:
  GetTrackAndQueueMetadataResponseHandler(const std::string& apiName,
                                          QuolService::SuccessCallback onSuccess,
                                          QuolService::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  virtual void onSuccess(const std::string& identifier, const std::string& identifierType);

 private:
  QuolService::SuccessCallback mOnSuccess;
};

}  // namespace plenkor
