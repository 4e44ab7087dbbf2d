// The range loader's response handler, fed by hand the way the HTTP layer's
// buffering adapter feeds it: range answers, whole-file answers cut into
// fragments, repeated attempts and failures.
#include "formats/DashFragmentResponseHandler.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::DispatcherFixture;

// Both ends are inclusive, as in an HTTP range: 0 to 1023 stands for 1024 bytes. Lengths are
// therefore computed as end - start + 1 in the tests below.
FragmentLocator rangeLocator(uint64_t start, uint64_t end, uint32_t index = 0) {
  FragmentLocator locator(URI("https://127.0.0.1/stream.mp4"), URI("dashurl://track/1"));
  locator.rangeStart = start;
  locator.rangeEnd = end;
  locator.index = index;
  return locator;
}

// A file of `size` bytes, no two neighbouring slices alike.
std::string fileBytes(size_t size) {
  std::string bytes(size, '\0');
  // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 shifts the pattern: byte
  // 0 is 0 and byte 256 is 1, so bytes cut at a wrong offset do not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// The handler's three callbacks all end up in one list of these, so a test can check their order
// against each other. A failed entry has no locator or bytes, and the 200 of a prefetched one is
// filled in by the fixture, not by the handler.
struct Delivery {
  std::string kind;  // "loaded", "prefetched", "failed"
  FragmentLocator locator;
  std::string bytes;
  uint16_t status = 0;
  Error error = Error(Error::kNoError);
};

class DashFragmentResponseHandlerTest : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    Broker::initialize();
    // Counts completion events on the main pool; completePublished() drains that pool before it
    // reads the number.
    mCompleteEvents = Broker::subscribe(
        FragmentLoaderCompleteEvent::kName, [this](const AnyArgs&) { ++mCompletePublished; },
        Dispatcher::kMainThread);
  }
  void TearDown() override {
    // Undoes SetUp() in reverse: the subscription ends while the broker still exists, and the
    // broker shuts down before the base fixture is torn down.
    mCompleteEvents.reset();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  std::shared_ptr<DashFragmentResponseHandler> makeHandler(const FragmentLocator& requested,
                                                           std::vector<FragmentLocator> fragments) {
    // The callbacks append without a lock because the tests drive the handler from their own
    // thread and read the list right after a call, which also means that the handler must deliver
    // before it returns.
    return std::make_shared<DashFragmentResponseHandler>(
        requested,
        [this](const std::string& bytes, const FragmentLocator& locator, uint16_t status,
               const TrackComponentFetchResults&) {
          mDeliveries.push_back({"loaded", locator, bytes, status, Error(Error::kNoError)});
        },
        [this](const Http::Request&, const Error& error, uint16_t status) {
          mDeliveries.push_back({"failed", FragmentLocator(), "", status, error});
        },
        std::make_shared<const FragmentList>(fragments),
        [this](const FragmentLocator& locator, const std::string& bytes,
               const TrackComponentFetchResults&) {
          mDeliveries.push_back({"prefetched", locator, bytes, 200, Error(Error::kNoError)});
        });
  }

  // One attempt: headers, body start, the body in chunks of `chunk` bytes.
  void answer(DashFragmentResponseHandler& handler, const Http::HeaderMap& headers,
              const std::string& body, size_t chunk) {
    // Completion is left to the caller. This lets a test look at the deliveries before the end, or
    // feed a second attempt to the same handler.
    handler.onHeaders(mRequest, headers);
    handler.onBodyStart(mRequest);
    // The last chunk may be shorter: 1024 bytes in chunks of 100 make ten full chunks and one of
    // 24. An empty body leads to no onData() call.
    for (size_t at = 0; at < body.size(); at += chunk) {
      const auto* begin = reinterpret_cast<const uint8_t*>(body.data()) + at;
      handler.onData(mRequest, Http::ByteRange{begin, begin + std::min(chunk, body.size() - at)});
    }
  }

  static Http::Response response(uint16_t status, Error error = Error(Error::kNoError)) {
    Http::Response result;
    result.error = error;
    result.statusCode = status;
    result.finishedAt = std::chrono::steady_clock::now();
    // This duration and the byte count below come back in the log line that the failure test
    // expects.
    result.durationMs = 12;
    result.bytesReceived = 3456;
    return result;
  }

  // The count covers the whole test, not one handler, so a test that loops over cases expects the
  // sum.
  int completePublished() {
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    return mCompletePublished.load();
  }

  Http::Request mRequest{URI("https://127.0.0.1/stream.mp4")};
  std::vector<Delivery> mDeliveries;
  std::atomic<int> mCompletePublished{0};
  std::shared_ptr<Connection> mCompleteEvents;
  // There is no Content-Range header here, which is what makes the handler treat the body as the
  // whole file.
  const Http::HeaderMap kWholeFile{{"Content-Type", "audio/mp4"}};
};

