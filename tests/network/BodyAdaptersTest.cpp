/*
 * Drives two response body adapters by hand and checks what reaches the handler behind them. Each
 * test makes a recording handler, wraps it in an adapter, calls the adapter in the order of a
 * transfer (headers, body start, data, completion) and compares the recorded calls with an
 * expected list. The buffered adapter is judged by how it groups chunks into blocks, the other by
 * the single body text it hands over before the completion. Calls run on the test's own thread, so
 * results are read right after the last one.
 */
#include "core/Log.h"
#include "network/BufferedBodyAdapter.h"
#include "network/ResponseBodyAdapter.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace Http {
namespace {

// What a buffered body handler was told, in order.
class RecordingBufferedHandler : public BufferedBodyHandler {
 public:
  void onHeaders(const Request&, const HeaderMap& headers) override {
    calls.push_back("headers:" + std::to_string(headers.size()));
  }
  void onComplete(const Request&, const Response& response) override {
    calls.push_back("complete");
    completion = response;
  }
  void onBodyStart(const Request&) override { calls.push_back("bodyStart"); }
  // Three views of one block: its size shows how chunks were grouped, the copied bytes show
  // content and order, and the start address shows whose memory it was.
  void onData(const Request&, const ByteRange& bytes) override {
    calls.push_back("data:" + std::to_string(bytes.size()));
    delivered.append(reinterpret_cast<const char*>(bytes.begin), bytes.size());
    // Kept for comparison only and not read through later, since the range is borrowed for the
    // duration of the call.
    dataAddresses.push_back(bytes.begin);
  }
  // The three counts are folded into one sum, so 1, 2 and 3 are recorded as "progress:6".
  void onProgress(const Request&, uint64_t a, uint64_t b, uint64_t c) override {
    calls.push_back("progress:" + std::to_string(a + b + c));
  }

  std::vector<std::string> calls;
  std::string delivered;
  std::vector<const uint8_t*> dataAddresses;
  Response completion;
};

class RecordingBodyHandler : public ResponseBodyHandler {
 public:
  void onHeaders(const Request&, const HeaderMap&) override { calls.push_back("headers"); }
  void onComplete(const Request&, const Response& response) override {
    calls.push_back("complete");
    completion = response;
  }
  // The text is replaced, not appended, so a second delivery shows as another "body" entry in the
  // calls.
  void onBody(const Request&, const std::string& text) override {
    calls.push_back("body");
    body = text;
  }

  std::vector<std::string> calls;
  std::string body;
  Response completion;
};

// The range borrows the string's memory. A temporary passed inside an onData call lives until that
// call returns, so an adapter that holds bytes for later has to copy them.
ByteRange rangeOf(const std::string& bytes) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  return ByteRange{begin, begin + bytes.size()};
}

// The numbers all differ, so a field lost or swapped on its way through an adapter shows up in
// expectSameResponse.
Response sampleResponse() {
  Response response;
  response.error = Error(Error::kNetworkRequestFailed);
  response.error.setNetworkError(Error::NetworkError::kConnectionLost);
  response.statusCode = 206;
  response.finishedAt = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789));
  response.durationMs = 42;
  response.bytesReceived = 777;
  return response;
}

// Compares field by field, the error by its code and network kind. A field added to Response is
// covered only once it is set in sampleResponse and compared here.
void expectSameResponse(const Response& actual, const Response& expected) {
  EXPECT_EQ(actual.error.getCode(), expected.error.getCode());
  EXPECT_EQ(actual.error.getNetworkError(), expected.error.getNetworkError());
  EXPECT_EQ(actual.statusCode, expected.statusCode);
  EXPECT_EQ(actual.finishedAt, expected.finishedAt);
  EXPECT_EQ(actual.durationMs, expected.durationMs);
  EXPECT_EQ(actual.bytesReceived, expected.bytesReceived);
}

// Feeds chunks of the given sizes through a buffered adapter (body buffer
// size 32768), then completes; the handler's calls come back.
struct BufferedRun {
  std::vector<std::string> calls;
  std::string delivered;
  std::string sent;
};

