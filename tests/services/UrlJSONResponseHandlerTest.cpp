// Reading locator answers: parsing, the value at its pointer, the error an
// answer carries, and the delivery metrics of each answer.
#include "services/ServicesTestSupport.h"

#include "core/TrackURI.h"
#include "metrics/Metrics.h"
#include "services/DrmLicenseHandler.h"
#include "services/JSONResponseBodyHandler.h"
#include "services/ServiceJSONResponseBodyHandler.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace plenkor {
namespace test {
namespace {

// A JSON Pointer token such as "0" matches an array index or an object member of that name, so
// both {"contentResponseList":[...]} and {"contentResponseList":{"0":...}} lead to the manifest;
// the first table below has a row for the object form.
const char kManifestPointer[] = "/contentResponseList/0/manifest";

class UrlJSONResponseHandlerTest : public ::testing::Test {
 protected:
  // The reporter is process-wide state. gtest builds a new fixture for every test, so setting it
  // here gives each test an empty event list, and the shutdown below keeps a later test from
  // reporting into this one's recorder.
  void SetUp() override { Metrics::setReporter(mReporter); }
  void TearDown() override { Metrics::shutdown(); }

  // Runs one answer through a new handler as the HTTP layer would.
  std::shared_ptr<RecordingUrlHandler> deliver(const std::string& body, uint16_t status = 200,
                                               Error error = Error(Error::kNoError),
                                               const std::string& track = "zeln://B00TRACK") {
    // Operation and pointer are fixed, since the log and metric checks below look for
    // "getDashManifestsV2" word for word. The track varies because its scheme decides how a status
    // answer is read.
    auto handler = std::make_shared<RecordingUrlHandler>(TrackURI(track), "getDashManifestsV2",
                                                         kManifestPointer);
    const Http::Request request(URI("http://127.0.0.1/t/unit/getDashManifestsV2"));
    // The body goes in whole before onComplete. The handler settles on an outcome once the
    // completion arrives, so status, error and body must all be in place by then.
    handler->onBody(request, body);
    Http::Response info;
    info.statusCode = status;
    info.error = error;
    // An odd duration that is easy to recognise: it comes back as "Duration: 1234" in the log line
    // and as "1234" in flexNum1 of the metrics.
    info.durationMs = 1234;
    info.bytesReceived = body.size();
    handler->onComplete(request, info);
    // An answer ends in one outcome, either a value or a failure, and it is there when onComplete
    // returns. That lets callers read value() or failure() straight away without waiting.
    EXPECT_EQ(1, handler->outcomes()) << body;
    return handler;
  }

