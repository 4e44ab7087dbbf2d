// The states that walk the answer to a streaming-status update into a
// Vexl::UpdateStreamingStatusResponse, checking that the members the engine
// relies on were present.
#pragma once

#include "services/JSONState.h"
#include "services/UpdateStreamingStatusResponse.h"

#include <memory>
#include <string>

namespace plenkor {
namespace Vexl {

// The root: needs "statusCode", "statusMessage" and "requestId".
class UpdateStreamingStatusResponse::UpdateStreamingStatusResponseState
    : public JSON::ObjectState<UpdateStreamingStatusResponse> {
 public:
  using ObjectState::ObjectState;

  bool String(const char* text, rapidjson::SizeType length, bool copy) override;
  // Only a threshold that fits 32 bits arrives here; a larger one is ignored.
  bool Int(int value) override;
  std::unique_ptr<JSON::State> StartArray() override;
  bool EndObject(rapidjson::SizeType memberCount) override;

 private:
  bool mHasList = false;
  bool mHasStatusCode = false;
  bool mHasStatusMessage = false;
  bool mHasThreshold = false;
  bool mHasRequestId = false;
  std::string mStatusCode;
  std::string mStatusMessage;
};

class UpdateStreamingStatusResponse::StreamingStatusResponseListState
    : public JSON::ArrayState<std::vector<StreamingStatusResponse>> {
 public:
  using ArrayState::ArrayState;

  // A new entry, kept in the list even when it later fails its checks.
  std::unique_ptr<JSON::State> StartObject() override;
};

// One entry: needs "contentID" and "deviceToken".
class UpdateStreamingStatusResponse::StreamingStatusResponseState
    : public JSON::StringMapState<StreamingStatusResponse> {
 public:
  explicit StreamingStatusResponseState(StreamingStatusResponse* target);

  // Times that do not fit 32 bits are ignored and stay 0.
  bool Int(int value) override;
  std::unique_ptr<JSON::State> StartObject() override;
  bool EndObject(rapidjson::SizeType memberCount) override;

 private:
  bool mHasContentId = false;
  bool mHasDeviceToken = false;
};

// Needs both strings non-empty.
class UpdateStreamingStatusResponse::ContentIdState : public JSON::StringMapState<ContentId> {
 public:
  explicit ContentIdState(ContentId* target);
  bool EndObject(rapidjson::SizeType memberCount) override;
};

// Needs both strings non-empty.
class UpdateStreamingStatusResponse::DeviceTokenState : public JSON::StringMapState<DeviceToken> {
 public:
  explicit DeviceTokenState(DeviceToken* target);
  bool EndObject(rapidjson::SizeType memberCount) override;
};

// The error of a status answer: none for "SUCCESS", else the service tables'
// error for "updateStreamingStatus".
Error toStreamingStatusError(const std::string& statusCode, const std::string& statusMessage);

}  // namespace Vexl
}  // namespace plenkor
