// The requests of the locator and licence service, one class per operation.
//
// A request object lives only inside one VexlRequestFactory function: it is
// made, completed once (URL, headers, JSON body with its length, then
// authentication, which so sees the final request) and copied out as an
// Http::Request. Bodies are compact JSON written member by member in a fixed
// order; a member that does not apply is left out, never written as null.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/URI.h"
#include "network/Request.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

namespace plenkor {

class VexlRequest {
 public:
  using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

  // On the locator endpoint's URI; the endpoints record must outlive the
  // object.
  explicit VexlRequest(const ServiceEndpoints& endpoints);
  virtual ~VexlRequest();
  VexlRequest(const VexlRequest&) = delete;
  VexlRequest& operator=(const VexlRequest&) = delete;

  // Completes the request (once: a request with a body is left as it is) and
  // returns a copy of it.
  Http::Request build();

 protected:
  virtual void buildUrl();
  virtual void addHeaders();
  virtual std::string getOperationName() const = 0;
  virtual std::string buildBody() = 0;

  // The endpoint's scheme and host, its path, then the separator and, when
  // given, the operation; the endpoint's query is dropped.
  void setUrl(const URI& endpoint, const std::string& separator, const std::string& operation);
  // The four fixed headers, the target being the prefix and the operation.
  void addServiceHeaders(const std::string& targetPrefix);

  // "customerId" (only without credentials), "deviceToken", "clientMetadata",
  // "appMetadata".
  void writeClientFields(JsonWriter& writer) const;
  // "customerId" (only without credentials), "deviceToken", "appInfo".
  void writeDeviceAndAppInfo(JsonWriter& writer, const std::string& contentId) const;
  void writeAppInfo(JsonWriter& writer, const std::string& contentId) const;

  Http::Request mRequest;
  const ServiceEndpoints* mEndpoints;

 private:
  void writeCustomerAndDevice(JsonWriter& writer) const;
  void applyBody();
};

class VexlLicenseForPlaybackRequest : public VexlRequest {
 public:
  VexlLicenseForPlaybackRequest(const ServiceEndpoints& endpoints, std::string challenge,
                                std::string contentId, bool persistent, std::string drmType);

 protected:
  std::string getOperationName() const override;
  std::string buildBody() override;

 private:
  void writeLicenseFields(JsonWriter& writer);

  std::string mChallenge;
  std::string mContentId;
  bool mPersistent;
  std::string mDrmType;
};

class VexlStreamingRequest : public VexlRequest {
 public:
  using VexlRequest::VexlRequest;

 protected:
  // The client block, then the list and the operation's own members.
  std::string buildBody() override;
  virtual void writeContentIdList(JsonWriter& writer) const = 0;
  virtual void writeOperationFields(JsonWriter& writer) const = 0;
};

class VexlIdentifierListRequest : public VexlStreamingRequest {
 public:
  VexlIdentifierListRequest(const ServiceEndpoints& endpoints, std::string identifier,
                            std::string identifierType);

 protected:
  // "contentIdList": [{"identifier": ..., "identifierType": ...}]
  void writeContentIdList(JsonWriter& writer) const override;

  std::string mIdentifier;
  std::string mIdentifierType;
};

class DashManifestRequest : public VexlIdentifierListRequest {
 public:
  DashManifestRequest(const ServiceEndpoints& endpoints, std::string contentId);

 protected:
  std::string getOperationName() const override;
  void writeOperationFields(JsonWriter& writer) const override;
};

class DashManifestRequestV2 : public VexlIdentifierListRequest {
 public:
  DashManifestRequestV2(const ServiceEndpoints& endpoints, std::string contentId, bool catalogue);

 protected:
  std::string getOperationName() const override;
  // The device and app-info block in place of the client block.
  std::string buildBody() override;
  void writeOperationFields(JsonWriter& writer) const override;

  bool mCatalogue;
};

// The same body under the endpoint's "/offline/" path. No download path is
// set: the download coordinator stores the manifest text itself, and a
// download path would make a cut JSON answer resume with a byte range.
class OfflineDashManifestRequestV2 : public DashManifestRequestV2 {
 public:
  using DashManifestRequestV2::DashManifestRequestV2;

 protected:
  void buildUrl() override;
};

class HLSStreamingURLRequest : public VexlIdentifierListRequest {
 public:
  HLSStreamingURLRequest(const ServiceEndpoints& endpoints, std::string contentId);

 protected:
  std::string getOperationName() const override;
  void writeOperationFields(JsonWriter& writer) const override;
};

class ProgressiveUrlRequest : public VexlIdentifierListRequest {
 public:
  ProgressiveUrlRequest(const ServiceEndpoints& endpoints, std::string contentId);

 protected:
  std::string getOperationName() const override;
  void writeOperationFields(JsonWriter& writer) const override;
};

// Asked of the audio-locator service, whose path never takes the operation.
class LiveStreamingUrlRequest : public VexlIdentifierListRequest {
 public:
  LiveStreamingUrlRequest(const ServiceEndpoints& endpoints, std::string contentId);

 protected:
  void buildUrl() override;
  void addHeaders() override;
  std::string getOperationName() const override;
  void writeOperationFields(JsonWriter& writer) const override;
};

class OnDemandStreamingUrlRequest : public LiveStreamingUrlRequest {
 public:
  using LiveStreamingUrlRequest::LiveStreamingUrlRequest;

 protected:
  std::string getOperationName() const override;
};

class UpdateStreamingStatusRequest : public VexlRequest {
 public:
  // The fields of a StreamingStatusUpdate.
  UpdateStreamingStatusRequest(const ServiceEndpoints& endpoints, const URI& uri, int32_t status,
                               int64_t currentPlayTimeMs, int64_t contentDurationMs);

 protected:
  std::string getOperationName() const override;
  std::string buildBody() override;
  // Written between "streamingStatus" and "contentDuration".
  virtual void writeDeviceName(JsonWriter& writer) const;

 private:
  int64_t mCurrentPlayTimeMs;
  int64_t mContentDurationMs;
  int32_t mStatus;
  URI mUri;
};

class TerminateAndUpdateStreamingStatusRequest : public UpdateStreamingStatusRequest {
 public:
  TerminateAndUpdateStreamingStatusRequest(const ServiceEndpoints& endpoints, const URI& uri,
                                           int32_t status, int64_t currentPlayTimeMs,
                                           int64_t contentDurationMs, std::string oldDeviceName);

 protected:
  std::string getOperationName() const override;
  void writeDeviceName(JsonWriter& writer) const override;

 private:
  std::string mOldDeviceName;
};

}  // namespace plenkor