  // The fixture keeps its own reference beside the one handed to Metrics, so a test can read the
  // recorded events afterwards.
  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
};

// Runs each body through deliver() with status 200 and no transport error, so the outcome depends
// on the body alone: first whether it parses, then whether it carries a service error, then what
// stands at the manifest pointer.
TEST_F(UrlJSONResponseHandlerTest, AnswersEndInTheValueOrTheRightError) {
  // Used twice: alone it is unclosed and so malformed, while with 100000 closing brackets it is
  // well-formed JSON. The second row therefore expects a refusal for depth, not for syntax, and
  // neither row may exhaust the call stack.
  const std::string nested(100000, '[');
  // The rows draw a line between empty and wrong: "", null, [] and {} at the pointer count as an
  // empty manifest, whereas a filled array, a number or a boolean there, or no such place at all,
  // is an unrecognized structure. 1e400 is valid grammar but exceeds the largest double, about
  // 1.8e308, so it fails in parsing.
  const struct {
    std::string body;
    Error::Code expected;  // kNoError: the value is delivered
  } cases[] = {
      {R"({"contentResponseList":[{"manifest":"<MPD/>"}]})", Error::kNoError},
      {"", Error::kJSONParseError},
      {"  \n\t", Error::kJSONParseError},
      {"{}{}", Error::kJSONParseError},
      {R"({"contentResponseList":[{"manifest":"<MPD/>"}])", Error::kJSONParseError},
      {"1e400", Error::kJSONParseError},
      {nested, Error::kJSONParseError},
      {nested + std::string(100000, ']'), Error::kJSONParseError},
      {R"({"__type":"a#ThrottlingException","message":"m"})", Error::kThrottlingError},
      {R"({"contentResponseList":[{"statusCode":"INTERNAL_ERROR"}]})", Error::kInternalError},
      {R"({"contentResponseList":[{"manifest":""}]})", Error::kEmptyManifestList},
      {R"({"contentResponseList":[{"manifest":null}]})", Error::kEmptyManifestList},
      {R"({"contentResponseList":[{"manifest":[]}]})", Error::kEmptyManifestList},
      {R"({"contentResponseList":[{"manifest":{}}]})", Error::kEmptyManifestList},
      {R"({"contentResponseList":[{"manifest":["<MPD/>"]}]})",
       Error::kUnrecognizedResponseStructure},
      {R"({"contentResponseList":[{"manifest":7}]})", Error::kUnrecognizedResponseStructure},
      {R"({"contentResponseList":[{"manifest":true}]})", Error::kUnrecognizedResponseStructure},
      {R"({"contentResponseList":{"0":{"manifest":"x"}}})", Error::kNoError},
      {R"({})", Error::kUnrecognizedResponseStructure},
      {R"("a bare string")", Error::kUnrecognizedResponseStructure},
      {R"([{"manifest":"x"}])", Error::kUnrecognizedResponseStructure},
      {"[]", Error::kUnrecognizedResponseStructure},
      {"42", Error::kUnrecognizedResponseStructure},
  };
  for (const auto& c : cases) {
    const auto handler = deliver(c.body);
    // Two bodies run to 100000 characters or more; the first 60 are enough to identify a row in a
    // failure message.
    const std::string shown = c.body.substr(0, 60);
    if (c.expected == Error::kNoError) {
      // ASSERT, not EXPECT, because the next line dereferences the optional result. A miss here
      // leaves the test and skips the remaining rows.
      ASSERT_TRUE(handler->value()) << shown;
      EXPECT_FALSE(handler->value()->empty()) << shown;
    } else {
      ASSERT_TRUE(handler->failure()) << shown;
      EXPECT_EQ(c.expected, handler->failure()->getCode()) << shown;
    }
  }
}

// For a parse failure the handler writes two lines, one with RapidJSON's reason and one with the
// body. Both are looked up by their full prefix, track URI included.
TEST_F(UrlJSONResponseHandlerTest, ParseFailuresLogTheTextAndTheBody) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"", "The document is empty."},
      {"{}{}", "The document root must not be followed by other values."},
      {"{\"a\":}", "Invalid value."},
      {"{\"a\" 1}", "Missing a colon after a name of object member."},
      {"[1 2]", "Missing a comma or ']' after an array element."},
      {"\"abc", "Missing a closing quotation mark in string."},
  };
  const LogLevelGuard level;
  // The body line is expected at Debug, so the level has to let Debug records through or the
  // second lookup would find nothing.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  for (const auto& c : cases) {
    // A new capture for each row keeps the counts at one; a shared one would also hold the lines
    // of earlier rows.
    LogCapture log;
    const auto handler = deliver(c.body);
    ASSERT_TRUE(handler->failure());
    EXPECT_EQ(Error::kJSONParseError, handler->failure()->getCode());
    const auto parse =
        log.containing("Vexl JSON response for uri: zeln://B00TRACK had Parse failure: ");
    ASSERT_EQ(1u, parse.size()) << c.body;
    // The reason is searched for inside the message because the line starts with the prefix
    // matched above and may carry more, such as the body's length.
    EXPECT_NE(std::string::npos, parse[0].message.find(c.text)) << parse[0].message;
    const auto body = log.containing("Response for uri: zeln://B00TRACK had response body: ");
    ASSERT_EQ(1u, body.size());
    EXPECT_EQ(PlayerLogLevel::Debug, body[0].level);
  }
}

// A service answer handler that only notes whether it failed.
class FailureNotingServiceHandler : public ServiceJSONResponseBodyHandler {
 public:
  FailureNotingServiceHandler() : ServiceJSONResponseBodyHandler({"Test", "Test"}, "anOperation") {}
  void onDocument(const rapidjson::Document&) override {}
  void onFailure(const Error& error) override { failure = error; }
  // Stays empty until onFailure runs, so a test can tell a missing callback from a failure with
  // the wrong code.
  std::optional<Error> failure;
};

