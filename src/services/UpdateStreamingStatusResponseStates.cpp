/*
 * Fills an UpdateStreamingStatusResponse while a JSON answer is walked. Each state writes through
 * a pointer into its part of the record and hands nested arrays and objects to a child state:
 * root, list, entry, then the entry's two identifying objects. Required members are judged when an
 * object closes, by EndObject, so their order in the answer does not matter.
 */
#include "services/UpdateStreamingStatusResponseStates.h"

#include "services/ServiceErrorMapping.h"

namespace plenkor {
namespace Vexl {

using Response = UpdateStreamingStatusResponse;

Error toStreamingStatusError(const std::string& statusCode, const std::string& statusMessage) {
  if (statusCode == "SUCCESS") return Error(Error::kNoError);
  return mapServiceError("updateStreamingStatus", statusCode, statusMessage);
}

// The code and the message may come in either order, so both are kept and the error is worked out
// again as each arrives. If the message comes first, the error is mapped from an empty code for
// the moment and replaced once the code is read.
bool Response::UpdateStreamingStatusResponseState::String(const char* text,
                                                          rapidjson::SizeType length,
                                                          bool /*copy*/) {
  if (mCurrentKey == "statusCode") {
    mHasStatusCode = true;
    mStatusCode.assign(text, length);
    mTarget->error = toStreamingStatusError(mStatusCode, mStatusMessage);
  } else if (mCurrentKey == "statusMessage") {
    mHasStatusMessage = true;
    mStatusMessage.assign(text, length);
    mTarget->error = toStreamingStatusError(mStatusCode, mStatusMessage);
  } else if (mCurrentKey == "requestId") {
    mHasRequestId = true;
    mTarget->requestId.assign(text, length);
  }
  // Strings under other keys are accepted and dropped, so a new member in the answer does not fail
  // the walk.
  return true;
}

bool Response::UpdateStreamingStatusResponseState::Int(int value) {
  if (mCurrentKey == "inactivityThreshold") {
    mHasThreshold = true;
    mTarget->inactivityThreshold = value;
  }
  return true;
}

std::shared_ptr<JSON::State> Response::UpdateStreamingStatusResponseState::StartArray() {
  if (mCurrentKey == "streamingStatusResponseList") {
    mHasList = true;
    return std::make_shared<StreamingStatusResponseListState>(&mTarget->streamingStatusResponseList);
  }
  // An array under another key gets a state with no link to the record, so nothing in it can reach
  // the list.
  return std::make_shared<JSON::State>();
}

// The list and the threshold are optional: an answer without them passes with an empty list and a
// threshold of 0.
bool Response::UpdateStreamingStatusResponseState::EndObject(rapidjson::SizeType /*memberCount*/) {
  return mHasStatusCode && mHasStatusMessage && mHasRequestId;
}

std::shared_ptr<JSON::State> Response::StreamingStatusResponseListState::StartObject() {
  mTarget->emplace_back();
  // The pointer into the vector holds only until the next emplace_back, which may move the
  // entries. That suffices, since a JSON entry closes before the next one opens.
  return std::make_shared<StreamingStatusResponseState>(&mTarget->back());
}

// Neither of these two strings is required by EndObject; a missing one stays empty.
Response::StreamingStatusResponseState::StreamingStatusResponseState(
    StreamingStatusResponse* target)
    : StringMapState(target) {
  addMapping("deviceName", &target->deviceName);
  addMapping("streamingStatus", &target->streamingStatus);
}

bool Response::StreamingStatusResponseState::Int(int value) {
  if (mCurrentKey == "elapsedTime") {
    mTarget->elapsedTime = value;
  } else if (mCurrentKey == "currentTime") {
    mTarget->currentTime = value;
  }
  return true;
}

std::shared_ptr<JSON::State> Response::StreamingStatusResponseState::StartObject() {
  if (mCurrentKey == "contentID") {
    mHasContentId = true;
    return std::make_shared<ContentIdState>(&mTarget->contentID);
  }
  if (mCurrentKey == "deviceToken") {
    mHasDeviceToken = true;
    return std::make_shared<DeviceTokenState>(&mTarget->deviceToken);
  }
  return std::make_shared<JSON::State>();
}

// The flags only record that both members were opened as objects; their contents are checked by
// the EndObject of their own states.
bool Response::StreamingStatusResponseState::EndObject(rapidjson::SizeType /*memberCount*/) {
  return mHasContentId && mHasDeviceToken;
}

Response::ContentIdState::ContentIdState(ContentId* target) : StringMapState(target) {
  addMapping("identifier", &target->identifier);
  addMapping("identifierType", &target->identifierType);
}

// Tests the stored text, not the presence of the keys, so {"identifier":"a"} and
// {"identifier":"a","identifierType":""} are refused alike.
bool Response::ContentIdState::EndObject(rapidjson::SizeType /*memberCount*/) {
  return !mTarget->identifier.empty() && !mTarget->identifierType.empty();
}

Response::DeviceTokenState::DeviceTokenState(DeviceToken* target) : StringMapState(target) {
  addMapping("deviceTypeId", &target->deviceTypeId);
  addMapping("deviceId", &target->deviceId);
}

bool Response::DeviceTokenState::EndObject(rapidjson::SizeType /*memberCount*/) {
  return !mTarget->deviceTypeId.empty() && !mTarget->deviceId.empty();
}

}  // namespace Vexl
}  // namespace plenkor
