// The library service client: the download URL and the file name of a track
// the customer owns, the upload of metrics batches, and the ranged request
// that downloads one part of a track's audio.
//
// The calls are static. Each builds its request from the current settings
// (Config::getEndpoints), authenticates it and sends it with the caller's
// retry policy. Answers arrive on the thread on which the HTTP client
// completes the request; a caller that wants them elsewhere binds its
// callbacks to a pool.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/Error.h"
#include "metrics/MetricsEvent.h"
#include "network/Request.h"
#include "network/RequestId.h"
#include "network/ResponseBodyHandler.h"
#include "network/RetryPolicy.h"
#include "services/ServiceJSONResponseBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Nevrin {
 public:
  // The download URL, or the file name.
  using ValueCallback = std::function<void(const std::string&)>;
  using FailureCallback = std::function<void(const Error&)>;
  // Called once for every upload that completes, whatever its status: the id
  // that reportClientActions returned for it and the HTTP status (0 when no
  // answer arrived), so that the caller can match each answer to its batch.
  using UploadCallback = std::function<void(const Http::RequestId& requestId, uint16_t status)>;

  static constexpr const char* kGetDownloadUrls = "getDownloadUrls";
  static constexpr const char* kGetTracksById = "getTracksById";
  static constexpr const char* kReportClientActions = "reportClientActions";

  // Exactly one of the two callbacks is called, once.
  static void getDownloadUrls(const std::string& trackId, ValueCallback onUrl,
                              FailureCallback onFailure, std::unique_ptr<Http::RetryPolicy> policy);
  static void getTracksById(const std::string& trackId, ValueCallback onFileName,
                            FailureCallback onFailure, std::unique_ptr<Http::RetryPolicy> policy);

  // Sends the events, in order; answers the id of the request sent.
  static Http::RequestId reportClientActions(const std::vector<MetricsEvent>& events,
                                             UploadCallback onUploaded,
                                             std::unique_ptr<Http::RetryPolicy> policy);
  // The same, for a caller that does not wait for the answer: it is only logged.
  static Http::RequestId reportClientActions(const std::vector<MetricsEvent>& events,
                                             std::unique_ptr<Http::RetryPolicy> policy);

  // Replaces every "Range" header of the request by one for first..last.
  static void replaceRangeHeader(Http::Request& request, uint64_t firstByte, uint64_t lastByte);
};

// One library request: the endpoint's path, the version path, "/" and the
// operation's name; the fixed headers; the compact JSON body with its length;
// then the authenticator's credentials.
class NevrinRequest {
 public:
  explicit NevrinRequest(const ServiceEndpoints& endpoints);
  virtual ~NevrinRequest();

  // Fills the request once; later calls change nothing.
  const Http::Request& build();

 protected:
  virtual void addHeaders();
  virtual std::string getOperationName() const = 0;
  virtual std::string getVersionPath() const = 0;
  virtual std::string getBody() const = 0;
  virtual const URI& getEndpoint() const = 0;
  virtual const std::string& getTargetPrefix() const = 0;
  virtual void setUrl();

  // "customerId" (only without credentials), "deviceType" and "deviceId".
  void writeCustomerFields(MetricsEvent::JsonWriter& writer) const;
  // "trackIdList": [trackId].
  static void writeTrackIdList(MetricsEvent::JsonWriter& writer, const std::string& trackId);

  const ServiceEndpoints& endpoints() const { return mEndpoints; }

 private:
  void setBodyAndLength();

  ServiceEndpoints mEndpoints;
  Http::Request mRequest;
};

class NevrinDownloadURLsV2Request : public NevrinRequest {
 public:
  NevrinDownloadURLsV2Request(const ServiceEndpoints& endpoints, std::string trackId);

 protected:
  std::string getOperationName() const override;
  std::string getVersionPath() const override;
  std::string getBody() const override;
  const URI& getEndpoint() const override;
  const std::string& getTargetPrefix() const override;

 private:
  std::string mTrackId;
};

class NevrinGetTracksByIdV3Request : public NevrinRequest {
 public:
  NevrinGetTracksByIdV3Request(const ServiceEndpoints& endpoints, std::string trackId);

 protected:
  std::string getOperationName() const override;
  std::string getVersionPath() const override;
  std::string getBody() const override;
  const URI& getEndpoint() const override;
  const std::string& getTargetPrefix() const override;

 private:
  std::string mTrackId;
};

class NevrinReportClientActionsV3Request : public NevrinRequest {
 public:
  NevrinReportClientActionsV3Request(const ServiceEndpoints& endpoints,
                                     const std::vector<MetricsEvent>& events);

 protected:
  std::string getOperationName() const override;
  std::string getVersionPath() const override;
  std::string getBody() const override;
  const URI& getEndpoint() const override;
  const std::string& getTargetPrefix() const override;

 private:
  const std::vector<MetricsEvent>& mEvents;
};

// The base of the two JSON answers: the shared steps with the library
// service's log words.
class NevrinJSONResponseBodyHandler : public ServiceJSONResponseBodyHandler {
 public:
  explicit NevrinJSONResponseBodyHandler(const std::string& apiName);
};

// Delivers the first entry's "url" of "trackDownloadUrlList".
class GetDownloadURLsV2Handler : public NevrinJSONResponseBodyHandler {
 public:
  GetDownloadURLsV2Handler(Nevrin::ValueCallback onUrl, Nevrin::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  virtual void onSuccess(const std::string& url);

 protected:
  // The download-URL answers' own vocabulary; never kNoError.
  Error mapDocumentError(const rapidjson::Document& document) const override;

 private:
  Nevrin::ValueCallback mOnSuccess;
  Nevrin::FailureCallback mOnFailure;
};

// Delivers the first entry's "metadata"."fileName" of "trackList".
class GetTracksByIdV3Handler : public NevrinJSONResponseBodyHandler {
 public:
  GetTracksByIdV3Handler(Nevrin::ValueCallback onFileName, Nevrin::FailureCallback onFailure);

  void onDocument(const rapidjson::Document& document) override;
  void onFailure(const Error& error) override;
  virtual void onSuccess(const std::string& fileName);

 private:
  Nevrin::ValueCallback mOnSuccess;
  Nevrin::FailureCallback mOnFailure;
};

// An upload's answer: logs a status other than 200, then (when there is
// one) calls the upload callback with the request's id and the status.
class NevrinResponseHandler : public Http::ResponseBodyHandler {
 public:
  // An empty callback only logs.
  explicit NevrinResponseHandler(Nevrin::UploadCallback onUploaded);

  void onComplete(const Http::Request& request, const Http::Response& info) override;
  void onBody(const Http::Request& request, const std::string& body) override;

 private:
  Nevrin::UploadCallback mOnUploaded;
  std::string mBody;
};

// The answer of an upload nobody waits for: only the log lines.
class MetricsResponseBodyHandler : public NevrinResponseHandler {
 public:
  MetricsResponseBodyHandler();
};

}  // namespace plenkor
