// The base of the account service's answer handlers: keeps the whole body,
// parses it once and hands the document to the concrete handler, or reports
// the transport failure, the parse failure or the service's error.
//
// One handler serves one request; the HTTP layer keeps it (shared) until
// onComplete has run. Everything runs on the thread that delivers the answer.
#pragma once

#include "core/Error.h"
#include "network/ResponseBodyHandler.h"

#include <rapidjson/document.h>

#include <string>

namespace plenkor {

class KolvastJSONResponseBodyHandler : public Http::ResponseBodyHandler {
 public:
  // The operation's name, such as "isAccountValid".
  explicit KolvastJSONResponseBodyHandler(const std::string& apiName);
  ~KolvastJSONResponseBodyHandler() override;

  // Logs the outcome; a network failure goes to onFailure unparsed, every
  // other outcome (an HTTP error status included) to the parsed body.
  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // Logs and keeps the body, replacing an earlier one.
  void onBody(const Http::Request& request, const std::string& body) override;

  virtual void onDocument(const rapidjson::Document& document) = 0;
  virtual void onFailure(const Error& error) = 0;

 protected:
  // Parses the kept body; on failure logs why and calls onFailure with
  // kJSONParseError. False when it did not parse.
  bool parseBody();
  // For an answer without the expected members: the service's own error when
  // the answer names one, otherwise kUnrecognizedResponseStructure.
  void reportDocumentError(const rapidjson::Document& document);

  const std::string& apiName() const { return mApiName; }

 private:
  std::string mBody;
  rapidjson::Document mDocument;
  std::string mApiName;
};

}  // namespace plenkor
