// An owned-content download written into its one file: the response
// handler's length headers and free-space check, the parser's counts and
// outcomes, and whole transfers from the loopback service, also continued
// after a cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "TransferTestSupport.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadProgressiveResponseHandler.h"
#include "network/DownloadRetryPolicy.h"
#include "network/HttpFunctions.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "support/LogCapture.h"

namespace plenkor {
namespace {

using test::TransferLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The seed is fixed, so each run gets the same bytes. Noise has no repeating pattern, so a chunk
// that is lost, doubled or written at the wrong offset shows up when a file is compared with its
// source.
std::string noiseBytes(size_t size) {
  std::mt19937 random(1408);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The parts of one wired transfer. The log and the starts are held by shared pointers because the
// callbacks keep copies of them, so what a callback records is seen through the wiring that wire()
// returned.
struct FileWiring {
  std::shared_ptr<std::ofstream> file;
  std::shared_ptr<DownloadProgressiveDataParser> parser;
  std::shared_ptr<DownloadProgressiveResponseHandler> handler;
  Http::Request request;
  std::shared_ptr<TransferLog> log = std::make_shared<TransferLog>();
  std::shared_ptr<std::vector<std::pair<int64_t, int64_t>>> starts =
      std::make_shared<std::vector<std::pair<int64_t, int64_t>>>();
};

// Joins a real response handler to a real parser. Calls from the handler are posted to the
// download thread, where the parser writes the file and reports to the log, so a test has to wait
// for an end or settle the queues before it reads what was logged.
class ProgressiveDownloadTransferTest : public test::TransferFixture {
 protected:
  // The file is opened for appending, as a resumption opens it; the parser's
  // callbacks run on the download sequence as the engine's relays run them.
  FileWiring wire(const std::filesystem::path& destination, const std::string& url,
                  const std::string& range = "") {
    FileWiring wiring;
    // Append mode sends each write to the end of the file, so bytes a test put there beforehand
    // stay in front of the downloaded ones.
    wiring.file = std::make_shared<std::ofstream>(destination, std::ios::binary | std::ios::app);
    auto log = wiring.log;
    wiring.parser = std::make_shared<DownloadProgressiveDataParser>(
        URI("coid://File47"), wiring.file,
        [log](const URI&, float percent, const Http::Request&) { log->progress(percent); },
        [log](const Error& error) { log->finished(error); });
    wiring.request = Http::Request(URI(url), destination);
    if (!range.empty()) wiring.request.addHeader("Range", range);
    auto parser = wiring.parser;
    const Http::Request request = wiring.request;
    // The parser acts only on calls that carry the request set here, so it must be set before the
    // handler delivers anything. Copies of this request still count as the same one.
    onSequence([parser, request] { parser->setRequest(request); });
    auto starts = wiring.starts;
    auto post = [](std::function<void()> task) {
      Dispatcher::post(Dispatcher::kDownloadThread, std::move(task));
    };
    wiring.handler = std::make_shared<DownloadProgressiveResponseHandler>(
        URI("coid://File47"), mConfig, volume(),
        [parser, post](const Http::Request& r, float received, float total) {
          // Capturing by copy stores the request itself and not the reference, which is needed
          // because the task runs after the handler's callback may have returned.
          post([=] {
            parser->onProgress(static_cast<uint64_t>(received), static_cast<uint64_t>(total), r);
          });
        },
        [parser, post](const Http::Request& r, const Error& e) {
          post([=] { parser->onRequestComplete(r, e); });
        },
        [](std::chrono::steady_clock::time_point, int64_t, int64_t) {},
        [parser, post](const Http::Request& r, const std::string& bytes) {
          // The bytes are copied into the task for the same reason: the handler's buffer need not
          // outlive the callback.
          post([=] { parser->onData(bytes, r); });
        },
        [parser, post, starts](const Http::Request& r, int64_t start, int64_t total) {
          // The pair is recorded on the calling thread, before the post, so it can be read as soon
          // as the handler's call returns, without settling the queues.
          starts->emplace_back(start, total);
          post([=] { parser->onStart(r, start, total); });
        });
    return wiring;
  }

  // The headers' lengths as the start callback passes them, and the warnings.
  std::pair<int64_t, int64_t> lengthsOf(const Http::HeaderMap& headers) {
    FileWiring wiring = wire(mTemp / "lengths.bin", "http://127.0.0.1/lengths.bin");
    // The headers are only read here; the start callback that carries the lengths comes with the
    // body start, so both calls are needed, in this order. If no start came, at(0) would throw.
    wiring.handler->onHeaders(wiring.request, headers);
    wiring.handler->onBodyStart(wiring.request);
    return wiring.starts->at(0);
  }

  // The volume the handlers wired from here on measure: the fixture's own
  // unless the test stands in another.
  const VolumeSpace& volume() const {
    if (mStandIn) return *mStandIn;
    return mVolume;
  }
  std::optional<test::FunctionVolume> mStandIn;

  // Whether the handler refuses a 5000-byte file, on the test's volume.
  std::vector<Error::Code> refusalsFor(int64_t minimumFreeMB) {
    // The minimum has to be set before wire(), which hands the configuration to the handler.
    mConfig.minimumFreeSpaceMB = minimumFreeMB;
    FileWiring wiring = wire(mTemp / "space.bin", "http://127.0.0.1/space.bin");
    Http::HeaderMap headers;
    headers.emplace("Content-Length", "5000");
    // The headers alone trigger the space check, with no body needed, so a refusal comes before
    // any byte is written.
    wiring.handler->onHeaders(wiring.request, headers);
    // A refusal reaches the log through a task on the download thread. Read without settling, the
    // list could still be empty and a refusal would pass for an acceptance.
    settleAll();
    return wiring.log->ends();
  }
};

TEST_F(ProgressiveDownloadTransferTest, ContentRangeStartsThePartialBodyWhereTheFileEnds) {
  test::ServedFiles files(service());
  const std::string source = noiseBytes(5000);
  test::writeBytes(mTemp / "source.bin", source);
  files.add("range47.bin", mTemp / "source.bin");
  const std::filesystem::path destination = mTemp / "range47.part";
  test::writeBytes(destination, source.substr(0, 1000));
  // The file already holds bytes 0 to 999 and the range asks for the next 1000 of 5000, so the
  // result is a file of 2000 bytes.
  FileWiring wiring = wire(destination, files.httpUrl("range47.bin"), "bytes=1000-1999");
  Http::get(wiring.request, wiring.handler, Http::kRequestIdHeader,
            std::make_unique<Http::NoRetryPolicy>());

  // Starts and percents are recorded before the end is, so once the end is logged they can be
  // compared in full.
  ASSERT_TRUE(wiring.log->waitForEnds(1));
  EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kNoError));
  EXPECT_THAT(*wiring.starts, ElementsAre(std::make_pair(int64_t{1000}, int64_t{5000})));
  // The total is the 5000 after the slash in the content range, not the 1000 bytes of this answer.
  EXPECT_EQ(wiring.parser->getTotalBytes(), 5000u);
  // The start counts as already written: 1000 + 1000 of 5000 is 40 percent. The 100 comes from the
  // successful end of the request, although the file holds only 2000 bytes.
  EXPECT_THAT(wiring.log->percents(), ElementsAre(40.0f, 100.0f));
  EXPECT_TRUE(test::readBytes(destination) == source.substr(0, 2000));
}

TEST_F(ProgressiveDownloadTransferTest, CutBodyIsContinuedByTheHttpLayerIntoAnEqualFile) {
  test::ServedFiles files(service());
  const std::string source = noiseBytes(200000);
  test::writeBytes(mTemp / "source.bin", source);
  // The first answer breaks off after 70000 bytes and the second is served as asked.
  files.add("cut47.bin", mTemp / "source.bin", test::withSteps({"cut:70000", "pass"}));
  const std::filesystem::path destination = mTemp / "cut47.part";
  FileWiring wiring = wire(destination, files.httpUrl("cut47.bin"));
  Http::download(wiring.request, wiring.handler, Http::kRequestIdHeader,
                 std::make_unique<Http::DownloadRetryPolicy>());

  ASSERT_TRUE(wiring.log->waitForEnds(1));
  // The cut itself never reaches the parser as an end; it sees one request that succeeds.
  EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kNoError));
  // The first request carries no range. The second starts at 70000, the number of bytes that had
  // arrived, so none is skipped or appended twice.
  EXPECT_THAT(files.ranges("cut47.bin"), ElementsAre("", "bytes=70000-"));
  EXPECT_TRUE(test::readBytes(destination) == source) << "the file differs from the source";
  ASSERT_FALSE(wiring.log->percents().empty());
  // Only the last percent is fixed, since the number of reports before it depends on how the body
  // is split into chunks.
  EXPECT_EQ(wiring.log->percents().back(), 100.0f);
}

