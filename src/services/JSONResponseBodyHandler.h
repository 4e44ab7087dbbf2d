// The base of every locator-service answer handler: receives the whole JSON
// body, parses it once, reports a failed request or an unparsable body, and
// hands a parsed answer to the concrete handler.
//
// One handler serves one request; the HTTP layer keeps it (shared) until
// onComplete has run. Everything runs on the thread that delivers the answer.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "network/ResponseBodyHandler.h"

#include <rapidjson/document.h>

#include <string>

namespace plenkor {

class JSONResponseBodyHandler : public Http::ResponseBodyHandler {
 public:
  // The track the request is for (for log lines and the choice of error
  // mapping) and the service operation's name, such as "getDashManifests".
  JSONResponseBodyHandler(const TrackURI& trackUri, const std::string& apiName);
  ~JSONResponseBodyHandler() override;

  // Logs the outcome; a network failure goes to onFailure unparsed, and so
  // does a status that names its cause (a server error, 429) unless the body
  // names the service's own error; every other outcome goes to the body.
  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // Logs and keeps the body.
  void onBody(const Http::Request& request, const std::string& body) override;
  // kMaxServiceAnswerBytes.
  uint64_t maxBodyBytes() const override;

  // The JSON pointers of the answer's status code and message.
  virtual std::string statusCodePointer() const;
  virtual std::string statusMessagePointer() const;

  virtual void onDocument(const rapidjson::Document& document) = 0;
  // The concrete handlers call their failure callback with the error.
  virtual void onFailure(const Error& error) = 0;

  // Parses the text into the handler's document (parseAnswer). On failure it
  // logs the parse error and the body's length, the masked start of the body
  // at debug level unless it holds secrets, and calls onFailure with
  // kJSONParseError. False when it did not parse.
  bool parseBody(const std::string& body);
  // The error that a parsed answer carries: the older status vocabulary for
  // the live and static-stream schemes, otherwise the service error tables
  // with this handler's status pointers. kNoError when it carries none.
  Error mapDocumentError(const rapidjson::Document& document) const;

  // The value at the JSON pointer text; null when the text is no valid
  // pointer or resolves to nothing.
  static const rapidjson::Value* resolvePointer(const rapidjson::Value& document,
                                                const std::string& pointer);

  // RapidJSON's English text for a parse error code; "Unknown error." for a
  // code it has none for.
  static const char* parseErrorText(rapidjson::ParseErrorCode code);
  // The debug line of a received body, its address and text redacted.
  static void logBody(const Http::Request& request, const std::string& body);

 protected:
  const TrackURI& trackUri() const { return mTrackUri; }
  const std::string& apiName() const { return mApiName; }
  const std::string& body() const { return mBody; }
  void setBody(const std::string& body) { mBody = body; }
  // The answer as parseBody left it.
  const rapidjson::Document& document() const { return mDocument; }
  // True for answers whose body must never reach a log (licences).
  virtual bool bodyHoldsSecrets() const { return false; }
  // The track URI as it may appear in a log line.
  std::string loggableTrackUri() const;

 private:
  TrackURI mTrackUri;
  std::string mApiName;
  std::string mBody;
  rapidjson::Document mDocument;
};

}  // namespace plenkor