BufferedRun feed(const std::vector<size_t>& chunkSizes) {
  auto handler = std::make_shared<RecordingBufferedHandler>();
  BufferedBodyAdapter adapter(handler);
  const Request request(URI("https://cdn.invalid/f"));
  BufferedRun run;
  adapter.onBodyStart(request);
  // Each chunk is filled with the next letter, so a lost or reordered chunk changes the delivered
  // text even where the sizes still add up. The letters repeat after 26 chunks.
  char next = 'a';
  for (size_t size : chunkSizes) {
    const std::string chunk(size, next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    run.sent += chunk;
    // The chunk is destroyed at the end of each round, so whatever the adapter still buffers must
    // be its own copy.
    adapter.onData(request, rangeOf(chunk));
  }
  adapter.onComplete(request, Response());
  run.calls = handler->calls;
  run.delivered = handler->delivered;
  return run;
}

// A block leaves once the buffer holds at least 32768 bytes, and it leaves whole. Three chunks of
// 10000 make 30000 and wait; the fourth makes 40000, sent as one block rather than cut at the
// threshold. With 30000 and 3000 the 33000 bytes go out and empty the buffer, which lets the
// following 40000 pass straight through.
TEST(BufferedBodyAdapter, CoalescesScriptedChunkSequences) {
  struct Case {
    std::vector<size_t> chunks;
    std::vector<std::string> calls;
  } cases[] = {
      // Four small chunks: one block once the threshold is reached, nothing left.
      {{10000, 10000, 10000, 10000}, {"bodyStart", "data:40000", "complete"}},
      // Large enough on its own into an empty buffer: forwarded at once.
      {{50000}, {"bodyStart", "data:50000", "complete"}},
      // Short body: one block, flushed just before the completion.
      {{2000, 3000}, {"bodyStart", "data:5000", "complete"}},
      // Exactly the threshold.
      {{32768}, {"bodyStart", "data:32768", "complete"}},
      // A large chunk into a non-empty buffer is appended whole.
      {{100, 40000, 10}, {"bodyStart", "data:40100", "data:10", "complete"}},
      // Buffered remainder after a block, then a chunk that bypasses the buffer.
      {{30000, 3000, 40000}, {"bodyStart", "data:33000", "data:40000", "complete"}},
      // No body at all.
      {{}, {"bodyStart", "complete"}},
  };
  for (const Case& c : cases) {
    const BufferedRun run = feed(c.chunks);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.delivered, run.sent) << "bytes must arrive complete and in order";
  }
}

TEST(BufferedBodyAdapter, LargeChunkIsForwardedWithoutCopy) {
  auto handler = std::make_shared<RecordingBufferedHandler>();
  BufferedBodyAdapter adapter(handler);
  const Request request(URI("https://cdn.invalid/f"));
  const std::string chunk(40000, 'x');
  // The buffer is still empty and 40000 is above the threshold of 32768, the two conditions for
  // skipping the buffer.
  adapter.onData(request, rangeOf(chunk));
  ASSERT_EQ(handler->dataAddresses.size(), 1u);
  // The chunk is still alive here, so a copy would have to sit at another address; equal addresses
  // prove that the handler saw the caller's bytes.
  EXPECT_EQ(handler->dataAddresses[0], reinterpret_cast<const uint8_t*>(chunk.data()));
}

TEST(BufferedBodyAdapter, BodyStartDropsWhatWasBuffered) {
  auto handler = std::make_shared<RecordingBufferedHandler>();
  BufferedBodyAdapter adapter(handler);
  const Request request(URI("https://cdn.invalid/f"));
  adapter.onBodyStart(request);
  adapter.onData(request, rangeOf(std::string(20000, 'o')));
  // The 20000 bytes are below the threshold and still held, so this start discards them before the
  // handler has seen any. If they were kept, the completion would flush 21000 bytes instead of
  // 1000.
  adapter.onBodyStart(request);
  adapter.onData(request, rangeOf(std::string(1000, 'n')));
  const Response response = sampleResponse();
  adapter.onComplete(request, response);
  EXPECT_EQ(handler->calls,
            (std::vector<std::string>{"bodyStart", "bodyStart", "data:1000", "complete"}));
  EXPECT_EQ(handler->delivered, std::string(1000, 'n'));
  expectSameResponse(handler->completion, response);
}

TEST(BufferedBodyAdapter, ForwardsHeadersAndProgress) {
  auto handler = std::make_shared<RecordingBufferedHandler>();
  BufferedBodyAdapter adapter(handler);
  const Request request(URI("https://cdn.invalid/f"));
  HeaderMap headers;
  headers.emplace("A", "1");
  headers.emplace("B", "2");
  adapter.onHeaders(request, headers);
  adapter.onProgress(request, 1, 2, 3);
  // Both calls arrive without a body start or a completion, so neither waits for the buffer.
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"headers:2", "progress:6"}));
}

TEST(ResponseBodyAdapter, GathersTheBodyAndHandsItOverBeforeTheCompletion) {
  auto handler = std::make_shared<RecordingBodyHandler>();
  ResponseBodyAdapter adapter(handler);
  const Request request(URI("https://svc.invalid/op"));
  adapter.onHeaders(request, HeaderMap());
  adapter.onBodyStart(request);
  adapter.onData(request, rangeOf("first attempt"));
  // A retry starts the body again.
  adapter.onBodyStart(request);
  adapter.onData(request, rangeOf("{\"a\":"));
  // The explicit length keeps the zero byte and the "x" after it; built from the literal alone,
  // the string would end after "1}".
  adapter.onData(request, rangeOf(std::string("1}\0x", 4)));
  adapter.onProgress(request, 1, 2, 3);
  const Response response = sampleResponse();
  adapter.onComplete(request, response);
  // Two body starts and three chunks still give one "body" entry, handed over at completion.
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"headers", "body", "complete"}));
  // Five bytes from the first chunk of the retry and four from the second make nine. Text from
  // before the second start must be gone.
  EXPECT_EQ(handler->body, std::string("{\"a\":1}\0x", 9));
  expectSameResponse(handler->completion, response);
}