TEST_F(ProgressiveDownloadTransferTest, FailedAnswersEndTheRequestWithTheirError) {
  struct Case {
    const char* name;
    test::ServedFileOptions options;
    std::string range;
    Error::Code expected;
  };
  // A resumption from byte 1000 answered with the whole file must not append it.
  const Case cases[] = {
      {"RangeIgnored", test::withoutRanges(), "bytes=1000-", Error::kPartialContentResponseFailed},
      {"NotFound", test::withSteps({"404"}), "", Error::kContentNotFound},
  };
  test::ServedFiles files(service());
  const std::string source = noiseBytes(5000);
  test::writeBytes(mTemp / "source.bin", source);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = std::string("failed47-") + each.name + ".bin";
    files.add(name, mTemp / "source.bin", each.options);
    const std::filesystem::path destination = mTemp / (name + ".part");
    // Each case starts with the first 1000 bytes on disk, so an unwanted append can be told from
    // an untouched file.
    test::writeBytes(destination, source.substr(0, 1000));
    FileWiring wiring = wire(destination, files.httpUrl(name), each.range);
    Http::get(wiring.request, wiring.handler, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
    ASSERT_TRUE(wiring.log->waitForEnds(1));
    EXPECT_THAT(wiring.log->ends(), ElementsAre(each.expected));
    EXPECT_TRUE(std::find(wiring.log->percents().begin(), wiring.log->percents().end(), 100.0f) ==
                wiring.log->percents().end());
    // The answer has to be refused before the body starts: appending all 5000 bytes to the 1000
    // already there would leave a corrupt file of 6000.
    if (each.expected == Error::kPartialContentResponseFailed) {
      EXPECT_THAT(*wiring.starts, IsEmpty());
      EXPECT_TRUE(test::readBytes(destination) == source.substr(0, 1000)) << "the file changed";
    }
  }
}

