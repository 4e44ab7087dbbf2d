/*
 * Drives the test service's fake locator through its URLs and reads back what reached it. The
 * setters turn their arguments into a query string that control() sends to a path carrying the
 * tag, while requests() fetches the recorded requests as JSON and waitForRequests() polls it.
 * Neither answers nor requests are kept on this side, so each look costs a fetch. The service is
 * held by reference and must outlive the object.
 */
#include "support/FakeLocator.h"

#include "support/MediaTool.h"

#include <rapidjson/document.h>

#include <strings.h>

#include <thread>

namespace plenkor {
namespace test {

namespace {

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Unsigned, so that bytes from 0x80 up do not become negative indexes: 0xAF gives 10 and 15,
  // hence "af".
  for (const unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string stringOf(const rapidjson::Value& object, const char* name) {
  // FindMember needs a JSON object, so callers must not pass another kind of value. A missing
  // member and one that is not a string both come back empty.
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd() || !member->value.IsString()) return std::string();
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

std::string LocatorRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

const char* FakeLocator::concurrencyLimitAnswer() {
  return R"({"statusCode":"MAX_CONCURRENCY_REACHED","statusMessage":"limit","requestId":"r-1",)"
         R"("inactivityThreshold":600,"streamingStatusResponseList":[{)"
         R"("contentID":{"identifier":"OTHER","identifierType":"COID"},)"
         R"("deviceToken":{"deviceTypeId":"type-2","deviceId":"device-2"},)"
         R"("deviceName":"Kitchen","streamingStatus":"PLAY","elapsedTime":42,"currentTime":7}]})";
}

FakeLocator::FakeLocator(const TestService& service, std::string tag)
    : mService(service), mTag(std::move(tag)) {}

std::string FakeLocator::vexlEndpoint() const { return mService.httpUrl("/t/" + mTag + "/vexl"); }

std::string FakeLocator::brivoEndpoint() const { return mService.httpUrl("/t/" + mTag + "/brivo"); }

std::string FakeLocator::endpointSettings(const std::string& marketplaceId) const {
  // The marketplace id and the tag go in unescaped, so neither may hold a quote or a backslash.
  // The result has no enclosing braces or trailing comma; the caller supplies those.
  return "\"" + marketplaceId + "\": {\"vexl\": \"" + vexlEndpoint() + "\", \"brivo\": \"" +
         brivoEndpoint() + "\"}";
}

void FakeLocator::control(const std::string& action, const std::string& query) const {
  // The query must arrive with its values already encoded: a raw "&" in a text such as "a&b" would
  // end the value after "a".
  mService.fetch("/_locator/" + mTag + "/" + action + "?" + query);
}

void FakeLocator::setManifest(const std::string& contentId, const std::string& text) const {
  control("manifest", "id=" + percentEncode(contentId) + "&text=" + percentEncode(text));
}

void FakeLocator::setSubstitute(const std::string& contentId, const std::string& substitute) const {
  control("substitute", "id=" + percentEncode(contentId) + "&sub=" + percentEncode(substitute));
}

void FakeLocator::setUrl(const std::string& contentId, const std::string& url) const {
  control("url", "id=" + percentEncode(contentId) + "&url=" + percentEncode(url));
}

void FakeLocator::setLiveTimes(const std::string& contentId, const std::string& start,
                               const std::string& expiration) const {
  control("live", "id=" + percentEncode(contentId) + "&start=" + percentEncode(start) +
                      "&expiration=" + percentEncode(expiration));
}

void FakeLocator::setLicense(const std::string& contentId, const std::string& bytes) const {
  // Hex turns arbitrary bytes, zero included, into plain digits and letters, so this value needs
  // no percent encoding.
  control("license", "id=" + percentEncode(contentId) + "&hex=" + hex(bytes));
}

void FakeLocator::setStatusAnswer(const std::string& json) const {
  control("status", "body=" + percentEncode(json));
}

void FakeLocator::push(const std::string& op, int status, const std::string& body) const {
  control("push", "op=" + percentEncode(op) + "&reply_status=" + std::to_string(status) +
                      "&reply_body=" + percentEncode(body));
}

void FakeLocator::pushError(const std::string& op, const std::string& style,
                            const std::string& code, const std::string& message,
                            const std::string& sub, int status) const {
  control("error", "op=" + percentEncode(op) + "&style=" + percentEncode(style) +
                       "&code=" + percentEncode(code) + "&message=" + percentEncode(message) +
                       "&sub=" + percentEncode(sub) + "&reply_status=" + std::to_string(status));
}

std::vector<LocatorRequest> FakeLocator::requests() const {
  rapidjson::Document document;
  document.Parse(mService.fetch("/_locator/" + mTag + "/requests").c_str());
  std::vector<LocatorRequest> result;
  // A reply that does not parse leaves the document null, so it also ends here, as the same empty
  // list that stands for no requests.
  if (!document.IsArray()) return result;
  for (const auto& entry : document.GetArray()) {
    LocatorRequest request;
    request.method = stringOf(entry, "method");
    request.path = stringOf(entry, "path");
    request.op = stringOf(entry, "op");
    request.body = stringOf(entry, "body");
    // Each entry must have a "headers" array of name and value pairs; an array keeps their arrival
    // order and any repeated names.
    for (const auto& header : entry["headers"].GetArray()) {
      request.headers.emplace_back(header[0].GetString(), header[1].GetString());
    }
    result.push_back(std::move(request));
  }
  return result;
}

bool FakeLocator::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so even a zero timeout gets one look. Time spent in
  // a fetch can carry the wait past the timeout.
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The fake is another process: there is nothing to be woken by.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test
}  // namespace plenkor