// Init segment 0-999, a gap, then four media fragments back to back.
std::vector<FragmentLocator> fourFragments() {
  // The sizes are 500, 600, 700 and 400 bytes, and the last one ends at 3399, so the matching file
  // has 3400 bytes. Bytes 1000 to 1199 belong to no fragment and have to be skipped when cutting.
  return {rangeLocator(1200, 1699, 0), rangeLocator(1700, 2299, 1), rangeLocator(2300, 2999, 2),
          rangeLocator(3000, 3399, 3)};
}

TEST_F(DashFragmentResponseHandlerTest,
       ContentRangeInAnyCaseSelectsRangeModeAndDeliversTheWholeBody) {
  // HTTP header names do not depend on case. If one spelling were missed, the answer would be
  // taken for a whole file and cut.
  for (const char* name : {"Content-Range", "content-range", "CONTENT-RANGE", "cOnTeNt-RaNgE"}) {
    SCOPED_TRACE(name);
    mDeliveries.clear();
    const std::string body = fileBytes(1024);
    auto handler = makeHandler(rangeLocator(0, 1023), fourFragments());
    answer(*handler, {{name, "bytes 0-1023/9999"}}, body, 100);
    EXPECT_TRUE(mDeliveries.empty()) << "range mode delivers on completion only";
    handler->onComplete(mRequest, response(206));
    ASSERT_EQ(mDeliveries.size(), 1u);
    EXPECT_EQ(mDeliveries[0].kind, "loaded");
    EXPECT_EQ(mDeliveries[0].status, 206);
    EXPECT_EQ(mDeliveries[0].bytes, body);
    EXPECT_EQ(mDeliveries[0].locator.rangeEnd, 1023u);
  }
  // One event for each of the four spellings. The whole-file test expects none, so the event
  // belongs to range mode.
  EXPECT_EQ(completePublished(), 4);
}

// A range answer that is not the bytes asked for (another range, a range it
// cannot name) is refused here instead of going to the builder; one with
// fewer bytes is a fragment that never arrived whole, a bad segment.
TEST_F(DashFragmentResponseHandlerTest, ARangeAnswerOtherThanTheRangeAskedForFails) {
  // Header and body are judged separately. "An earlier end" sends the 512 bytes its header
  // promises but still fails, because the header differs from the request. "A short body" names
  // the right range but brings 700 of 1024 bytes, which gives the partial content error.
  const struct {
    const char* name;
    const char* contentRange;
    size_t bodyLength;
    Error::Code expected;
  } cases[] = {
      {"another start", "bytes 5000-6023/9999", 1024, Error::kFragmentRequestFailed},
      {"an earlier end", "bytes 0-511/9999", 512, Error::kFragmentRequestFailed},
      {"a short body", "bytes 0-1023/9999", 700, Error::kPartialContentResponseFailed},
      {"no range named", "bytes */9999", 1024, Error::kFragmentRequestFailed},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    mDeliveries.clear();
    auto handler = makeHandler(rangeLocator(0, 1023), fourFragments());
    answer(*handler, {{"Content-Range", each.contentRange}}, fileBytes(each.bodyLength), 100);
    handler->onComplete(mRequest, response(206));
    ASSERT_EQ(mDeliveries.size(), 1u);
    EXPECT_EQ(mDeliveries[0].kind, "failed");
    EXPECT_EQ(mDeliveries[0].error, each.expected);
    // The status is passed on as received, so a refused answer still shows 206.
    EXPECT_EQ(mDeliveries[0].status, 206);
  }
}