TEST_F(ProgressiveDownloadTransferTest,
       LengthHeadersGiveStartAndSizeAndUnreadableOnesCountAsAbsent) {
  // With 2^40 bytes on the volume the space check passes, so the outcome depends on the headers
  // alone.
  mVolume.set(1ull << 40, 1ull << 40, 1ull << 40);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::pair<int64_t, int64_t> lengths;
    bool warned;
  };
  const Case cases[] = {
      {{{"content-range", "bytes 1000-1999/5000"}, {"Content-Length", "1000"}},
       {1000, 5000},
       false},
      {{{"Content-Length", "5000"}}, {0, 5000}, false},
      {{}, {0, 0}, true},
      {{{"Content-Range", "bytes */5000"}}, {0, 0}, true},
      {{{"Content-Range", "bytes 1x-2/3"}, {"Content-Length", "300"}}, {0, 300}, false},
      {{{"Content-Length", "12x"}}, {0, 0}, true},
      {{{"Content-Length", "-5"}}, {0, 0}, true},
  };
  for (const Case& each : cases) {
    Http::HeaderMap headers;
    for (const auto& [name, value] : each.headers) headers.emplace(name, value);
    SCOPED_TRACE(Http::headersToString(headers));
    // A capture for each case keeps the warnings of earlier cases out of the count.
    LogCapture logs;
    EXPECT_EQ(lengthsOf(headers), each.lengths);
    // The warning depends on the total being unknown, not on a header being unreadable: the
    // malformed range with a usable length of 300 logs nothing.
    EXPECT_EQ(logs.containing("No 'Content-Length' header; Progress updates unavailable").size(),
              each.warned ? 1u : 0u);
  }
}

