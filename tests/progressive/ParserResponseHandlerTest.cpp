// The response handler of one range request, driven directly: what reaches the
// parser from the length headers, the status, retried attempts and the
// outcome; the content type decides nothing.
#include "formats/MediaRequest.h"
#include "network/Request.h"
#include "network/Response.h"
#include "streaming/ProgressiveDataListener.h"
#include "streaming/ProgressiveHttpResponseHandler.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Writes the handler's calls down as short texts with their request id, so that a test compares
// one list and thereby checks order, arguments and the absence of further calls. Data is kept
// apart in body and dataCalls, so the list does not show where data fell between the other calls.
class RecordingListener : public ProgressiveDataListener {
 public:
  void onStreamSize(int64_t size, uint32_t requestId) override {
    calls.push_back("size " + std::to_string(size) + " #" + std::to_string(requestId));
  }
  void onData(const Http::ByteRange& bytes, uint32_t requestId,
              const TrackComponentFetchResults&) override {
    // Pieces are joined in the order they arrive, so a byte forwarded twice or left out shows in
    // the text. A call without bytes leaves the body as it is but still counts in dataCalls.
    body.append(reinterpret_cast<const char*>(bytes.begin), bytes.size());
    ++dataCalls;
    lastDataRequest = requestId;
  }
  void onRequestComplete(uint32_t requestId) override {
    calls.push_back("complete #" + std::to_string(requestId));
  }
  void onRequestFailed(const Error& error, uint32_t requestId) override {
    calls.push_back("failed " + error.getCodeName() + " #" + std::to_string(requestId));
  }
  void setRangeSupported(bool supported) override {
    calls.push_back(supported ? "ranges" : "no ranges");
  }
  bool onStreamAnswer(const std::string& scheme) override {
    calls.push_back("stream " + scheme);
    // The answer steers the handler: true ends the request without a further call, false makes it
    // fail.
    return takesStreams;
  }

  // Whether a stream's list is taken to be played as that stream.
  bool takesStreams = false;
  std::vector<std::string> calls;
  std::string body;
  int dataCalls = 0;
  uint32_t lastDataRequest = 0;
};

// The range points into the text and copies nothing, so it is valid only while the string lives. A
// temporary made from a literal lasts until the end of the full expression, which covers the
// handler call it is passed to.
Http::ByteRange bytesOf(const std::string& text) {
  const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
  return Http::ByteRange{begin, begin + text.size()};
}

struct HeaderCase {
  const char* name;
  Http::HeaderMap headers;
  std::vector<std::string> calls;
  const char* logged;  // a text logged at error, or null
};