TEST_F(DashFragmentResponseHandlerTest, WholeFileAnswerToTheInitRequestCutsInitThenEveryFragment) {
  const std::string file = fileBytes(3400);
  auto handler = makeHandler(rangeLocator(0, 999), fourFragments());
  // Chunks of 500 never complete two fragments at once.
  answer(*handler, kWholeFile, file, 500);
  ASSERT_FALSE(mDeliveries.empty());
  // The requested bytes come first, as soon as they are complete: after two chunks of 500 the init
  // range 0 to 999 is there. Fragment 0 ends at 1699 and so follows with the chunk that reaches
  // 2000.
  EXPECT_EQ(mDeliveries[0].kind, "loaded");
  EXPECT_EQ(mDeliveries[0].status, 200);
  EXPECT_EQ(mDeliveries[0].bytes, file.substr(0, 1000));
  std::vector<uint32_t> prefetched;
  for (size_t i = 1; i < mDeliveries.size(); ++i) {
    const Delivery& each = mDeliveries[i];
    EXPECT_EQ(each.kind, "prefetched");
    EXPECT_EQ(each.bytes, file.substr(each.locator.rangeStart,
                                      each.locator.rangeEnd - each.locator.rangeStart + 1));
    prefetched.push_back(each.locator.index);
  }
  EXPECT_EQ(prefetched, (std::vector<uint32_t>{0, 1, 2, 3}));

  handler->onComplete(mRequest, response(200));
  // One init and four fragments were delivered while the body streamed; completion must not send
  // the requested bytes again.
  EXPECT_EQ(mDeliveries.size(), 5u) << "no second delivery at completion";
  EXPECT_EQ(completePublished(), 0);
}

TEST_F(DashFragmentResponseHandlerTest, WholeFileAnswerToAMediaRequestHandsOverOnlyWhatFollowsIt) {
  const std::string file = fileBytes(3400);
  // Fragment 2 is the one requested. Fragments 0 and 1 pass through the buffer before it but are
  // not handed over.
  auto handler = makeHandler(rangeLocator(2300, 2999, 2), fourFragments());
  answer(*handler, kWholeFile, file, 500);
  handler->onComplete(mRequest, response(200));
  ASSERT_EQ(mDeliveries.size(), 2u);
  EXPECT_EQ(mDeliveries[0].kind, "loaded");
  EXPECT_EQ(mDeliveries[0].bytes, file.substr(2300, 700));
  EXPECT_EQ(mDeliveries[1].kind, "prefetched");
  EXPECT_EQ(mDeliveries[1].locator.index, 3u);
  EXPECT_EQ(mDeliveries[1].bytes, file.substr(3000, 400));
}

TEST_F(DashFragmentResponseHandlerTest, HowTheBytesAreGroupedChangesNothingThatIsHandedOver) {
  // The transport groups bytes as it likes (bigger reads on a busy machine):
  // a chunk that completes several fragments cuts them all, and nothing is
  // left in the buffer at the end.
  const std::string file = fileBytes(3400);
  // Each list of chunks adds up to 3400. With {1700, 1700} the first chunk holds the init and all
  // of fragment 0, and the second completes the other three. With {1800, 1200, 400} the second
  // chunk reaches byte 3000 and completes fragments 1 and 2 together.
  const struct {
    const char* name;
    std::vector<size_t> chunks;
  } cases[] = {
      {"one byte at a time", std::vector<size_t>(3400, 1)},
      {"the init, then the rest at once", {1700, 1700}},
      {"the whole file at once", {3400}},
      {"init and first fragment together, then two", {1800, 1200, 400}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    mDeliveries.clear();
    auto handler = makeHandler(rangeLocator(0, 999), fourFragments());
    // Fed by hand because answer() cuts the body into equal chunks.
    handler->onHeaders(mRequest, kWholeFile);
    handler->onBodyStart(mRequest);
    size_t at = 0;
    for (size_t chunk : each.chunks) {
      const auto* begin = reinterpret_cast<const uint8_t*>(file.data()) + at;
      handler->onData(mRequest, Http::ByteRange{begin, begin + chunk});
      at += chunk;
    }
    // Guards the table: a row whose chunks miss part of the file would otherwise look like a fault
    // in the handler.
    ASSERT_EQ(at, file.size());
    handler->onComplete(mRequest, response(200));
    ASSERT_EQ(mDeliveries.size(), 5u);
    EXPECT_EQ(mDeliveries[0].kind, "loaded");
    EXPECT_EQ(mDeliveries[0].bytes, file.substr(0, 1000));
    for (uint32_t i = 0; i < 4; ++i) {
      // Entry 0 is the init, so fragment i sits at i + 1.
      const Delivery& cut = mDeliveries[i + 1];
      EXPECT_EQ(cut.kind, "prefetched") << i;
      EXPECT_EQ(cut.locator.index, i);
      EXPECT_EQ(cut.bytes, file.substr(cut.locator.rangeStart,
                                       cut.locator.rangeEnd - cut.locator.rangeStart + 1));
    }
  }
}

TEST_F(DashFragmentResponseHandlerTest, AListedRangeThatEndsBeforeItStartsDoesNotStopTheChunk) {
  // Cutting every whole fragment of a chunk must still end when an entry
  // moves the position nowhere.
  const std::string file = fileBytes(3400);
  // The first entry runs from 1200 to 0, so end - start + 1 gives no usable length in unsigned
  // arithmetic. The test demands that onData() returns and that the requested bytes arrive; it
  // leaves open what becomes of the listed fragments.
  auto handler =
      makeHandler(rangeLocator(0, 999), {rangeLocator(1200, 0, 0), rangeLocator(1700, 2299, 1)});
  answer(*handler, kWholeFile, file, 3400);
  handler->onComplete(mRequest, response(200));
  ASSERT_FALSE(mDeliveries.empty());
  EXPECT_EQ(mDeliveries[0].kind, "loaded");
  EXPECT_EQ(mDeliveries[0].bytes, file.substr(0, 1000));
}

TEST_F(DashFragmentResponseHandlerTest, ARepeatedWholeFileAnswerDeliversTheRequestedBytesOnce) {
  const std::string file = fileBytes(3400);
  auto handler = makeHandler(rangeLocator(0, 999), fourFragments());
  // 1900 bytes are enough for the init and fragment 0, which ends at 1699. Both are delivered
  // before the attempt breaks off, and no completion is reported for it.
  answer(*handler, kWholeFile, file.substr(0, 1900), 300);  // cut after fragment 0
  // The body starts again at byte 0, so the handler has to reset its position in the file and yet
  // remember what it has already delivered.
  answer(*handler, kWholeFile, file, 300);                  // the layer repeats the request
  handler->onComplete(mRequest, response(200));
  std::vector<std::string> kinds;
  std::vector<uint32_t> prefetched;
  for (const Delivery& each : mDeliveries) {
    kinds.push_back(each.kind);
    if (each.kind == "prefetched") {
      prefetched.push_back(each.locator.index);
      EXPECT_EQ(each.bytes, file.substr(each.locator.rangeStart,
                                        each.locator.rangeEnd - each.locator.rangeStart + 1));
    }
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "loaded"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "failed"), 0);
  EXPECT_EQ(prefetched, (std::vector<uint32_t>{0, 1, 2, 3})) << "nothing is handed over twice";
}

