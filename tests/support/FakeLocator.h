// The test service's locator and audio-locator services for one tag: what
// they answer, what reached them, and the settings that point the engine's
// endpoints at them.
#pragma once

#include "support/TestService.h"

#include <chrono>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// One request as the fake received it.
struct LocatorRequest {
  std::string method;
  std::string path;
  std::string op;                                            // from "X-Tvn-Target"
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string body;

  // The value of the first header of that name (any case); empty when none.
  std::string header(const std::string& name) const;
};

class FakeLocator {
 public:
  FakeLocator(const TestService& service, std::string tag);

  // A status answer that reports the concurrency limit, with one other
  // stream: the device "device-2" named "Kitchen", playing for 42 ms.
  static const char* concurrencyLimitAnswer();

  const std::string& tag() const { return mTag; }
  // "http://127.0.0.1:<port>/t/<tag>/vexl" and ".../brivo".
  std::string vexlEndpoint() const;
  std::string brivoEndpoint() const;
  // The settings members that point the marketplace's two endpoints here,
  // as the text of the "endpoints" object's member ("\"MKT\": {...}").
  std::string endpointSettings(const std::string& marketplaceId) const;

  void setManifest(const std::string& contentId, const std::string& text) const;
  void setSubstitute(const std::string& contentId, const std::string& substitute) const;
  void setUrl(const std::string& contentId, const std::string& url) const;
  // "omit" leaves the member out of the answer.
  void setLiveTimes(const std::string& contentId, const std::string& start,
                    const std::string& expiration) const;
  void setLicense(const std::string& contentId, const std::string& bytes) const;
  // The answer to every later status update.
  void setStatusAnswer(const std::string& json) const;
  // The next answer to the operation ("*": any), once.
  void push(const std::string& op, int status, const std::string& body) const;
  // The next answer to the operation is an error body of the style
  // ("exception", "content", "root", "legacy", "legacy-content").
  void pushError(const std::string& op, const std::string& style, const std::string& code,
                 const std::string& message = "", const std::string& sub = "",
                 int status = 200) const;

  std::vector<LocatorRequest> requests() const;
  // Waits until at least `count` requests have arrived; false when they did
  // not within the time.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void control(const std::string& action, const std::string& query) const;

  const TestService& mService;
  std::string mTag;
};

}  // namespace test
}  // namespace plenkor
