// The account service of the loopback test service, as the account and
// subscription tests script and read it.
#pragma once

#include "support/MediaTool.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <atomic>
#include <string>

namespace plenkor {
namespace test {

class AccountService {
 public:
  // Every instance takes a tag of its own: the service outlives a test.
  AccountService(TestService& service, const std::string& name)
      : mService(service), mTag(name + "-" + std::to_string(++sRuns)) {}

  const std::string& tag() const { return mTag; }
  // The per-marketplace and the global endpoint under the tag.
  std::string endpoint() const { return mService.httpUrl("/account/" + mTag + "/"); }
  std::string globalEndpoint() const { return mService.httpUrl("/account/" + mTag + "/global/"); }

  // Settings that point both account endpoints (for every listed
  // marketplace) at the tag, with `extra` members added to "zarnel".
  std::string settings(const std::string& extra = "",
                       const std::string& marketplaces = "\"MKT-US\",\"MKT-GB\"") const {
    std::string perMarketplace;
    std::string list = marketplaces;
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (!perMarketplace.empty()) perMarketplace += ",";
      perMarketplace += list.substr(start, end - start) + ":{\"kolvast\":\"" + endpoint() + "\"}";
      start = end + 1;
    }
    return std::string("{\"zarnel\":{") + (extra.empty() ? "" : extra + ",") +
           "\"kolvast\":{\"kolvastTargetValuePrefix\":\"test.Account.\"}," +
           "\"network\":{\"retryPolicy\":{\"streaming\":{\"maxTimeMS\":0}}}," +
           "\"belvo\":{\"endpoint\":\"http://127.0.0.1:1/\"}," +
           "\"endpoints\":{\"kolvast_global\":\"" + globalEndpoint() + "\"," + perMarketplace +
           "}}}";
  }

  void setHome(const std::string& marketplace, const std::string& territory,
               const std::string& customer) {
    control("home?marketplaceId=" + percentEncode(marketplace) + "&musicTerritory=" +
            percentEncode(territory) + "&customerId=" + percentEncode(customer));
  }
  void setAccountMissing() { control("home?accountExists=false"); }
  void setBenefits(const std::string& json) { control("benefits?value=" + percentEncode(json)); }
  void push(const std::string& operation, int status, const std::string& body, bool hold = false) {
    control("push?op=" + operation + "&reply_status=" + std::to_string(status) +
            "&reply_body=" + percentEncode(body) + (hold ? "&hold=1" : ""));
  }
  void release() { control("release"); }

  // What arrived, in order.
  rapidjson::Document requests() const {
    rapidjson::Document document;
    document.Parse(mService.fetch("/_account/" + mTag + "/requests").c_str());
    return document;
  }
  // How many requests for the operation arrived.
  size_t count(const std::string& operation) const {
    const rapidjson::Document all = requests();
    size_t found = 0;
    if (!all.IsArray()) return 0;
    for (const auto& entry : all.GetArray()) {
      if (entry["operation"].IsString() && operation == entry["operation"].GetString()) ++found;
    }
    return found;
  }
  static std::string header(const rapidjson::Value& entry, const std::string& name) {
    for (const auto& pair : entry["headers"].GetArray()) {
      if (name == pair[0].GetString()) return pair[1].GetString();
    }
    return "<absent>";
  }

 private:
  void control(const std::string& action) { mService.fetch("/_account/" + mTag + "/" + action); }

  inline static std::atomic<int> sRuns{0};
  TestService& mService;
  std::string mTag;
};

}  // namespace test
}  // namespace plenkor