// A Content-Range gives the total behind its slash, or its whole value when there is no slash, so
// "+1234" is 1234. Without that header the listener first hears that ranges are unsupported, then
// gets the Content-Length if it is a number. A total that is text, negative or above
// 9223372036854775807, the largest int64_t, is logged and no size is reported.
TEST(ParserResponseHandlerTest, LengthHeadersReachTheParserAsTheirTotal) {
  const HeaderCase cases[] = {
      {"range total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-99/5000000"}},
       {"size 5000000 #7"},
       nullptr},
      {"lower-case names",
       {{"content-type", "audio/mp4"}, {"content-range", "bytes 0-99/1000"}},
       {"size 1000 #7"},
       nullptr},
      {"value without slash",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "+1234"}},
       {"size 1234 #7"},
       nullptr},
      {"text total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/abc"}},
       {},
       "Unexpected content range header value: bytes 0-9/abc"},
      {"unknown total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/*"}},
       {},
       "Unexpected content range header value: bytes 0-9/*"},
      // Files of 2 GiB, 4 GiB and more keep their whole length.
      {"last signed 32-bit total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/2147483647"}},
       {"size 2147483647 #7"},
       nullptr},
      {"2 GiB total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/2147483648"}},
       {"size 2147483648 #7"},
       nullptr},
      {"last unsigned 32-bit total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/4294967295"}},
       {"size 4294967295 #7"},
       nullptr},
      {"4 GiB total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 4294967296-4294967305/4294967306"}},
       {"size 4294967306 #7"},
       nullptr},
      {"1 TiB total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/1099511627776"}},
       {"size 1099511627776 #7"},
       nullptr},
      {"last signed 64-bit total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/9223372036854775807"}},
       {"size 9223372036854775807 #7"},
       nullptr},
      {"beyond 64 bits",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/9223372036854775808"}},
       {},
       "Unexpected content range header value: bytes 0-9/9223372036854775808"},
      {"no range, 3 GiB length",
       {{"Content-Type", "audio/mp4"}, {"Content-Length", "3221225472"}},
       {"no ranges", "size 3221225472 #7"},
       nullptr},
      {"negative total",
       {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/-5"}},
       {},
       "Unexpected content range header value: bytes 0-9/-5"},
      {"no range, length",
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "1000"}},
       {"no ranges", "size 1000 #7"},
       nullptr},
      {"no range, bad length",
       {{"Content-Type", "audio/mpeg"}, {"Content-Length", "12x"}},
       {"no ranges"},
       "Unexpected content length header value: 12x"},
      {"no range, no length", {{"Content-Type", "audio/mpeg"}}, {"no ranges"}, nullptr},
      // Labelled as anything, or not at all, the bytes are the file's.
      {"text label",
       {{"Content-Type", "text/html"}, {"Content-Range", "bytes 0-9/1000"}},
       {"size 1000 #7"},
       nullptr},
      {"no label", {{"Content-Range", "bytes 0-9/1000"}}, {"size 1000 #7"}, nullptr},
  };
  for (const HeaderCase& each : cases) {
    SCOPED_TRACE(each.name);
    // A capture for each case keeps the count of one below from including the records of earlier
    // cases.
    LogCapture logs;
    auto listener = std::make_shared<RecordingListener>();
    // The request id 7 given here is the #7 in the expected calls.
    ProgressiveHttpResponseHandler handler(TrackURI(std::string("http://track.invalid/1")),
                                           listener, 7);
    const Http::Request request(URI("http://127.0.0.1/file.m4a"));
    // No status is announced before the headers in this test, and the lengths are still passed on.
    handler.onHeaders(request, each.headers);
    EXPECT_EQ(listener->calls, each.calls);
    if (each.logged != nullptr) {
      EXPECT_EQ(logs.containing(each.logged).size(), 1u);
    }
    // The parser looks at its state again once the lengths are known.
    EXPECT_EQ(listener->dataCalls, 1);
    // The body goes through even when the length was rejected or no type was given. That it equals
    // just this text also shows that the data call counted above carried no bytes.
    handler.onData(request, bytesOf("body"));
    EXPECT_EQ(listener->body, "body");
  }
}

// The type is that of audio and the length of 12 matches the body, so only the status tells this
// answer from the file.
TEST(ParserResponseHandlerTest, AnErrorPageIsNeverTakenForTheFile) {
  auto listener = std::make_shared<RecordingListener>();
  ProgressiveHttpResponseHandler handler(TrackURI(std::string("http://track.invalid/1")), listener,
                                         4);
  const Http::Request request(URI("http://127.0.0.1/file.m4a"));
  // The status has to come before the headers: without it they would be reported as "no ranges"
  // and "size 12 #4", and the body forwarded.
  handler.onStatus(request, 403);
  handler.onHeaders(request, {{"Content-Type", "audio/mp4"}, {"Content-Length", "12"}});
  handler.onData(request, bytesOf("not the file"));
  EXPECT_TRUE(listener->calls.empty());
  EXPECT_TRUE(listener->body.empty());
}

// A stream's list in place of the file reaches no demuxer: it is offered by
// its kind, and the request ends there when the listener takes it, else fails
// as a file of an unknown format.
TEST(ParserResponseHandlerTest, AStreamsListInPlaceOfTheFileIsOfferedByItsKind) {
  const struct {
    const char* body;
    const char* scheme;
    const char* logged;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-VERSION:3\n", "hlsurl", "answered with an HLS playlist, not a media file"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<MPD type=\"static\">", "dashurl",
       "answered with a DASH manifest, not a media file"},
  };
  // Each list is offered twice, to a listener that refuses it and to one that takes it; only the
  // end of the request differs.
  for (const auto& each : cases) {
    for (const bool taken : {false, true}) {
      SCOPED_TRACE(std::string(each.logged) + (taken ? ", taken" : ", not taken"));
      LogCapture logs;
      auto listener = std::make_shared<RecordingListener>();
      listener->takesStreams = taken;
      ProgressiveHttpResponseHandler handler(TrackURI(std::string("https://track.invalid/1")),
                                             listener, 6);
      const Http::Request request(URI("https://127.0.0.1/list"));
      handler.onStatus(request, 200);
      // The label claims audio, so the kind of list can only be found from the body's first bytes.
      handler.onHeaders(request, {{"Content-Type", "audio/mp4"}});
      handler.onData(request, bytesOf(each.body));
      EXPECT_TRUE(listener->body.empty());
      Http::Response response;
      response.statusCode = 200;
      response.finishedAt = std::chrono::steady_clock::now();
      // The transfer itself succeeded with status 200, so a failure after this comes from what the
      // body was.
      handler.onComplete(request, response);
      // The headers name neither a range nor a length, so "no ranges" comes without a size. The
      // offer follows it.
      std::vector<std::string> expected = {"no ranges", std::string("stream ") + each.scheme};
      // A list that was taken ends with neither a completion nor a failure in the calls.
      if (!taken) expected.push_back("failed kFileFormat #6");
      EXPECT_EQ(listener->calls, expected);
      // The record is written once, whether the list is taken or not.
      EXPECT_EQ(logs.containing(each.logged).size(), 1u);
    }
  }
}