TEST_F(ProgressiveDownloadTransferTest, FileIsRefusedWhenItWouldLeaveNoMoreThanTheMinimumFree) {
  struct Case {
    uint64_t available;
    int64_t minimumFreeMB;
    bool refused;
  };
  // The file is 5000 bytes and what remains must exceed the minimum. With 5000 available nothing
  // remains, which is refused at minimum 0; with 5001 one byte remains, which is enough. At 1 MB,
  // 1053576 available leaves exactly 1048576 and is refused, and one byte more passes. With 4000
  // available, an unsigned subtraction would wrap round to a huge remainder.
  const Case cases[] = {
      {4000, 0, true},  // larger than the volume
      {5000, 0, true}, {5001, 0, false}, {1048576 + 5000, 1, true}, {1048576 + 5001, 1, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(testing::Message()
                 << each.available << " available, minimum " << each.minimumFreeMB);
    mVolume.set(each.available, each.available, each.available);
    LogCapture logs;
    const std::vector<Error::Code> ends = refusalsFor(each.minimumFreeMB);
    if (each.refused) {
      EXPECT_THAT(ends, ElementsAre(Error::kStorageFull));
      const auto message = logs.containing(
          "Unable to write file due to insufficient storage for download: coid://File47");
      ASSERT_EQ(message.size(), 1u);
      // The message holds a backslash followed by the letter n, not line breaks, and gives the
      // minimum in bytes: 1 MB appears as 1048576.
      EXPECT_NE(message[0].message.find(
                    "\\navailable space on device: " + std::to_string(each.available) +
                    "\\nmin free space available: " + std::to_string(each.minimumFreeMB * 1048576) +
                    "\\nnumber of bytes to write: 5000"),
                std::string::npos);
    } else {
      EXPECT_THAT(ends, IsEmpty());
    }
  }
}

TEST_F(ProgressiveDownloadTransferTest, VolumeThatCannotBeMeasuredOrAskedDoesNotRefuse) {
  {
    SCOPED_TRACE("unmeasurable: every figure the largest value");
    // The returned figures are all zero; taken as real free space they would refuse the file, so
    // the error has to be honoured.
    mStandIn.emplace([](const std::filesystem::path&, std::error_code& error) {
      error = std::make_error_code(std::errc::io_error);
      return std::filesystem::space_info{};
    });
    EXPECT_THAT(refusalsFor(1000), IsEmpty());
  }
  {
    SCOPED_TRACE("the query throws");
    mStandIn.emplace(
        [](const std::filesystem::path&, std::error_code&) -> std::filesystem::space_info {
          throw std::runtime_error("volume gone");
        });
    LogCapture logs;
    EXPECT_THAT(refusalsFor(1000), IsEmpty());
    EXPECT_EQ(logs.containing("Ran into error when checking the parent path's available space of ")
                  .size(),
              1u);
  }
}

TEST_F(ProgressiveDownloadTransferTest, HandlerProgressChecksSpaceAndPassesOnlyPositiveCounts) {
  // Nothing in the HTTP layer calls it; the handler still guards and relays.
  mVolume.set(1ull << 40, 1ull << 40, 1ull << 40);
  FileWiring wiring = wire(mTemp / "progress.bin", "http://127.0.0.1/progress.bin");
  // The parser is told the start and the total directly, so the percent below has a total to be
  // measured against.
  onSequence([&] { wiring.parser->onStart(wiring.request, 0, 400); });
  // Of the three reports only the last gets through. The first has no received bytes and the
  // second no total; 100 of 400 gives the 25 percent.
  wiring.handler->onProgress(wiring.request, 7, 0, 400);
  wiring.handler->onProgress(wiring.request, 7, 100, 0);
  wiring.handler->onProgress(wiring.request, 7, 100, 400);
  settleAll();
  EXPECT_THAT(wiring.log->percents(), ElementsAre(25.0f));
  // The count follows the reported progress, not the file: no data was passed to the parser here.
  EXPECT_EQ(wiring.parser->getWrittenBytes(), 100u);

  mVolume.set(1ull << 40, 10, 10);  // now smaller than the file
  Http::HeaderMap headers;
  headers.emplace("Content-Length", "400");
  wiring.handler->onHeaders(wiring.request, headers);
  settleAll();
  EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kStorageFull));
  // Progress measures the volume again by itself, so the full volume is reported a second time,
  // and the 50 percent that 200 of 400 would give is not passed on.
  wiring.handler->onProgress(wiring.request, 7, 200, 400);
  settleAll();
  EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kStorageFull, Error::kStorageFull));
  EXPECT_THAT(wiring.log->percents(), ElementsAre(25.0f));
}