TEST_F(UrlJSONResponseHandlerTest, UnparsableBodiesStayOutOfErrorLinesAndLicencesOutOfEveryLine) {
  // A licence answer cut before its closing brace, and service answers that
  // do not parse: the secret-looking text must not reach an error line, and
  // nothing of the licence any line at all.
  const std::string secret = "c2AlvlZ5SDTwpdWnrqIce3N1UYP5mDCm";
  // The raw string ends after the closing quote of the value and leaves out the brace. That is 12
  // characters of opening, 32 of secret and 1 quote: 45 bytes, the length the log line is checked
  // for below.
  const std::string licence = R"({"license":")" + secret + R"(")";
  // The string value is not closed, which makes the parse fail, and the 4000 filler characters
  // make the body long enough that logging it whole would show.
  const std::string longAnswer = "{\"note\":\"" + secret + std::string(4000, 'x');
  const Http::Request request(URI("http://127.0.0.1/t/unit/getLicenseForPlaybackV2"));
  Http::Response info;
  info.statusCode = 200;

  const LogLevelGuard level;
  // Opened to Trace so that the checks over all records also see the most detailed lines; at a
  // higher level they could pass just because a line was filtered out.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  std::optional<Error> licenceFailure;
  // The success callback fails the test if it is reached. The failure callback writes through a
  // reference, so licenceFailure is declared before the handler and outlives it.
  auto licenceHandler = std::make_shared<DrmLicenseHandler>(
      TrackURI("zeln://B00TRACK"), "getLicenseForPlaybackV2",
      [](const std::string&) { ADD_FAILURE() << "a cut licence was delivered"; },
      [&licenceFailure](const Error& error) { licenceFailure = error; });
  // The licence goes first, so that its parse line is the first one captured and can be read as
  // lengths[0].
  licenceHandler->onBody(request, licence);
  licenceHandler->onComplete(request, info);
  ASSERT_TRUE(licenceFailure);
  EXPECT_EQ(Error::kJSONParseError, licenceFailure->getCode());
  // The first body breaks at once, as an unquoted value beginning with the letter c is no JSON
  // literal; the second breaks at its end, inside the open string. Each goes through a service
  // handler and through the URL handler.
  for (const std::string& body : {"{\"a\":" + secret, longAnswer}) {
    FailureNotingServiceHandler service;
    service.onBody(request, body);
    service.onComplete(request, info);
    ASSERT_TRUE(service.failure);
    EXPECT_EQ(Error::kJSONParseError, service.failure->getCode());
    const auto urlHandler = deliver(body);
    EXPECT_EQ(Error::kJSONParseError, urlHandler->failure()->getCode());
  }

  const auto lengths = log.containing(" had Parse failure: ");
  // One licence plus two bodies through two handlers each: 1 + 2 * 2 = 5 parse failure lines.
  // Adding a body above raises this by two.
  ASSERT_EQ(5u, lengths.size());
  EXPECT_NE(std::string::npos,
            lengths[0].message.find("(" + std::to_string(licence.size()) + " bytes)"));
  // Covers every record of every level captured so far. The comparison with Error relies on the
  // levels being ordered by severity.
  for (const CapturedRecord& record : log.records()) {
    if (record.level >= PlayerLogLevel::Error) {
      // Looks for the first eight characters only, so that a line quoting just the beginning of
      // the secret is caught too.
      EXPECT_EQ(std::string::npos, record.message.find(secret.substr(0, 8))) << record.message;
    }
    // The long answer appears only cut short, and the licence nowhere.
    EXPECT_EQ(std::string::npos, record.message.find(longAnswer.substr(0, 300))) << record.message;
    EXPECT_EQ(std::string::npos, record.message.find(licence)) << record.message;
  }
  // The search for the whole licence would miss a shortened copy, so the start of a body line for
  // it is looked for as well.
  EXPECT_TRUE(log.containing("had response body: {\"license\"").empty());
}

TEST_F(UrlJSONResponseHandlerTest, MalformedTextFailsWithTheSameCodeAsTheRecursiveParser) {
  // Parsing runs without recursion; the failures must read as before.
  for (const std::string body : {"",           " ",         "{}{}",
                                 "{",          "[",         "{\"a\"}",
                                 "{\"a\":1,}", "[1,]",      "[1 2]",
                                 "{1:2}",      "nul",       "tru",
                                 "\"\\x\"",    "\"\\u12\"", "\"\\uD800\"",
                                 "-",          "1.",        "1e",
                                 "01",         "\"a",       "{\"a\":1 \"b\":2}"}) {
    // Works on RapidJSON directly, without a handler. The recursive parser serves as the reference
    // for the codes, and the iterative one, which keeps its nesting on a heap stack instead of the
    // call stack, must agree with it.
    rapidjson::Document recursive;
    recursive.Parse(body.c_str(), body.size());
    rapidjson::Document iterative;
    iterative.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    // Each sample has to be malformed. Otherwise both parsers would return "no error" and the
    // comparison below would pass without testing anything.
    ASSERT_TRUE(recursive.HasParseError()) << body;
    EXPECT_EQ(recursive.GetParseError(), iterative.GetParseError()) << body;
  }
}

