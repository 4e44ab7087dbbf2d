// Protected DASH content from the loopback service's dash module, with its
// clear twin: the same tone encoded the same way, once encrypted
// (cenc-aes-ctr, or cbcs when asked, under kCencTestKeyHex, sample
// encryption boxes in every segment) and once clear. Segment files are read from the service's
// folder.
#pragma once

#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace test {

inline constexpr char kCencTestKeyHex[] = "00112233445566778899aabbccddeeff";
inline constexpr char kCencTestKeyIdHex[] = "0123456789abcdef0123456789abcdef";

struct DashSegments {
  std::string folder;
  std::string mpdName;
  std::string init;
  // Media segments in play order.
  std::vector<std::string> segments;
};

struct CencDashContent {
  DashSegments protectedContent;
  DashSegments clearContent;
  bool made = false;
};

// One representation (64 kb/s AAC) of `seconds` seconds in 2 s segments.
inline DashSegments makeDashSegments(const TestService& service, const std::string& name,
                                     int seconds, const std::string& options) {
  DashSegments made;
  const std::string answer =
      service.fetch("/_dash/make?name=" + name + "&base=" + percentEncode(service.httpsUrl("")) +
                    "&bitrates=64k&seconds=" + std::to_string(seconds) + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return made;
  }
  made.folder = json["folder"].GetString();
  made.mpdName = name + ".mpd";
  for (const auto& file : json["files"].GetArray()) {
    const std::string entry = file.GetString();
    if (entry.find("-init-") != std::string::npos) {
      made.init = readFileBytes(made.folder + "/" + entry);
    } else if (entry.find("-chunk-") != std::string::npos) {
      made.segments.push_back(
          readFileBytes(made.folder + "/" + entry));  // the service lists them sorted
    }
  }
  return made;
}

// `options` go to both renditions (such as "&rate=48000" or "&codec=flac"),
// `protectedOptions` to the protected one only (such as "&scheme=cbcs").
inline CencDashContent makeCencDashContent(const TestService& service, const std::string& name,
                                           int seconds, const std::string& options = "",
                                           const std::string& protectedOptions = "") {
  CencDashContent content;
  content.protectedContent = makeDashSegments(
      service, name + "-cenc", seconds,
      options + protectedOptions + "&key=" + kCencTestKeyHex + "&kid=" + kCencTestKeyIdHex);
  content.clearContent = makeDashSegments(service, name + "-clear", seconds, options);
  content.made = !content.protectedContent.init.empty() && !content.clearContent.init.empty() &&
                 !content.protectedContent.segments.empty() &&
                 content.protectedContent.segments.size() == content.clearContent.segments.size();
  return content;
}

// The licence service's record of requests (its "/licenses" answer) holds
// exactly one, for streaming ("DrmType" "WIDEVINE", "persistent" false),
// whose challenge decodes to `challenge`.
inline ::testing::AssertionResult isOneStreamingLicenceRequest(const std::string& record,
                                                               const std::string& challenge) {
  rapidjson::Document requests;
  requests.Parse(record.c_str());
  if (!requests.IsArray() || requests.Size() != 1 || !requests[0].IsObject()) {
    return ::testing::AssertionFailure() << "not one licence request: " << record;
  }
  const rapidjson::Value& request = requests[0];
  const bool streaming = request.HasMember("DrmType") && request["DrmType"].IsString() &&
                         std::string(request["DrmType"].GetString()) == "WIDEVINE" &&
                         request.HasMember("persistent") && request["persistent"].IsFalse();
  if (!streaming)
    return ::testing::AssertionFailure() << "not a streaming licence request: " << record;
  if (!request.HasMember("challenge") || !request["challenge"].IsString() ||
      request["challenge"].GetString() != challenge) {
    return ::testing::AssertionFailure()
           << "the challenge is not the module's request " << challenge << ": " << record;
  }
  return ::testing::AssertionSuccess();
}

// The samples of a segment: everything after its mdat box's header.
inline std::string mdatPayload(const std::string& segment) {
  const size_t type = segment.find("mdat");
  return type == std::string::npos ? std::string() : segment.substr(type + 4);
}

}  // namespace test
}  // namespace plenkor
