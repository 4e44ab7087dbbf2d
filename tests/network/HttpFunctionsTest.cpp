/*
 * Pins down the small HTTP helper functions with fixed inputs and expected results: which
 * responses count as success, which error a status turns into, which failures rule out a retry,
 * and how headers, lengths and log texts are read or written. Most tests walk a table and print
 * the failing entry. They share no state, only the helper that builds an error with a network
 * kind, so they can run in any order.
 */
#include "core/Error.h"
#include "network/HttpFunctions.h"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include <sstream>

namespace plenkor {
namespace Http {
namespace {

// Code and network kind are set separately, so a test can build any pair, even a kind on kNoError.
Error withKind(Error::Code code, Error::NetworkError kind) {
  Error error(code);
  error.setNetworkError(kind);
  return error;
}

// Success needs both a status from 200 to 299 and the code kNoError. The table tests both edges,
// 199 and 300, and shows that status 200 does not outweigh a failed request.
TEST(HttpFunctions, IsSuccessTable) {
  const Error ok(Error::kNoError);
  const Error failed(Error::kNetworkRequestFailed);
  struct Case {
    uint16_t status;
    // Refers to the two locals above, which outlive the table.
    const Error& error;
    bool expected;
  } cases[] = {
      {200, ok, true},  {299, ok, true},      {250, ok, true},
      {199, ok, false}, {300, ok, false},     {0, ok, false},
      {404, ok, false}, {200, failed, false}, {299, failed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSuccess(c.status, c.error), c.expected) << c.status << " " << c.error;
  }
  // A kind on a success does not make it a failure.
  EXPECT_TRUE(isSuccess(200, withKind(Error::kNoError, Error::NetworkError::kTimeout)));
}

// 403, 404 and 429 have codes of their own, 500 and above is an internal error with no upper end,
// and 0 means a lost connection. The rest falls to kSystemOtherError, even 200, so success has to
// be decided before this mapping is asked.
TEST(HttpFunctions, ErrorFromStatusTable) {
  struct Case {
    uint16_t status;
    Error::Code code;
  } cases[] = {
      {404, Error::kNetworkUnavailable},      {429, Error::kThrottlingError},
      {403, Error::kNetworkRequestForbidden}, {500, Error::kInternalError},
      {502, Error::kInternalError},           {599, Error::kInternalError},
      {65535, Error::kInternalError},         {0, Error::kNetworkConnectionLost},
      {400, Error::kSystemOtherError},        {499, Error::kSystemOtherError},
      {200, Error::kSystemOtherError},        {301, Error::kSystemOtherError},
  };
  for (const Case& c : cases) {
    const Error error = errorFromStatus(c.status);
    EXPECT_EQ(error.getCode(), c.code) << c.status;
    // The status itself is not kept in the error, unlike in the fragment variant tested below.
    EXPECT_EQ(error.getDetail(), 0);
    EXPECT_EQ(error.getNetworkError(), Error::NetworkError::kNone);
  }
}

// Every status that refuses a segment, says it is not there or fails to
// serve it is one cause, naming the status; throttling, forbidden (a refresh
// may help) and lost connections keep their own.
TEST(HttpFunctions, FragmentErrorFromStatusNamesTheRefusal) {
  // 404 and 500 have different codes in the general mapping; here they share one, and only the
  // detail tells them apart.
  for (const uint16_t status : {400, 401, 404, 410, 416, 451, 500, 503, 599}) {
    const Error error = fragmentErrorFromStatus(status);
    EXPECT_EQ(error.getCode(), Error::kFragmentRequestFailed) << status;
    EXPECT_EQ(error.getDetail(), status);
  }
  // Compared with the general mapping instead of fixed codes, so the two functions must agree on
  // these statuses.
  for (const uint16_t status : {403, 429, 0}) {
    EXPECT_EQ(fragmentErrorFromStatus(status).getCode(), errorFromStatus(status).getCode())
        << status;
  }
}

TEST(HttpFunctions, ServerErrorStartsAt500) {
  EXPECT_FALSE(isServerError(499));
  EXPECT_TRUE(isServerError(500));
  EXPECT_TRUE(isServerError(65535));
}

TEST(HttpFunctions, NonRetryableKinds) {
  using Kind = Error::NetworkError;
  const Kind nonRetryable[] = {Kind::kCancelled, Kind::kBadUrl, Kind::kHostNotResolved,
                               Kind::kSSLError};
  // The error code is the same in both loops, so the network kind alone decides. A failure without
  // a kind, kNone, stays retryable.
  for (Kind kind : nonRetryable) {
    EXPECT_TRUE(isNonRetryableError(withKind(Error::kNetworkRequestFailed, kind)));
  }
  const Kind retryable[] = {Kind::kNone,           Kind::kConnectFailed, Kind::kTimeout,
                            Kind::kConnectionLost, Kind::kNoInternet,    Kind::kOther};
  for (Kind kind : retryable) {
    EXPECT_FALSE(isNonRetryableError(withKind(Error::kNetworkRequestFailed, kind)));
  }
}

TEST(HttpFunctions, MediaContentTypeTable) {
  struct Case {
    const char* name;
    const char* value;
    bool expected;
  } cases[] = {
      {"Content-Type", "audio/mp4", true},
      {"content-type", "application/octet-stream", true},
      {"CONTENT-TYPE", "video/mp2t", true},
      {"Content-Type", "text/html", false},
      // The search is case-sensitive.
      {"Content-Type", "Audio/MP4", false},
      {"Content-Length", "audio", false},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    headers.emplace(c.name, c.value);
    EXPECT_EQ(isMediaContentType(headers), c.expected) << c.name << ": " << c.value;
  }
  // A missing header counts as not media.
  EXPECT_FALSE(isMediaContentType(HeaderMap()));

  // Only the first value counts, whatever spelling it was added under.
  HeaderMap two;
  two.emplace("Accept", "audio/mp4");
  two.emplace("content-type", "text/html");
  two.emplace("Content-Type", "audio/mp4");
  // The text/html value was added before audio/mp4 and wins. The audio/mp4 under Accept does not
  // count, as it belongs to another header.
  EXPECT_FALSE(isMediaContentType(two));
}

TEST(HttpFunctions, LogOutcomeTexts) {
  EXPECT_EQ(logOutcome("Manifest fetch", 204, Error(Error::kNoError)), "Manifest fetch succeeded");
  // An error is reported ahead of the status, so the 200 does not appear in the text.
  EXPECT_EQ(
      logOutcome("Manifest fetch", 200, Error(Error::kNetworkRequestFailed)),
      "Manifest fetch failed, reason : Error Code::kNetworkRequestFailed, Scope::kSystemTemporary");
  EXPECT_EQ(logOutcome("Manifest fetch", 503, Error(Error::kNoError)),
            "Manifest fetch, HTTP response : 503");
}

TEST(HttpFunctions, ParseContentLength) {
  EXPECT_EQ(parseContentLength("1234"), 1234u);
  EXPECT_EQ(parseContentLength("+5"), 5u);
  EXPECT_EQ(parseContentLength("0"), 0u);
  // The largest 64-bit value still parses; one more, 18446744073709551616 in the list below,
  // throws.
  EXPECT_EQ(parseContentLength("18446744073709551615"), UINT64_MAX);
  // Two's complement, as the conversion gives it.
  EXPECT_EQ(parseContentLength("-5"), UINT64_MAX - 4);
  // Bad input throws instead of giving 0, so a caller has to expect the exception. Even a single
  // space before or after the digits is refused.
  for (const char* bad : {"", "12a", " 12", "12 ", "18446744073709551616", "0x10", "1.5"}) {
    EXPECT_THROW(parseContentLength(bad), boost::bad_lexical_cast) << '"' << bad << '"';
  }
}

TEST(HttpFunctions, HeadersToString) {
  EXPECT_EQ(headersToString(HeaderMap()), "");
  HeaderMap headers;
  headers.emplace("b", "2");
  headers.emplace("A", "1");
  headers.emplace("a", "3");
  // Lines follow the map's order, not the order of adding: "b" went in first and comes last. "A"
  // and "a" both survive, and no line break follows the last entry.
  EXPECT_EQ(headersToString(headers), "\"A\" : \"1\"\n\"a\" : \"3\"\n\"b\" : \"2\"");
}

// The chunk sizes in the buffered adapter tests are chosen around this number, so a new default
// means reworking those cases too.
TEST(HttpFunctions, BodyDataBufferSizeDefault) { EXPECT_EQ(getBodyDataBufferSize(), 32768); }

TEST(HttpFunctions, ErrorTextFormsUsedInLogLines) {
  std::ostringstream noError;
  noError << Error(Error::kNoError);
  EXPECT_EQ(noError.str(), "No Error");
  std::ostringstream failure;
  // With a network kind set, the text gains brackets and a platform part that the logOutcome text
  // above does not have.
  failure << withKind(Error::kNetworkRequestFailed, Error::NetworkError::kTimeout);
  EXPECT_EQ(failure.str(),
            "[Error Code::kNetworkRequestFailed, Scope::kSystemTemporary, Platform Network Error: "
            "Timeout]");
}

}  // namespace
}  // namespace Http
}  // namespace plenkor
