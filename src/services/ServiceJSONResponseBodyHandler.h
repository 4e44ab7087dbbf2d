// The base of the answer handlers of the account, library, eligibility and
// play-queue services: keeps the whole body, parses it once and hands the
// document to the concrete handler, or reports the transport failure, the
// parse failure or the service's error.
//
// The services share the steps and differ only in the words of their log
// lines, which each service's own base passes in. One handler serves one
// request; the HTTP layer keeps it (shared) until onComplete has run.
// Everything runs on the thread that delivers the answer.
#pragma once

#include "core/Error.h"
#include "network/ResponseBodyHandler.h"

#include <rapidjson/document.h>

#include <string>

namespace plenkor {

class ServiceJSONResponseBodyHandler : public Http::ResponseBodyHandler {
 public:
  // How a service names itself in the log lines.
  struct LogWords {
    // Leads the completion, parse-failure and unexpected-structure lines
    // ("Kolvast", "Nevrin", ...).
    const char* service;
    // Leads the line of an answer that names a service error ("Service",
    // "Vosk"); " response for api: " follows it.
    const char* serviceError;
  };

  ServiceJSONResponseBodyHandler(const LogWords& words, const std::string& apiName);
  ~ServiceJSONResponseBodyHandler() override;

  // Logs the outcome; a network failure goes to onFailure unparsed, and so
  // does a status that names its cause (a server error, 429) unless the body
  // names the service's own error; every other outcome goes to the parsed body.
  void onComplete(const Http::Request& request, const Http::Response& info) override;
  // Logs and keeps the body, replacing an earlier one.
  void onBody(const Http::Request& request, const std::string& body) override;
  // kMaxServiceAnswerBytes.
  uint64_t maxBodyBytes() const override;

  virtual void onDocument(const rapidjson::Document& document) = 0;
  virtual void onFailure(const Error& error) = 0;

 protected:
  // Parses the kept body; on failure logs why and calls onFailure with
  // kJSONParseError. False when it did not parse.
  bool parseBody();
  // For an answer without the expected members: the service's own error when
  // the answer names one, otherwise kUnrecognizedResponseStructure.
  void reportDocumentError(const rapidjson::Document& document);
  // The error that an answer names; kNoError when it names none that the
  // tables know. By default the "/__type" and "/message" strings.
  virtual Error mapDocumentError(const rapidjson::Document& document) const;

  const std::string& apiName() const { return mApiName; }
  const std::string& body() const { return mBody; }

 private:
  LogWords mWords;
  std::string mBody;
  rapidjson::Document mDocument;
  std::string mApiName;
};

}  // namespace plenkor