TEST_F(DashFragmentResponseHandlerTest, RangeModeRestartStartsTheBodyAgain) {
  const std::string body = fileBytes(1024);
  auto handler = makeHandler(rangeLocator(1000, 2023), fourFragments());
  answer(*handler, {{"Content-Range", "bytes 1000-2023/5000"}}, body.substr(0, 300), 100);
  // The new headers must empty the buffer. If the 300 bytes of the first attempt stayed, the body
  // would have 1324 bytes instead of 1024.
  answer(*handler, {{"Content-Range", "bytes 1000-2023/5000"}}, body, 100);
  handler->onComplete(mRequest, response(206));
  ASSERT_EQ(mDeliveries.size(), 1u);
  EXPECT_EQ(mDeliveries[0].bytes, body);
}

// Successful whole-file answers that never held the requested bytes: each is
// one failure instead of a load nobody answers.
TEST_F(DashFragmentResponseHandlerTest, AWholeFileAnswerWithoutTheRequestedBytesFailsOnce) {
  struct Case {
    const char* name;
    FragmentLocator requested;
    std::vector<FragmentLocator> fragments;
    size_t bodyLength;
  };
  // In the first case 300 of the 600 requested bytes arrive, in the second the body ends long
  // before byte 3000. The empty body never reaches onData(), so that failure has to come from
  // onComplete().
  const Case cases[] = {
      {"body ends inside the requested fragment", rangeLocator(1700, 2299, 1), fourFragments(),
       2000},
      {"body ends before it", rangeLocator(3000, 3399, 3), fourFragments(), 900},
      {"empty body", rangeLocator(0, 999), fourFragments(), 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mDeliveries.clear();
    auto handler = makeHandler(each.requested, each.fragments);
    answer(*handler, kWholeFile, fileBytes(each.bodyLength), 256);
    handler->onComplete(mRequest, response(200));
    std::vector<Delivery> failures;
    for (const Delivery& delivery : mDeliveries) {
      // Fragments cut along the way would be acceptable here; what must not appear is a load of
      // the requested bytes.
      EXPECT_NE(delivery.kind, "loaded");
      if (delivery.kind == "failed") failures.push_back(delivery);
    }
    ASSERT_EQ(failures.size(), 1u);
    // The server reported success, so the status stays 200 and the error alone tells that the load
    // failed.
    EXPECT_EQ(failures[0].error, Error::kFragmentRequestFailed);
    EXPECT_EQ(failures[0].status, 200);
  }
}

TEST_F(DashFragmentResponseHandlerTest, ARepresentationWithoutFragmentsStillGetsItsRequestedBytes) {
  const std::string file = fileBytes(1500);
  // With an empty list the requested range alone decides what is cut. The remaining 500 bytes of
  // the file belong to no listed fragment and are handed to nobody.
  auto handler = makeHandler(rangeLocator(0, 999), {});
  answer(*handler, kWholeFile, file, 400);
  handler->onComplete(mRequest, response(200));
  ASSERT_EQ(mDeliveries.size(), 1u);
  EXPECT_EQ(mDeliveries[0].kind, "loaded");
  EXPECT_EQ(mDeliveries[0].bytes, file.substr(0, 1000));
}

TEST_F(DashFragmentResponseHandlerTest, FailedAnswersLogTheOutcomeAndFailOnceInEitherMode) {
  struct Case {
    const char* name;
    Http::HeaderMap headers;
    Http::Response result;
    Error expected;
  };
  // A bad HTTP status becomes the general request error, while an error from the transport is
  // passed on as it is, with status 0.
  const Case cases[] = {
      {"range mode, 404",
       {{"Content-Range", "bytes 0-999/3400"}},
       response(404),
       Error(Error::kFragmentRequestFailed)},
      {"whole file, 500", kWholeFile, response(500), Error(Error::kFragmentRequestFailed)},
      {"transport error", kWholeFile, response(0, Error(Error::kNetworkRequestFailed)),
       Error(Error::kNetworkRequestFailed)},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mDeliveries.clear();
    LogCapture log;
    auto handler = makeHandler(rangeLocator(0, 999), fourFragments());
    // The body of an error answer is fed as well. Its 11 bytes must not turn up as a delivery; one
    // failure is all that is expected.
    answer(*handler, each.headers, "status text", 64);
    handler->onComplete(mRequest, each.result);
    ASSERT_EQ(mDeliveries.size(), 1u);
    EXPECT_EQ(mDeliveries[0].kind, "failed");
    EXPECT_EQ(mDeliveries[0].status, each.result.statusCode);
    EXPECT_EQ(mDeliveries[0].error, each.expected.getCode());
    EXPECT_TRUE(each.expected.isError());
    // Duration and byte count are the fixed values set by response(). The text stops after "Error:
    // " because what follows differs between the cases.
    const std::string line =
        "Dash fragment CDN request failed for track uri dashurl://track/1 with response "
        "[HTTP Status: " +
        std::to_string(each.result.statusCode) + ", Duration: 12, BytesTx: 3456, Error: ";
    EXPECT_EQ(log.containing(line).size(), 1u);
  }
  EXPECT_EQ(completePublished(), 0);
}

TEST_F(DashFragmentResponseHandlerTest, WholeFileBufferHoldsAboutOneFragmentAndAChunk) {
  // 100 fragments of 20,000 bytes streamed in 8 KiB chunks: the buffer must
  // stay near the largest fragment plus a chunk, never near the file.
  std::vector<FragmentLocator> fragments;
  // Fragment 0 covers 1000 to 20999 and fragment 99 ends at 2000999, so the fragments fill the
  // file of 2001000 bytes without gaps behind the init.
  for (uint32_t i = 0; i < 100; ++i) {
    fragments.push_back(rangeLocator(1000 + i * 20000, 1000 + i * 20000 + 19999, i));
  }
  const std::string file = fileBytes(1000 + 100 * 20000);
  auto handler = makeHandler(rangeLocator(0, 999), fragments);
  answer(*handler, kWholeFile, file, 8192);
  handler->onComplete(mRequest, response(200));
  // One init and 100 fragments. This makes sure the small buffer was not achieved by dropping
  // data.
  EXPECT_EQ(mDeliveries.size(), 101u);
  // The limit is 56384 bytes against a file of about two million. It is checked against the
  // capacity, not the number of bytes held, and the factor of two leaves room for a buffer that
  // grows in steps larger than it needs.
  EXPECT_LE(handler->peakBufferCapacity(), 2u * (20000 + 8192));
}

}  // namespace
}  // namespace plenkor
