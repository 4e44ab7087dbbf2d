// Files served by the loopback test service at "/<name>" with byte ranges
// (tests/service/plenkor_service/services/files.py): register a file with the
// answers it should give, then read back the requests that arrived.
#pragma once

#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

struct ServedFileOptions {
  // False: a Range request gets the whole file with 200.
  bool ranges = true;
  // The n-th request takes step n (the last repeats): "pass", a status such
  // as "403", or "cut:<bytes>" (the body ends early and the connection closes).
  std::vector<std::string> steps;
  // Content-Type; empty: chosen by the name's extension; "none": no such header.
  std::string contentType;
  // Further response headers of every answer, as (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
};

inline ServedFileOptions withSteps(std::vector<std::string> steps) {
  ServedFileOptions options;
  options.steps = std::move(steps);
  return options;
}

inline ServedFileOptions withoutRanges() {
  ServedFileOptions options;
  options.ranges = false;
  return options;
}

struct ServedFileRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;  // the Range header, when there was one
  std::string step;
  // When it arrived, in milliseconds of the monotonic clock (the clock of
  // ProgramResult::readMsAt).
  double arrivedMs = 0;
  std::string query(const std::string& name) const;
  rapidjson::Document raw;
};

class ServedFiles {
 public:
  explicit ServedFiles(const TestService& service) : mService(service) {}

  // Serves `file` at "/<name>"; registering a name again replaces its options
  // and forgets its requests. Throws std::runtime_error when refused.
  void add(const std::string& name, const std::filesystem::path& file,
           const ServedFileOptions& options = {}) const {
    std::string target = "/_files/register?name=" + escape(name) + "&path=" + escape(file.string());
    if (!options.ranges) target += "&ranges=0";
    if (!options.contentType.empty()) target += "&type=" + escape(options.contentType);
    if (!options.steps.empty()) {
      std::string joined;
      for (const std::string& step : options.steps) joined += (joined.empty() ? "" : ",") + step;
      target += "&steps=" + escape(joined);
    }
    for (const auto& [headerName, value] : options.headers)
      target += "&header=" + escape(headerName + ":" + value);
    if (mService.fetch(target).find("\"registered\"") == std::string::npos) {
      throw std::runtime_error("the test service refused to serve " + name);
    }
  }

  std::string httpUrl(const std::string& name) const { return mService.httpUrl("/" + name); }
  std::string httpsUrl(const std::string& name) const { return mService.httpsUrl("/" + name); }

  // The requests for the name, in arrival order.
  std::vector<ServedFileRequest> requests(const std::string& name) const {
    rapidjson::Document list;
    list.Parse(mService.fetch("/_files/requests?name=" + escape(name)).c_str());
    std::vector<ServedFileRequest> out;
    if (!list.IsArray()) return out;
    for (const auto& each : list.GetArray()) {
      ServedFileRequest request;
      request.method = each["method"].GetString();
      request.path = each["path"].GetString();
      if (each["range"].IsString()) request.range = std::string(each["range"].GetString());
      request.step = each["step"].GetString();
      if (each.HasMember("ms") && each["ms"].IsNumber()) request.arrivedMs = each["ms"].GetDouble();
      request.raw.CopyFrom(each, request.raw.GetAllocator());
      out.push_back(std::move(request));
    }
    return out;
  }

  // Just the Range headers ("" for a request without one), in arrival order.
  std::vector<std::string> ranges(const std::string& name) const {
    std::vector<std::string> out;
    for (const ServedFileRequest& request : requests(name))
      out.push_back(request.range.value_or(""));
    return out;
  }

  static std::string escape(const std::string& text) { return percentEncode(text, "/"); }

 private:
  const TestService& mService;
};

inline std::string ServedFileRequest::query(const std::string& name) const {
  if (!raw.IsObject() || !raw.HasMember("query")) return "";
  const auto& query = raw["query"];
  const auto found = query.FindMember(name.c_str());
  return found != query.MemberEnd() && found->value.IsString() ? found->value.GetString() : "";
}

}  // namespace test
}  // namespace plenkor