TEST_F(UrlJSONResponseHandlerTest, ParseErrorTextsAreRapidJsonsOwn) {
  // The position in this list is the numeric value of the ParseErrorCode, from 0 for no error to
  // 17 for the unspecific syntax error, so the order matters. A new entry also needs the loop
  // bound of 18 raised.
  const char* const texts[] = {"No error.",
                               "The document is empty.",
                               "The document root must not be followed by other values.",
                               "Invalid value.",
                               "Missing a name for object member.",
                               "Missing a colon after a name of object member.",
                               "Missing a comma or '}' after an object member.",
                               "Missing a comma or ']' after an array element.",
                               "Incorrect hex digit after \\u escape in string.",
                               "The surrogate pair in string is invalid.",
                               "Invalid escape character in string.",
                               "Missing a closing quotation mark in string.",
                               "Invalid encoding in string.",
                               "Number too big to be stored in double.",
                               "Miss fraction part in number.",
                               "Miss exponent in number.",
                               "Terminate parsing due to Handler error.",
                               "Unspecific syntax error."};
  for (int code = 0; code < 18; ++code) {
    EXPECT_STREQ(texts[code], JSONResponseBodyHandler::parseErrorText(
                                  static_cast<rapidjson::ParseErrorCode>(code)));
  }
  // 99 lies outside the enumeration and shows that an unknown code still yields a text, not a null
  // pointer or a read past a table.
  EXPECT_STREQ("Unknown error.",
               JSONResponseBodyHandler::parseErrorText(static_cast<rapidjson::ParseErrorCode>(99)));
}

// The body handed in is well-formed and has a manifest at the pointer, so taking the value or
// parsing at all would show up here: the transport error must win over the body.
TEST_F(UrlJSONResponseHandlerTest, NetworkFailureSkipsParsingAndReportsTheFailedEvent) {
  LogCapture log;
  Error error(Error::kNetworkRequestFailed);
  error.setNetworkError(Error::NetworkError::kTimeout);
  const auto handler = deliver("{\"contentResponseList\":[{\"manifest\":\"x\"}]}", 0, error);
  ASSERT_TRUE(handler->failure());
  EXPECT_EQ(Error::kNetworkRequestFailed, handler->failure()->getCode());
  EXPECT_EQ(Error::NetworkError::kTimeout, handler->failure()->getNetworkError());
  EXPECT_TRUE(log.containing("Parse failure").empty());
  EXPECT_EQ(1u, log.containing("Vexl Response for uri: zeln://B00TRACK and api: getDashManifestsV2 "
                               "is: [HTTP Status: 0, Duration: 1234, BytesTx: ")
                    .size());

  const auto events = mReporter->events();
  // A failed request gives this single event, in contrast to the two that an answer gives in the
  // status class test below.
  ASSERT_EQ(1u, events.size());
  const auto& attributes = events[0].getAttributes();
  EXPECT_EQ("PlenkorDeliveryServiceRequestFailed", attributes.at("flexEventName"));
  EXPECT_EQ("zeln", attributes.at("flexStr1"));
  EXPECT_EQ("Timeout", attributes.at("flexStr2"));
  // The failed event has no operation name and no duration. Absence is tested with count(),
  // because at() throws for a missing key.
  EXPECT_EQ(0u, attributes.count("flexStr3"));
  EXPECT_EQ(0u, attributes.count("flexNum1"));

  // A failure without a transport kind names none.
  deliver("", 0, Error(Error::kNetworkRequestFailed));
  // The recorder still holds the event of the first delivery, so the newest one is read from the
  // back.
  EXPECT_EQ("None", mReporter->events().back().getAttributes().at("flexStr2"));
}

// An answer the transport cut off at the size a service answer may have is
// failed with that cause (the limit in its detail), not as the parse error
// of the nothing that is left.
TEST_F(UrlJSONResponseHandlerTest, AnAnswerCutForItsSizeFailsWithThatCause) {
  LogCapture log;
  // An empty body with status 200 would by itself end in kJSONParseError, as the first table
  // shows. The error given here, with 8 * 1024 * 1024 = 8388608 as its detail, must come through
  // unchanged instead.
  const auto handler =
      deliver("", 200, Error(Error::kUnrecognizedResponseStructure, int64_t{8 * 1024 * 1024}));
  ASSERT_TRUE(handler->failure());
  EXPECT_EQ(Error::kUnrecognizedResponseStructure, handler->failure()->getCode());
  EXPECT_TRUE(log.containing("Parse failure").empty());
}