// The handler has to remember across attempts how many bytes it forwarded, because a new attempt
// delivers the body from its first byte again.
TEST(ParserResponseHandlerTest, RetriedAttemptForwardsOnlyWhatIsNew) {
  auto listener = std::make_shared<RecordingListener>();
  ProgressiveHttpResponseHandler handler(TrackURI(std::string("http://track.invalid/1")), listener,
                                         3);
  const Http::Request request(URI("http://127.0.0.1/file.m4a"));
  handler.onHeaders(request, {{"Content-Type", "audio/mp4"}, {"Content-Range", "bytes 0-9/10"}});
  // Announces an attempt's body; the second announcement below sets the position back to the start
  // without forgetting the four bytes already forwarded.
  handler.onBodyStart(request);
  handler.onData(request, bytesOf("0123"));
  // The connection broke and the HTTP layer asked again from the same start.
  handler.onBodyStart(request);
  // Four bytes are out already, so these two are dropped whole.
  handler.onData(request, bytesOf("01"));
  // This piece covers positions 2 to 5: "23" is dropped as known and "45" forwarded. The next
  // piece is all new.
  handler.onData(request, bytesOf("2345"));
  handler.onData(request, bytesOf("6789"));
  // Without the skipping the body would read "01230123456789".
  EXPECT_EQ(listener->body, "0123456789");
  EXPECT_EQ(listener->lastDataRequest, 3u);
}

// A transfer error decides first: a 206 with kPartialContentResponseFailed fails although its
// status is a success. Without one the status decides: 200 and 206 complete, 403, 404 and 503 have
// error codes of their own, and 500 gets the general kFragmentRequestFailed.
TEST(ParserResponseHandlerTest, OutcomeCompletesOrFailsWithTheTransferErrorOrTheStatus) {
  const struct {
    Error::Code error;
    uint16_t status;
    const char* call;
  } cases[] = {
      {Error::kNoError, 206, "complete #5"},
      {Error::kNoError, 200, "complete #5"},
      {Error::kNoError, 403, "failed kNetworkRequestForbidden #5"},
      {Error::kNoError, 404, "failed kContentNotFound #5"},
      {Error::kNoError, 503, "failed kServiceUnavailable #5"},
      {Error::kNoError, 500, "failed kFragmentRequestFailed #5"},
      {Error::kPartialContentResponseFailed, 206, "failed kPartialContentResponseFailed #5"},
      {Error::kNetworkRequestFailed, 0, "failed kNetworkRequestFailed #5"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.call);
    auto listener = std::make_shared<RecordingListener>();
    // Neither status nor headers are announced beforehand, so the outcome has to come from the
    // response alone.
    ProgressiveHttpResponseHandler handler(TrackURI(std::string("http://track.invalid/1")),
                                           listener, 5);
    Http::Response response;
    response.error = Error(each.error);
    response.statusCode = each.status;
    response.finishedAt = std::chrono::steady_clock::now();
    handler.onComplete(Http::Request(URI("http://127.0.0.1/file.m4a")), response);
    // Comparing the whole list shows that a request ends with exactly one call, never with both a
    // completion and a failure.
    EXPECT_EQ(listener->calls, std::vector<std::string>{each.call});
  }
}

// Only the host counts, and it is matched as written: "akamaized" contains the name and gets the
// header, while the name in the path or in capitals does not.
TEST(ParserResponseHandlerTest, MediaRequestsAskAkamaiHostsForTheirCacheStatus) {
  const struct {
    const char* url;
    bool pragma;
  } cases[] = {
      {"https://media.akamai.example.invalid/a.m4a", true},
      {"https://akamaized.example.invalid/a.m4a", true},
      {"https://media.example.invalid/akamai/a.m4a", false},
      {"https://AKAMAI.example.invalid/a.m4a", false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.url);
    const Http::Request request = createMediaRequest(URI(each.url));
    const auto found = request.headers().find("Pragma");
    EXPECT_EQ(found != request.headers().end(), each.pragma);
    if (each.pragma) {
      EXPECT_EQ(found->second, "akamai-x-cache-on");
    }
  }
}

}  // namespace
}  // namespace plenkor