TEST(ResponseBodyAdapter, FailureWithoutBodyDeliversAnEmptyBody) {
  auto handler = std::make_shared<RecordingBodyHandler>();
  ResponseBodyAdapter adapter(handler);
  const Request request(URI("https://svc.invalid/op"));
  Response failed;
  failed.error = Error(Error::kNetworkRequestFailed);
  // No body start or data came before this, yet the handler still gets its body call ahead of the
  // completion.
  adapter.onComplete(request, failed);
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"body", "complete"}));
  EXPECT_EQ(handler->body, "");
  EXPECT_EQ(handler->completion.error.getCode(), Error::kNetworkRequestFailed);
}

TEST(ResponseBodyAdapter, LogsServiceRequestIdHeadersCaseSensitively) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  LogCapture capture;
  auto handler = std::make_shared<RecordingBodyHandler>();
  ResponseBodyAdapter adapter(handler);
  const Request request(URI("https://svc.invalid/op?x=1"));
  HeaderMap headers;
  headers.emplace("X-Tvn-RequestId", "abc-123");
  // Differs from the logged name in case and by its suffix; the value "lower" is what the last
  // search looks for.
  headers.emplace("x-tvn-requestid-other", "lower");
  headers.emplace("Content-Type", "application/json");
  adapter.onHeaders(request, headers);

  // Searching by the end of the line, not by the header name, would also find a line written for
  // Content-Type, so a count of one rules that out. The query value 1 appears as asterisks.
  const auto lines = capture.containing(" to https://svc.invalid/op?x=****");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("X-Tvn-RequestId : abc-123 to https://svc.invalid/op?x=****"),
            std::string::npos)
      << lines[0].message;
  EXPECT_TRUE(capture.containing("lower").empty());
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"headers"}));
}

TEST(ResponseBodyAdapter, RequestIdLinesNameTheUrlWithoutItsKeys) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  LogCapture capture;
  auto handler = std::make_shared<RecordingBodyHandler>();
  ResponseBodyAdapter adapter(handler);
  const Request request(URI("https://user:pw@svc.invalid/op?item=7&token=SECRET"));
  HeaderMap headers;
  headers.emplace("X-Tvn-RequestId", "abc-123");
  adapter.onHeaders(request, headers);

  // Found by the header part alone, so the checks below decide how the URL is written.
  const auto lines = capture.containing("X-Tvn-RequestId : abc-123 to ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.find("SECRET"), std::string::npos) << lines[0].message;
  EXPECT_EQ(lines[0].message.find("pw@"), std::string::npos) << lines[0].message;
  // Parameter names stay readable while each value is masked, the harmless looking 7 as well as
  // the token.
  EXPECT_NE(lines[0].message.find("svc.invalid/op?item=****&token=****"), std::string::npos)
      << lines[0].message;
}

TEST(ResponseBodyAdapter, ABodyPastTheLimitCompletesAsAFailureWithoutTheBody) {
  LogCapture capture;
  auto handler = std::make_shared<RecordingBodyHandler>();
  ResponseBodyAdapter adapter(handler, 10);
  const Request request(URI("https://svc.invalid/manifest"));
  adapter.onBodyStart(request);
  // Ten bytes fill the limit of 10 exactly; the single "x" that follows makes eleven and crosses
  // it.
  adapter.onData(request, rangeOf("0123456789"));
  adapter.onData(request, rangeOf("x"));
  adapter.onData(request, rangeOf("more"));
  Response cancelled = sampleResponse();
  // The completion comes in as a cancellation, and the checks below show the adapter replacing
  // that error with its own.
  cancelled.error = Error(Error::kNetworkRequestCancelled);
  adapter.onComplete(request, cancelled);

  EXPECT_EQ(handler->calls, (std::vector<std::string>{"body", "complete"}));
  EXPECT_EQ(handler->body, "");
  EXPECT_EQ(handler->completion.error.getCode(), Error::kUnrecognizedResponseStructure);
  // The detail carries the limit, not the 15 bytes that were fed in.
  EXPECT_EQ(handler->completion.error.getDetail(), 10);
  EXPECT_EQ(handler->completion.statusCode, cancelled.statusCode);
  // One line only, although another chunk arrived after the limit was crossed.
  EXPECT_EQ(capture.containing("exceeds the limit of 10 bytes").size(), 1u);
}

}  // namespace
}  // namespace Http
}  // namespace plenkor