TEST_F(UrlJSONResponseHandlerTest, EveryAnswerReportsItsStatusClassThenTheServicePhase) {
  // Only 200 has a name of its own. Anything else below 500 is counted as 4xx, including 204, 304
  // and the 0 of a lost connection, and from 500 on it is 5xx.
  const struct {
    uint16_t status;
    const char* name;
  } cases[] = {
      {200, "PlenkorDeliveryServiceResponse200"}, {204, "PlenkorDeliveryServiceResponse4xx"},
      {304, "PlenkorDeliveryServiceResponse4xx"}, {404, "PlenkorDeliveryServiceResponse4xx"},
      {0, "PlenkorDeliveryServiceResponse4xx"},   {499, "PlenkorDeliveryServiceResponse4xx"},
      {500, "PlenkorDeliveryServiceResponse5xx"}, {503, "PlenkorDeliveryServiceResponse5xx"}};
  for (const auto& c : cases) {
    auto reporter = std::make_shared<RecordingReporter>();
    // The old reporter is taken down and a new one set for each row, so events[0] and events[1]
    // belong to that row alone.
    Metrics::shutdown();
    Metrics::setReporter(reporter);
    // Any outcome but a network failure, errors included, is an answer.
    deliver("not json", c.status,
            Error(c.status == 0 ? Error::kNetworkConnectionLost : Error::kNoError));
    const auto events = reporter->events();
    // The body "not json" fails to parse, yet both events are still expected: delivery metrics
    // count that an answer arrived, whatever its content.
    ASSERT_EQ(2u, events.size()) << c.status;
    const auto& response = events[0].getAttributes();
    EXPECT_EQ(c.name, response.at("flexEventName")) << c.status;
    EXPECT_EQ("zeln", response.at("flexStr1"));
    EXPECT_EQ(std::to_string(c.status), response.at("flexStr2"));
    EXPECT_EQ("getDashManifestsV2", response.at("flexStr3"));
    EXPECT_EQ("1234", response.at("flexNum1"));
    // The second event describes the service phase and repeats the duration of the first.
    EXPECT_EQ("Service", events[1].getAttributes().at("flexStr2"));
    EXPECT_EQ("1234", events[1].getAttributes().at("flexNum1"));
  }
}

TEST_F(UrlJSONResponseHandlerTest, LiveSchemesReadTheOlderStatusVocabulary) {
  // The status stands at the top level, with the more exact cause in subStatusCodes. For livemcid
  // and staticmcid tracks INVALID_DEVICE decides the code; for the other two schemes these members
  // mean nothing, and the answer simply lacks a manifest.
  const std::string body =
      R"({"statusCode":"VALIDATION_ERROR","subStatusCodes":["INVALID_DEVICE"]})";
  const struct {
    const char* track;
    Error::Code expected;
  } cases[] = {{"livemcid://L1", Error::kDeviceNotValid},
               {"staticmcid://S1", Error::kDeviceNotValid},
               {"liveurl://host/x", Error::kUnrecognizedResponseStructure},
               {"zeln://B00TRACK", Error::kUnrecognizedResponseStructure}};
  for (const auto& c : cases) {
    LogCapture log;
    const auto handler = deliver(body, 200, Error(Error::kNoError), c.track);
    ASSERT_TRUE(handler->failure()) << c.track;
    EXPECT_EQ(c.expected, handler->failure()->getCode()) << c.track;
    // The two outcomes are logged with different words: an error the service named, or a structure
    // that did not fit.
    const char* line =
        c.expected == Error::kDeviceNotValid ? " had an error :" : " had an unexpected structure: ";
    EXPECT_EQ(1u, log.containing(line).size()) << c.track;
  }
  // The older vocabulary's success without the value is no error of its own.
  const auto handler = deliver(
      R"({"statusCode":"SUCCESS","contentResponseList":[{"statusCode":"SUCCESS","manifest":""}]})",
      200, Error(Error::kNoError), "livemcid://L1");
  // SUCCESS at both levels must not be turned into an error, so the check goes on to the manifest,
  // and its empty string decides the code.
  EXPECT_EQ(Error::kEmptyManifestList, handler->failure()->getCode());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