TEST_F(ProgressiveDownloadTransferTest, InterruptedRequestLeavesTheFileOpenForTheNextRequest) {
  struct Case {
    Error::Code end;
    bool continued;
  };
  // Cancelled and connection lost are the ends after which a further request may carry on; the
  // plain failure closes the download for good.
  const Case cases[] = {{Error::kNetworkRequestCancelled, true},
                        {Error::kNetworkConnectionLost, true},
                        {Error::kNetworkRequestFailed, false}};
  const std::string source = noiseBytes(300);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.end);
    const std::filesystem::path destination =
        mTemp / ("interrupted" + std::to_string(each.end) + ".part");
    FileWiring wiring = wire(destination, "http://127.0.0.1/x");
    // The URL and destination are the same, yet this is a different request to the parser, which
    // takes its data only after setRequest() below.
    const Http::Request resumed(URI("http://127.0.0.1/x"), destination);
    LogCapture logs;
    uint64_t onDiskAtEnd = 0;
    onSequence([&] {
      wiring.parser->onStart(wiring.request, 0, 300);
      wiring.parser->onData(source.substr(0, 100), wiring.request);
      wiring.parser->onRequestComplete(wiring.request, Error(each.end));
      // The size is read while the stream is still open and before the resumed data, so it is 100
      // only if the parser flushed at the end of the request.
      onDiskAtEnd = std::filesystem::file_size(destination);
      wiring.parser->setRequest(resumed);
      // The resumed request starts where the first one stopped, and its 200 bytes fill 100 to 299.
      wiring.parser->onStart(resumed, 100, 300);
      wiring.parser->onData(source.substr(100), resumed);
    });
    EXPECT_EQ(onDiskAtEnd, 100u) << "written bytes must be on disk when the request ends";
    // Completed means that no more data is taken, not that the download succeeded: it is true
    // after the failure.
    EXPECT_EQ(wiring.parser->isDownloadCompleted(), !each.continued);
    EXPECT_EQ(logs.containing("Download should already completed").size(),
              each.continued ? 0u : 1u);
    // No request end has followed the resumed bytes, so they may still sit in the stream's buffer
    // and must be flushed before the file is read.
    wiring.file->flush();
    EXPECT_TRUE(test::readBytes(destination) == (each.continued ? source : source.substr(0, 100)));
  }
}

TEST_F(ProgressiveDownloadTransferTest, StreamFailuresAndStaleRequestsEndAsThePartsSay) {
  const std::filesystem::path destination = mTemp / "failing.part";
  {
    SCOPED_TRACE("failed before a write");
    FileWiring wiring = wire(destination, "http://127.0.0.1/x");
    onSequence([&] {
      // A stream already broken is reported by the data call itself, without waiting for the
      // request to end.
      wiring.file->setstate(std::ios::badbit);
      wiring.parser->onData("abc", wiring.request);
    });
    EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kFileException));
  }
  {
    SCOPED_TRACE("failed at the end");
    FileWiring wiring = wire(destination, "http://127.0.0.1/x");
    onSequence([&] {
      wiring.parser->onData("abc", wiring.request);
      // The bit is set after the write, so the data call passes and only the end finds the
      // failure. The request's own success is then overridden by the write error.
      wiring.file->setstate(std::ios::failbit);
      wiring.parser->onRequestComplete(wiring.request, Error(Error::kNoError));
    });
    EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kFileWrite));
  }
  {
    SCOPED_TRACE("another request changes nothing");
    FileWiring wiring = wire(destination, "http://127.0.0.1/x");
    // An equal URL and destination do not make it the current request. Each of the four calls
    // below must be ignored, so that a late answer to an earlier request cannot write into the
    // file.
    const Http::Request stale(URI("http://127.0.0.1/x"), destination);
    onSequence([&] {
      wiring.parser->onStart(stale, 10, 100);
      wiring.parser->onData("abc", stale);
      wiring.parser->onProgress(50, 100, stale);
      wiring.parser->onRequestComplete(stale, Error(Error::kNoError));
    });
    EXPECT_EQ(wiring.parser->getWrittenBytes(), 0u);
    EXPECT_EQ(wiring.parser->getTotalBytes(), 0u);
    EXPECT_THAT(wiring.log->percents(), IsEmpty());
    EXPECT_THAT(wiring.log->ends(), IsEmpty());
  }
  {
    SCOPED_TRACE("more than the total is not reported");
    // The blocks above used the same path and the stream appends, so the file is removed to match
    // the start of 0.
    std::filesystem::remove(destination);
    FileWiring wiring = wire(destination, "http://127.0.0.1/x");
    onSequence([&] {
      wiring.parser->onStart(wiring.request, 0, 4);
      wiring.parser->onData("ab", wiring.request);
      wiring.parser->onData("cd", wiring.request);
      wiring.parser->onData("e", wiring.request);
      wiring.parser->onRequestComplete(wiring.request, Error(Error::kNoError));
    });
    ASSERT_TRUE(wiring.log->waitForEnds(1));
    // Two of 4 bytes is 50 percent and four is 100. The fifth byte would make 125 and is not
    // reported; the second 100 comes from the successful end.
    EXPECT_THAT(wiring.log->percents(), ElementsAre(50.0f, 100.0f, 100.0f));
    EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kNoError));
  }
}

}  // namespace
}  // namespace plenkor
