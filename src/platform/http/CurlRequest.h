// One exchange of the built-in HTTP transport: open, set headers, set the
// proxy and the time-outs, send; the outcome comes as events.
#pragma once

#include "platform/http/AnswerPace.h"
#include "platform/http/CurlRequestEvents.h"
#include "platform/http/HttpWorker.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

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
  // A credential header is not sent on after a redirect to another scheme,
  // host or port.
  bool setHeader(const std::string& name, const std::string& value, std::string& error,
                 bool credential = false);
  // Always sets both: an empty proxy means a direct connection, whatever the
  // environment says.
  void setProxy(const std::string& proxy, const std::string& bypass);
  // Both the connection set-up and the longest time without any received
  // byte; there is no limit on the whole exchange, which would cut long
  // downloads.
  void setTimeouts(int seconds);
  // The longest time without any received byte alone, after setTimeouts.
  void setSilenceLimit(std::chrono::milliseconds limit);
  // The longest the exchange may take from sending the request to the end of
  // its body, redirects included; zero means no limit.
  void setDeadline(std::chrono::milliseconds deadline);
  // With a deadline: once the body has come for one silence limit, an
  // exchange whose rest cannot arrive by the deadline at the pace so far
  // ends at once, as a time-out told as such.
  void setGivesUpOnHopelessPace(bool givesUp) { mPace.setGivesUpOnHopelessPace(givesUp); }
  // An exchange whose header lines and body bring less than a trickle's
  // worth (kTrickleBytesPerSecond) over a silence limit of setTimeouts is as good as
  // silent: it ends as a hopeless pace told as a time-out, since asked
  // again it would come as slowly. Headers count, so an answer that never
  // finishes its headers ends too.
  void setGivesUpOnTrickle(bool givesUp) { mPace.setGivesUpOnTrickle(givesUp); }
  static constexpr uint64_t kTrickleBytesPerSecond = AnswerPace::kTrickleBytesPerSecond;
  // The body received so far is whole in itself (the receiver reads it so),
  // however long the answer said it was: a silence of kWholeBodyQuiet after
  // it (the silence limit, if shorter) ends the exchange as finished rather
  // than as a time-out. A body that goes on clears it. Not at once: a
  // segment of several fragments can be whole after each of them while
  // the next is on its way.
  void setBodyWhole(bool whole) { mBodyWhole = whole; }
  static constexpr std::chrono::milliseconds kWholeBodyQuiet{1000};
  // The exchange ended so: what arrived is all there is.
  bool endedAtWholeBody() const { return mEndedAtWholeBody; }
  bool send(const std::string& body, std::string& error)
      PLENKOR_REQUIRES(HttpWorkerThread::current);
  // The address now asked: the one opened, or where redirects led.
  const std::string& url() const { return mUrl; }

  // From the worker when libcurl reports the end of the exchange. The final
  // event may destroy this object, so nothing of it is touched afterwards.
  void handleDone(CURLcode result) PLENKOR_REQUIRES(HttpWorkerThread::current);

  // For the worker's wait: milliseconds until the receive time-out or the
  // deadline would strike (0 when due), or -1 without either.
  int64_t msUntilReceiveTimeout(std::chrono::steady_clock::time_point now) const;

 private:
  struct HeaderLine {
    std::string line;
    bool credential;
    // Describes the body (its length, type, coding): wrong once a redirect
    // turns the request into a GET without one.
    bool describesBody;
  };

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  // The connection is ready for the request (opened or reused).
  static int onConnectionReady(void* self, char* primaryIp, char* localIp, int primaryPort,
                               int localPort);
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);
  bool deliverResponseStart();
  // Whether, `received` of the body's `total` bytes in, the rest cannot
  // arrive by the deadline at the body's pace (see setGivesUpOnHopelessPace).
  bool paceIsHopeless(std::chrono::steady_clock::time_point now, curl_off_t total,
                      curl_off_t received);
  // Bytes arrive now, before they are counted: the silence ends, and one of
  // most of a trickle window marks where the answer resumed (see AnswerPace).
  void noteActivity(std::chrono::steady_clock::time_point now);
  // Whether the connection received bytes since the last look.
  bool socketReceivedMore();
  // How long a whole body may stay silent before the exchange ends there.
  std::chrono::steady_clock::duration wholeBodyQuiet() const;
  TransportFailure failureFor(CURLcode result) const;
  bool attach(std::string& error) PLENKOR_REQUIRES(HttpWorkerThread::current);
  bool applyHeaders(std::string& error);
  // Sends the request on to where the redirect points; false with the
  // failure when it may not follow.
  bool followRedirect(TransportFailure& failure) PLENKOR_REQUIRES(HttpWorkerThread::current);

  std::shared_ptr<HttpWorker> mWorker;
  CurlRequestEvents& mEvents;
  CURL* mEasy = nullptr;
  std::vector<HeaderLine> mHeaders;
  curl_slist* mHeaderList = nullptr;
  std::string mBody;
  std::string mUrl;
  std::string mMethod;
  bool mAttached = false;
  bool mHttps = false;
  bool mSendsBody = false;

  // Redirects are followed here rather than by libcurl, which would carry
  // every header of ours to any host the server names.
  int mRedirects = 0;
  bool mCredentialsDropped = false;
  bool mBodyDropped = false;
  // The response being received is a redirect that will be followed; its
  // body is dropped.
  bool mRedirectPending = false;

  // "No byte for this long" ends the exchange; zero means no limit.
  std::chrono::steady_clock::duration mReceiveTimeout{};
  std::chrono::steady_clock::time_point mLastActivity;
  curl_off_t mUploaded = 0;
  bool mRequestSent = false;
  bool mTimedOut = false;
  // Bytes the connection in use has received, headers and TLS records
  // included: a header line that arrives slowly is not silence, on a new
  // connection or a reused one.
  curl_socket_t mSocket = CURL_SOCKET_BAD;
  uint64_t mSocketBytes = 0;
  std::chrono::milliseconds mDeadline{0};
  std::chrono::steady_clock::time_point mSentAt;
  bool mDeadlineHit = false;
  // The trickle and the hopeless pace; attach starts its windows over.
  AnswerPace mPace;

  // The header lines of the latest response, as they arrived.
  std::string mRawHeaders;
  bool mStarted = false;
  bool mStoppedByReceiver = false;
  bool mBodyWhole = false;
  bool mEndedAtWholeBody = false;
  char mErrorBuffer[CURL_ERROR_SIZE] = {};
};

}  // namespace plenkor
