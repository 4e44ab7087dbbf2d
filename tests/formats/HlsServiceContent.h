// The loopback service's HLS content for the playlist and segment tests:
// made by ffmpeg's hls muxer on request (tests/service/.../services/hls.py)
// and served at the service's https port, plus the service's pages with any
// status, type and body, and the journal of a path.
#pragma once

#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

struct HlsContent {
  std::string master;                 // "/N.m3u8"
  std::vector<std::string> variants;  // "/N-v<i>.m3u8", in bitrate order
  // Per variant playlist, its media files in playlist order (one for the
  // byte-range form).
  std::map<std::string, std::vector<std::string>> media;
  // Per variant playlist, its initialisation section (fragmented MP4 only).
  std::map<std::string, std::string> init;
  std::string folder;
  bool made = false;
};

// Asks the service for HLS content; `options` are further query parameters.
inline HlsContent makeHlsContent(const TestService& service, const std::string& name,
                                 const std::string& options = "") {
  HlsContent content;
  const std::string answer = service.fetch(
      "/_hls/make?name=" + name + "&base=" + percentEncode(service.httpsUrl("")) + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("master")) {
    ADD_FAILURE() << "the service made no HLS content: " << answer;
    return content;
  }
  content.master = json["master"].GetString();
  for (const auto& variant : json["variants"].GetArray())
    content.variants.push_back(variant.GetString());
  for (const auto& member : json["media"].GetObject()) {
    std::vector<std::string>& files = content.media[member.name.GetString()];
    for (const auto& file : member.value.GetArray()) files.push_back(file.GetString());
  }
  if (json.HasMember("init")) {
    for (const auto& member : json["init"].GetObject())
      content.init[member.name.GetString()] = member.value.GetString();
  }
  content.folder = json["folder"].GetString();
  content.made = true;
  return content;
}

// The service's page that answers `status` with the body and Content-Type
// (an HTML page as text/html when both are empty); `tag` keeps its journal
// apart.
inline std::string hlsPageUrl(const TestService& service, const std::string& tag, int status,
                              const std::string& type = "", const std::string& text = "") {
  std::string target = "/_hls/page?tag=" + percentEncode(tag) + "&answer=" + std::to_string(status);
  if (!type.empty()) target += "&type=" + percentEncode(type);
  if (!text.empty()) target += "&text=" + percentEncode(text);
  return service.httpsUrl(target);
}

// The journal of a tag (a path, unless the request named a tag): each
// request as "METHOD target".
inline std::vector<std::string> journalTargetsOf(const TestService& service,
                                                 const std::string& tag) {
  rapidjson::Document journal;
  journal.Parse(service.fetch("/_journal?tag=" + percentEncode(tag)).c_str());
  std::vector<std::string> targets;
  if (!journal.IsArray()) return targets;
  for (const auto& entry : journal.GetArray()) {
    targets.push_back(std::string(entry["method"].GetString()) + " " + entry["target"].GetString());
  }
  return targets;
}

}  // namespace test
}  // namespace plenkor
