// One exchange of the built-in HTTP transport: open, set headers, set the
// proxy and the time-outs, send; the outcome comes as events.
#pragma once

#include "platform/http/CurlRequestEvents.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace plenkor {

class HttpWorker;

// Lives on the worker thread. Destroying it stops the exchange at once
// without any further event.
class CurlRequest {
 public:
  CurlRequest(std::shared_ptr<HttpWorker> worker, CurlRequestEvents& events);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // "GET" and "POST" as such, any other text as a custom method. Only http
  // and https URLs are accepted. False with a text on failure.
  bool open(const std::string& method, const std::string& url, std::string& error);
  bool setHeader(const std::string& name, const std::string& value, std::string& error);
  // Always sets both: an empty proxy means a direct connection, whatever the
  // environment says.
  void setProxy(const std::string& proxy, const std::string& bypass);
  // Both the connection set-up and the longest time without any received
  // byte; there is no limit on the whole exchange, which would cut long
  // downloads.
  void setTimeouts(int seconds);
  bool send(const std::string& body, std::string& error);

  // From the worker when libcurl reports the end of the exchange. The final
  // event may destroy this object, so nothing of it is touched afterwards.
  void handleDone(CURLcode result);

 private:
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  bool deliverResponseStart();
  TransportFailure failureFor(CURLcode result) const;

  std::shared_ptr<HttpWorker> mWorker;
  CurlRequestEvents& mEvents;
  CURL* mEasy = nullptr;
  curl_slist* mHeaderList = nullptr;
  std::string mBody;
  bool mAttached = false;
  bool mHttps = false;
  bool mSendsBody = false;

  // The header lines of the latest response, as they arrived.
  std::string mRawHeaders;
  bool mStarted = false;
  bool mStoppedByReceiver = false;
  char mErrorBuffer[CURL_ERROR_SIZE] = {};
};

}  // namespace plenkor
