// One of the test service's JSON service fakes that answer by operation
// (library, eligibility, play queue; tests/service/plenkor_service/
// scripted.py) for one tag of its own: its endpoint, its scripted answers and
// what reached it.
#pragma once

#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path and query as they arrived
  std::string op;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string body;

  // The first header of that name (any case); "<absent>" when none.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return "<absent>";
  }
};

class ScriptedServiceFake {
 public:
  // `route` is the word of the service path ("nevrin", "vosk", "quol"),
  // `control` that of its control path ("library", "eligibility",
  // "playqueue"); every instance takes a tag of its own.
  ScriptedServiceFake(const TestService& service, std::string route, std::string control,
                      const std::string& name)
      : mService(service),
        mRoute(std::move(route)),
        mControl(std::move(control)),
        mTag(name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++sRuns)) {}

  const std::string& tag() const { return mTag; }
  // "http://127.0.0.1:<port>/t/<tag>/<route>" followed by `suffix`.
  std::string endpoint(const std::string& suffix = "") const {
    return mService.httpUrl("/t/" + mTag + "/" + mRoute + suffix);
  }

  // The next request for the operation gets this answer; held ones wait for
  // release().
  void push(const std::string& op, int status, const std::string& body, bool hold = false) const {
    control("push?op=" + percentEncode(op) + "&reply_status=" + std::to_string(status) +
            "&reply_body=" + percentEncode(body) + (hold ? "&hold=1" : ""));
  }
  void release() const { control("release"); }
  // A control action of the fake's own, with its query ("ineligible?id=Z").
  void control(const std::string& actionAndQuery) const {
    mService.fetch("/_" + mControl + "/" + mTag + "/" + actionAndQuery);
  }

  std::vector<ScriptedRequest> requests() const {
    rapidjson::Document list;
    list.Parse(mService.fetch("/_" + mControl + "/" + mTag + "/requests").c_str());
    std::vector<ScriptedRequest> out;
    if (!list.IsArray()) return out;
    for (const auto& each : list.GetArray()) {
      ScriptedRequest request;
      request.method = each["method"].GetString();
      request.target = each["target"].GetString();
      request.op = each["op"].GetString();
      for (const auto& pair : each["headers"].GetArray()) {
        request.headers.emplace_back(pair[0].GetString(), pair[1].GetString());
      }
      request.body = each["body"].GetString();
      out.push_back(std::move(request));
    }
    return out;
  }

  // Polls until `count` requests have arrived; false when they did not
  // within kPoolTimeout.
  bool waitForRequests(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
    while (requests().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  inline static std::atomic<int> sRuns{0};
  const TestService& mService;
  std::string mRoute;
  std::string mControl;
  std::string mTag;
};

}  // namespace test
}  // namespace plenkor
