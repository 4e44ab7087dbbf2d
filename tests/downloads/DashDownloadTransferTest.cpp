// A catalogue download's body cut into its initialisation segment and
// fragments and stored under their keys: ffmpeg-made single-file DASH from
// the loopback service through the response handler and the parser, and the
// parser's rules on a manifest made in code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "downloads/DownloadDashResponseHandler.h"
#include "downloads/DownloadDataParser.h"
#include "network/DownloadRetryPolicy.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "storage/CompletedIdentifier.h"
#include "storage/Filesystem.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"
#include "support/SmallVolume.h"

namespace plenkor {
namespace {

using test::TransferLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One download's parser and handler, wired as the download engine wires
// them: every callback that reaches the parser runs on the download
// sequence.
struct DashWiring {
  // The lambdas that wire() gives the handler hold this pointer too, so the parser lives as long
  // as the handler or any task already posted for it. A test can let the struct go while work is
  // still queued without leaving a callback on a dead object.
  std::shared_ptr<DownloadDataParser> parser;
  std::shared_ptr<DownloadDashResponseHandler> handler;
  Http::Request request;
  // Shared with the parser's callbacks, which run on the download sequence while the test body
  // waits on waitForEnds() and later reads the ends and percents.
  std::shared_ptr<TransferLog> log = std::make_shared<TransferLog>();
  // Stored writes confirmed when the download's end was reported.
  std::shared_ptr<std::atomic<int>> confirmed = std::make_shared<std::atomic<int>>(0);
  // Starts at -1 so that an end that was never reported cannot be mistaken for an end reported
  // with 0 writes confirmed.
  std::shared_ptr<std::atomic<int>> confirmedAtEnd = std::make_shared<std::atomic<int>>(-1);
};

// Runs real DASH content through handler, parser and store. The content is costly to make, so it
// is kept in the static sDash, and each test or case gets its own track id through manifestFor():
// the store's keys come from that id, so one case cannot pass on parts that another has stored.
class DashDownloadTransferTest : public test::TransferFixture {
 protected:
  static void TearDownTestSuite() {
    // SetUp() makes content only while sDash.manifest is null. Clearing it here drops the parsed
    // manifest before the base class tears down the suite, and lets a repeated run of the suite in
    // the same process build fresh content from the new service.
    sDash = test::RangedDash();
    TransferFixture::TearDownTestSuite();
  }

  void SetUp() override {
    TransferFixture::SetUp();
    // A fatal assertion in the base SetUp() returns from that function only. Without this check
    // the content would be requested from a service that may not have come up.
    if (HasFatalFailure()) return;
    // Made once for the suite, with the settings and pools of a test around
    // the parse: one 128 kb/s representation, 6 s in 1 s fragments (the body is larger than the
    // service's 64 KiB send block, so its cut closes the connection).
    if (!sDash.manifest) {
      sDash = test::makeRangedDash(service(), "dl47", "zeln://Probe",
                                   "&bitrates=128k&seconds=6&segment=1");
    }
    ASSERT_TRUE(sDash.manifest) << "no DASH content";
  }

  // The content's manifest, parsed again for the track `id`.
  static std::shared_ptr<DASHManifest> manifestFor(const std::string& id) {
    // Only the track URI differs from the suite's manifest. The representations are the same, so
    // byte ranges read from sDash.manifest hold for every track made here.
    auto manifest = std::make_shared<DASHManifest>(TrackURI("zeln://" + id),
                                                   sDash.manifest->getRepresentations(),
                                                   std::nullopt, std::nullopt, std::nullopt);
    return manifest;
  }

  // Builds the chain for one download: HTTP events enter the handler, the handler's callbacks are
  // posted to the download sequence, the parser cuts the bytes there, and its writer passes each
  // part to DownloadStorage. The request asks for the bytes from `firstByte` to the manifest's
  // last byte, both included. Nothing is sent yet: a test either calls the handler itself or
  // passes request and handler to Http::download().
  DashWiring wire(const std::string& id, PlayerAudioQuality quality,
                  const std::shared_ptr<DASHManifest>& manifest, const std::string& url,
                  uint64_t firstByte) {
    DashWiring wiring;
    auto log = wiring.log;
    auto confirmed = wiring.confirmed;
    auto confirmedAtEnd = wiring.confirmedAtEnd;
    wiring.parser = std::make_shared<DownloadDataParser>(
        URI("zeln://" + id), quality, 0, manifest, StorageIdentifier(id),
        [log](const URI&, float percent, const Http::Request&) { log->progress(percent); },
        [log, confirmed, confirmedAtEnd](const StorageIdentifier&, const Error& error) {
          // Taken at the moment the end is reported. Reading the counter later, after settleAll(),
          // would also count writes confirmed after the end and so hide an end that came too
          // early.
          confirmedAtEnd->store(confirmed->load());
          log->finished(error);
        },
        [confirmed](const TrackAudioIdentifier& identifier, int32_t reason,
                    const std::string& bytes, const DownloadStorage::Callback& callback) {
          DownloadStorage::setSegment(
              identifier, reason, bytes,
              [confirmed, callback](const std::string& key, const Error& error) {
                // Counts before the parser hears of the write. The parser may report the
                // download's end from inside `callback`, and the snapshot in confirmedAtEnd has to
                // include the write that triggered it. Failed writes are not counted.
                if (!error.isError()) ++*confirmed;
                callback(key, error);
              });
        });
    wiring.request = Http::Request(URI(url), downloadPath(id + ".High"));
    wiring.request.addHeader("Range", "bytes=" + std::to_string(firstByte) + "-" +
                                          std::to_string(manifest->getLastByte(3)));
    // Copies for the lambdas below. `wiring` is a local that is returned by value, so capturing it
    // by reference would leave the callbacks with a dangling reference once this function returns.
    auto parser = wiring.parser;
    const Http::Request request = wiring.request;
    // The parser must know its request before the first callback arrives, because it ignores calls
    // that carry any other request. Doing this before the handler exists settles the order.
    onSequence([parser, request] { parser->setRequest(request); });
    // The handler may call back from whichever thread drives it, while the parser is used on the
    // download sequence only. The posting lambdas capture with [=], which copies the byte string
    // and the request, so neither has to outlive the handler's call.
    auto onSequencePool = [](std::function<void()> task) {
      Dispatcher::post(Dispatcher::kDownloadThread, std::move(task));
    };
    wiring.handler = std::make_shared<DownloadDashResponseHandler>(
        URI("zeln://" + id), quality, manifest, mConfig, mVolume,
        [parser, onSequencePool](uint64_t bytes, const Http::Request& r) {
          onSequencePool([=] { parser->onProgress(bytes, r); });
        },
        [parser, onSequencePool](const Http::Request& r, const Error& e) {
          onSequencePool([=] { parser->onInitRequestComplete(r, e); });
        },
        [parser, onSequencePool](const Http::Request& r) {
          onSequencePool([=] { parser->onRequestComplete(r); });
        },
        [](std::chrono::steady_clock::time_point, int64_t, uint64_t) {},
        [parser, onSequencePool](const URI&, const std::string& bytes, const Http::Request& r) {
          onSequencePool([=] { parser->handleRequestData(bytes, r); });
        });
    return wiring;
  }

  // Looks the part up under High, whatever quality the download was wired with. An empty optional
  // means the store gave nothing for that key.
  std::optional<std::string> storedInit(const std::string& id) {
    return readStored(
        InitSegmentIdentifier(TrackURI("zeln://" + id), PlayerAudioQuality::High),
        [](const InitSegmentIdentifier& key, const DownloadStorage::Callback& callback) {
          DownloadStorage::getInitSegment(key, callback);
        });
  }
  std::optional<std::string> storedFragment(const std::string& id, uint32_t n) {
    return readStored(SegmentIdentifier(TrackURI("zeln://" + id), PlayerAudioQuality::High, n),
                      [](const SegmentIdentifier& key, const DownloadStorage::Callback& callback) {
                        DownloadStorage::getSegment(key, callback);
                      });
  }

  // The store holds the initialisation segment and every fragment of the
  // track `id` exactly as the body carries them.
  void expectStoredAsInBody(const std::string& id) {
    // Stored parts are read through the track's completed entry, which the
    // download engine writes once the transfer has ended.
    test::Answers completed;
    DownloadStorage::setCompletedTracks(
        CompletedIdentifier(TrackURI("zeln://" + id), PlayerAudioQuality::High), 0,
        completed.callback());
    settleAll();
    ASSERT_THAT(completed.codes(), ElementsAre(Error::kNoError));
    const auto& fragments = sDash.manifest->getFragments(0);
    // Ranges are inclusive at both ends, so a length is end minus start plus 1: a segment ending
    // at byte 99 is 100 bytes long. The fragments below are cut from the body in the same way.
    const uint64_t initEnd = sDash.manifest->getInitializationLocators().at(0).locator.rangeEnd;
    const std::optional<std::string> init = storedInit(id);
    ASSERT_TRUE(init);
    // The strings are compared inside EXPECT_TRUE so that a mismatch prints the short message and
    // not kilobytes of binary media.
    EXPECT_TRUE(*init == sDash.mediaBytes.substr(0, initEnd + 1))
        << "initialisation segment differs";
    for (const FragmentLocator& fragment : fragments) {
      const std::optional<std::string> stored = storedFragment(id, fragment.index);
      ASSERT_TRUE(stored) << "fragment " << fragment.index;
      EXPECT_TRUE(*stored == sDash.mediaBytes.substr(fragment.rangeStart,
                                                     fragment.rangeEnd - fragment.rangeStart + 1))
          << "fragment " << fragment.index << " differs";
    }
  }

  // Equal neighbours are accepted, since two fragments completed by one chunk report the same
  // percentage. A step back or a fraction is not, and an empty list fails at once, so the loop
  // cannot pass without checking anything.
  static void expectWholeNonDecreasingPercents(const std::vector<float>& percents) {
    ASSERT_FALSE(percents.empty());
    for (size_t i = 0; i < percents.size(); ++i) {
      EXPECT_EQ(percents[i], std::trunc(percents[i]));
      EXPECT_GE(percents[i], 0.0f);
      EXPECT_LE(percents[i], 100.0f);
      if (i > 0) {
        EXPECT_GE(percents[i], percents[i - 1]);
      }
    }
  }

  // Shared by the suite's tests and treated as read-only by them. Its manifest is null until the
  // first SetUp() has made the content.
  inline static test::RangedDash sDash;
};

// Calls the handler directly, without HTTP, so that the test alone decides where one read ends and
// the next begins. For three ways of chunking the same body it expects the same stored parts, one
// successful end, and that end only after every write was confirmed.
TEST_F(DashDownloadTransferTest, BodyInAnyChunkingIsStoredPartByPartAndEndsOnceAfterTheLastWrite) {
  // Where the parser cuts the body: after the initialisation segment and at
  // each fragment's first byte and after its last.
  std::vector<size_t> cuts{
      static_cast<size_t>(sDash.manifest->getRepresentations()[0]->initialization.rangeEnd + 1)};
  // Where fragments adjoin, the end of one plus 1 equals the start of the next and the cut is
  // listed twice. That does no harm, because the lookup below only asks for the first cut at or
  // after a position.
  for (const FragmentLocator& fragment : sDash.manifest->getFragments(0)) {
    cuts.push_back(static_cast<size_t>(fragment.rangeStart));
    cuts.push_back(static_cast<size_t>(fragment.rangeEnd + 1));
  }
  // std::lower_bound below needs the cuts in ascending order.
  std::sort(cuts.begin(), cuts.end());
  // One byte at a time through a few bytes either side of every cut, so that
  // each cut falls between any two reads; the bytes between go at once.
  // Feeding the whole body byte by byte shows nothing more and costs a
  // hundred thousand reads.
  constexpr size_t kAround = 6;
  // Returns the size of the next read at position `at`. With a cut at 1000 and none before it,
  // position 0 gives 1000 - 6 - 0 = 994 bytes, positions 994 to 1006 give one byte each, and from
  // 1007 on the next cut counts. The test against kAround keeps the unsigned subtraction from
  // wrapping near the start. A jump is at least 1, so it cannot be confused with the 0 that means
  // the rest.
  auto byteByByteAtTheCuts = [&cuts](std::mt19937&, size_t at) {
    const auto next = std::lower_bound(cuts.begin(), cuts.end(), at > kAround ? at - kAround : 0);
    if (next == cuts.end()) return size_t{0};
    if (*next <= at + kAround) return size_t{1};
    return *next - kAround - at;
  };
  struct Case {
    const char* name;
    PlayerAudioQuality quality;
    std::function<size_t(std::mt19937&, size_t at)> chunk;  // 0: the rest of the body at once
  };
  // The last case is wired with quality Unknown, yet expectStoredAsInBody() reads under High. It
  // therefore passes only if the keys carry the quality of the content and not the one the caller
  // passed.
  const Case cases[] = {
      {"OneByteAtEachCut", PlayerAudioQuality::High, byteByByteAtTheCuts},
      {"RandomSizes", PlayerAudioQuality::High,
       [](std::mt19937& random, size_t) {
         return std::uniform_int_distribution<size_t>(1, 40000)(random);
       }},
      {"Whole", PlayerAudioQuality::Unknown, [](std::mt19937&, size_t) { return size_t{0}; }},
  };
  const std::string& body = sDash.mediaBytes;
  const size_t fragmentCount = sDash.manifest->getFragments(0).size();
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string id = std::string("Chunks") + each.name;
    auto manifest = manifestFor(id);
    DashWiring wiring = wire(id, each.quality, manifest, sDash.mediaUrl, 0);
    // Written by hand because no server answers here. The last position is one less than the size:
    // a body of 420 bytes would read "bytes 0-419/420".
    Http::HeaderMap headers;
    headers.emplace("Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                         std::to_string(body.size()));
    // The calls follow the order of a real transfer: headers, start of the body, data, completion.
    // The handler starts its space check on the headers, so they have to come first.
    wiring.handler->onHeaders(wiring.request, headers);
    wiring.handler->onBodyStart(wiring.request);
    // The fixed seed makes the random sizes repeat from run to run, so a failing chunking can be
    // reproduced.
    std::mt19937 random(47);
    for (size_t at = 0; at < body.size();) {
      const size_t wanted = each.chunk(random, at);
      // A wanted size beyond the end is cut to what is left, so the last range never points past
      // the body.
      const size_t size = wanted == 0 ? body.size() - at : std::min(body.size() - at, wanted);
      const auto* begin = reinterpret_cast<const uint8_t*>(body.data()) + at;
      wiring.handler->onData(wiring.request, Http::ByteRange{begin, begin + size});
      at += size;
    }
    Http::Response response;
    response.statusCode = 206;
    wiring.handler->onComplete(wiring.request, response);

    // Waits for the first end, then lets the remaining work finish. Only after settleAll() does
    // the single-element match below show that no second end followed.
    ASSERT_TRUE(wiring.log->waitForEnds(1));
    settleAll();
    EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kNoError));
    // One write for each fragment plus one for the initialisation segment, all confirmed by the
    // time the end was reported.
    EXPECT_EQ(wiring.confirmedAtEnd->load(), static_cast<int>(fragmentCount) + 1);
    expectWholeNonDecreasingPercents(wiring.log->percents());
    expectStoredAsInBody(id);
  }
}

// Covers the seam between two HTTP answers. The handler and the parser are not replaced in
// between, so a byte repeated or lost there would shift what follows and show up in the comparison
// with the body.
TEST_F(DashDownloadTransferTest, DownloadOverHttpResumedByTheHttpLayerStoresEveryPart) {
  // The first answer breaks off in the middle of a fragment; the HTTP layer
  // asks for the rest and the parser goes on where the bytes stopped.
  test::ServedFiles files(service());
  const std::string name = sDash.mediaUrl.substr(sDash.mediaUrl.rfind('/') + 1);
  const std::filesystem::path source = mTemp / "media.mp4";
  test::writeBytes(source, sDash.mediaBytes);
  // One step for each request to this file: the first answer stops after 50001 bytes, the second
  // is served normally.
  files.add("cut-" + name, source, test::withSteps({"cut:50001", "pass"}));
  auto manifest = manifestFor("OverHttp");
  DashWiring wiring =
      wire("OverHttp", PlayerAudioQuality::High, manifest, files.httpUrl("cut-" + name), 0);
  // The retry policy is what makes the second request happen. The test itself starts only one
  // download.
  Http::download(wiring.request, wiring.handler, Http::kRequestIdHeader,
                 std::make_unique<Http::DownloadRetryPolicy>());

  ASSERT_TRUE(wiring.log->waitForEnds(1));
  settleAll();
  EXPECT_THAT(wiring.log->ends(), ElementsAre(Error::kNoError));
  const std::string last = std::to_string(manifest->getLastByte(3));
  // The first answer brought bytes 0 to 50000, which is 50001 bytes, so the second range has to
  // start at 50001. Its end is unchanged.
  EXPECT_THAT(files.ranges("cut-" + name), ElementsAre("bytes=0-" + last, "bytes=50001-" + last));
  expectWholeNonDecreasingPercents(wiring.log->percents());
  expectStoredAsInBody("OverHttp");
}

// Each answer here is a failure the parser must learn of through onInitRequestComplete(), and the
// download must end once, with the matching code and without any progress.
TEST_F(DashDownloadTransferTest, FailedAnswersEndTheDownloadWithTheirErrorAndStoreNothing) {
  struct Case {
    const char* name;
    test::ServedFileOptions options;
    uint64_t firstByte;
    Error::Code expected;
  };
  // A restart from byte 1000 answered with the whole file must not append it.
  const Case cases[] = {
      {"NotFound", test::withSteps({"404"}), 0, Error::kContentNotFound},
      {"RangeIgnored", test::withoutRanges(), 1000, Error::kPartialContentResponseFailed},
  };
  test::ServedFiles files(service());
  const std::filesystem::path source = mTemp / "media.mp4";
  test::writeBytes(source, sDash.mediaBytes);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string id = std::string("Failed") + each.name;
    files.add(id + ".mp4", source, each.options);
    DashWiring wiring = wire(id, PlayerAudioQuality::High, manifestFor(id),
                             files.httpUrl(id + ".mp4"), each.firstByte);
    // Without retries the first failure is final, so the test sees the error of that one answer.
    Http::download(wiring.request, wiring.handler, Http::kRequestIdHeader,
                   std::make_unique<Http::NoRetryPolicy>());
    ASSERT_TRUE(wiring.log->waitForEnds(1));
    settleAll();
    EXPECT_THAT(wiring.log->ends(), ElementsAre(each.expected));
    // The server ignored the range and sent the file from byte 0. Had any of it been taken as the
    // bytes from 1000 on, every cut would be misplaced, so the count must still be 0.
    if (each.expected == Error::kPartialContentResponseFailed) {
      EXPECT_EQ(wiring.parser->getBytesReceived(), 0u);
    }
    EXPECT_FALSE(storedInit(id));
    EXPECT_THAT(wiring.log->percents(), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// The space guard, on a stand-in volume.

class DashSpaceGuardTest : public test::TransferFixture {
 protected:
  // Runs the guard of one response for a track whose last byte is `lastByte`
  // and returns the failures it reported.
  std::vector<Error::Code> guard(uint64_t lastByte, const DownloadStorageConfig& config,
                                 const VolumeSpace* volume = nullptr) {
    // One initialisation segment of 100 bytes and one fragment reaching to `lastByte`, which makes
    // that number the manifest's last byte and so the figure the guard doubles.
    auto manifest = test::makeRangedManifest("zeln://Guard", {128000}, 99, {{100, lastByte}});
    auto failures = std::make_shared<test::Answers>();
    auto handler = std::make_shared<DownloadDashResponseHandler>(
        URI("zeln://Guard"), PlayerAudioQuality::High, manifest, config, volume ? *volume : mVolume,
        [](uint64_t, const Http::Request&) {},
        [failures](const Http::Request&, const Error& error) { failures->callback()("", error); },
        [](const Http::Request&) {},
        [](std::chrono::steady_clock::time_point, int64_t, uint64_t) {},
        [](const URI&, const std::string&, const Http::Request&) {});
    // The headers alone start the guard, so no body is sent. The check runs as a task on another
    // pool, and its verdict is complete only after settleAll(). An empty result means that the
    // track was let through.
    handler->onHeaders(Http::Request(URI("http://127.0.0.1/x"), downloadPath("Guard.High")), {});
    settleAll();
    return failures->codes();
  }

  // A store of exactly `megabytes` MB as the size query counts it: the
  // database's own files and a sparse log file that fills them up.
  void padStore(uint64_t megabytes) {
    uint64_t existing = 0;
    Filesystem::getDatabaseSize(mConfig.primaryDownloadStoragePath, existing);
    // Keeps the unsigned subtraction below from wrapping to an enormous file size when the store
    // is already larger than asked for.
    ASSERT_LT(existing, megabytes * 1048576);
    std::filesystem::path padding = mConfig.primaryDownloadStoragePath / "padding.log";
    { std::ofstream create(padding); }
    // resize_file() works only on an existing file, hence the empty one created and closed just
    // before. Growing it adds length without writing data. With 1048576 bytes already in the store
    // and 60 MB asked for, the padding becomes 62914560 - 1048576 = 61865984 bytes.
    std::filesystem::resize_file(padding, megabytes * 1048576 - existing);
  }
};

// The sum lands exactly on the limit: 60 MB in the store plus twice 20971520 bytes, which is 40
// MB, gives 100 MB. Reaching the maximum is already refused. The volume itself is given 1 TiB, so
// the store's size alone decides.
TEST_F(DashSpaceGuardTest, TrackThatWouldReachTheMaximumStoreSizeIsRefusedWithBothMessages) {
  mVolume.set(1ull << 40, 1ull << 40, 1ull << 40);
  padStore(60);
  DownloadStorageConfig config = mConfig;
  config.maximumStorageSizeMB = 100;
  LogCapture logs;
  EXPECT_THAT(guard(20971520, config), ElementsAre(Error::kStorageFull));
  const auto refusal = logs.containing(
      "Unable to write file due to insufficient storage for download: zeln://Guard");
  ASSERT_EQ(refusal.size(), 1u);
  // The doubled backslash looks for a backslash followed by an n, as the captured log message
  // carries its line breaks escaped. The last figure, 41943040, is twice the track's 20971520.
  for (const char* line :
       {"\\nmax bytes to write: 104857600\\n", "\\nfree space on device: 1099511627776\\n",
        "\\navailable space on device: 1099511627776\\n", "\\nmin free space available: 0\\n",
        "\\nnumber of bytes to write: 41943040"}) {
    EXPECT_NE(refusal[0].message.find(line), std::string::npos) << line;
  }
  // The store's own log files may grow between the padding and the guard's
  // query, as its background work writes them (a new write-ahead log can
  // appear beside the old one): the size is the padded one plus at most a few
  // MiB, far below what counting a file twice would add.
  const std::string sizeLine = "\\ndownload database size: ";
  const size_t at = refusal[0].message.find(sizeLine);
  ASSERT_NE(at, std::string::npos);
  // stoull() stops at the first character that is not a digit, so whatever follows the number in
  // the message does not matter.
  const uint64_t size = std::stoull(refusal[0].message.substr(at + sizeLine.size()));
  EXPECT_GE(size, 62914560u);
  EXPECT_LT(size, 62914560u + 4u * 1048576u);
  // The message spells out both comparisons. The one for free space holds (1) and the one for the
  // store's size does not (0), which shows that the refusal came from the intended rule.
  const auto evaluation = logs.containing("min_free.get_sz() evaluates to 1\\n");
  ASSERT_EQ(evaluation.size(), 1u);
  EXPECT_NE(evaluation[0].message.find("< max_size.get_sz() evaluates to 0"), std::string::npos);
}

TEST_F(DashSpaceGuardTest, TwiceTheTrackMustFitTheVolumeAboveTheMinimumFreeSpace) {
  struct Case {
    uint64_t available;
    int64_t minimumFreeMB;
    bool refused;
  };
  const uint64_t lastByte = 1048576;  // twice: 2 MiB
  // The rule under test is: available minus twice the last byte must be greater than the minimum.
  // With 2097153 available and no minimum, 1 is left and the track passes; with 2097152, 0 is left
  // and it does not. The first row would wrap to a huge remainder if unsigned numbers were
  // subtracted unchecked. UINT64_MAX is what std::filesystem::space() gives for a figure it cannot
  // determine.
  const Case cases[] = {
      {2097152 - 1, 0, true},  // larger than the volume, no minimum
      {2097152, 0, true},      // nothing left over: not above 0
      {2097152 + 1, 0, false},
      {2097152 + 1048576, 1, true},  // exactly the minimum left
      {2097152 + 1048577, 1, false},
      {UINT64_MAX, 1000, false},  // a volume that cannot be measured
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(testing::Message()
                 << each.available << " available, minimum " << each.minimumFreeMB);
    // The volume has to be set before guard() is called, since the handler asks it when the
    // headers arrive.
    mVolume.set(each.available, each.available, each.available);
    DownloadStorageConfig config = mConfig;
    config.minimumFreeSpaceMB = each.minimumFreeMB;
    const std::vector<Error::Code> failures = guard(lastByte, config);
    if (each.refused) {
      EXPECT_THAT(failures, ElementsAre(Error::kStorageFull));
    } else {
      EXPECT_THAT(failures, IsEmpty());
    }
  }
}

TEST_F(DashSpaceGuardTest, ATrackWithRoomForTwiceItsSizeIsTakenOnAnOtherwiseEmptySmallVolume) {
  // 4.29 MB: twice it fits an empty 15 MB volume with the download stores
  // open on it, as long as the stores take only what their data takes.
  const uint64_t lastByte = 4290000;
  // 15728640 bytes. Twice the track is 8580000, which leaves 7148640 for whatever the open stores
  // occupy on the real volume. If they reserved more than that up front, the first expectation
  // below would fail.
  const uint64_t capacity = 15 * 1048576;
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "a real volume" : "a stand-in volume");
    // Declared inside the loop so that the volume is destroyed at the end of its pass, after
    // DownloadStorage::shutdown() has closed the stores that lie on it.
    std::optional<test::SmallVolume> small;
    DownloadStorageConfig config = mConfig;
    if (real) {
      small.emplace(capacity);
      if (!small->mounted()) continue;  // mounting needs root
      config.primaryDownloadStoragePath = *small / "primary";
      config.quickplayStoragePath = *small / "quickplay";
      std::filesystem::create_directories(config.quickplayStoragePath);
    } else {
      mVolume.set(capacity, capacity, capacity);
    }
    const VolumeSpace& volume = real ? VolumeSpace::system() : mVolume;
    // The stores are opened before the guard runs, because the space they take on the volume is
    // part of what is tested.
    DownloadStorage::initialize(config, {}, volume);
    settleAll();
    ASSERT_TRUE(DownloadStorage::isInitialized());
    mConfig.primaryDownloadStoragePath = config.primaryDownloadStoragePath;
    EXPECT_THAT(guard(lastByte, config, &volume), IsEmpty());
    // Twice the volume's size is never taken.
    EXPECT_THAT(guard(capacity / 2, config, &volume), ElementsAre(Error::kStorageFull));
    DownloadStorage::shutdown();
  }
}

// Sends data while the verdict is still open. The handler has to hold these chunks back, then pass
// them on complete and in order, or drop them when the track is refused.
TEST_F(DashSpaceGuardTest, BodyIsPassedOnOnlyAfterTheGuardLetItThrough) {
  // The chunks come straight after the headers, before the guard's task on
  // the IO pool has run.
  const uint64_t lastByte = 1048576;  // twice: 2 MiB
  for (const bool room : {false, true}) {
    SCOPED_TRACE(room ? "room for twice the track" : "no room");
    // The two figures lie one byte apart on either side of the limit: exactly twice the track
    // leaves nothing and is refused, one byte more is accepted. The capacity set below is far
    // larger, so only the available space differs in effect.
    const uint64_t available = room ? 2097152 + 1 : 2097152;
    mVolume.set(1ull << 30, available, available);
    auto manifest = test::makeRangedManifest("zeln://Guard", {128000}, 99, {{100, lastByte}});
    auto failures = std::make_shared<test::Answers>();
    // Used as a recorder: the chunk's bytes go where a store answer would have its key, so get()
    // returns the chunks in the order they came.
    auto chunks = std::make_shared<test::Answers>();
    auto handler = std::make_shared<DownloadDashResponseHandler>(
        URI("zeln://Guard"), PlayerAudioQuality::High, manifest, mConfig, mVolume,
        [](uint64_t, const Http::Request&) {},
        [failures](const Http::Request&, const Error& error) { failures->callback()("", error); },
        [](const Http::Request&) {},
        [](std::chrono::steady_clock::time_point, int64_t, uint64_t) {},
        [failures, chunks](const URI&, const std::string& data, const Http::Request&) {
          // A chunk after the refusal would be written as a fragment.
          if (!failures->codes().empty()) ADD_FAILURE() << "a chunk came after the refusal";
          chunks->callback()(data, Error::kNoError);
        });
    const Http::Request request(URI("http://127.0.0.1/x"), downloadPath("Guard.High"));
    const std::string body = "0123456789";
    handler->onHeaders(request, {});
    // Two chunks, "01234" and "56789", follow the headers directly. They point into `body`, which
    // stays alive until settleAll() has returned.
    for (size_t at = 0; at < body.size(); at += 5) {
      const auto* begin = reinterpret_cast<const uint8_t*>(body.data()) + at;
      handler->onData(request, Http::ByteRange{begin, begin + 5});
    }
    settleAll();
    if (room) {
      EXPECT_THAT(failures->codes(), IsEmpty());
      std::string passed;
      // The chunks are joined before comparing, so the test does not care whether the handler
      // passes held data on in one piece or in two.
      for (const auto& [data, error] : chunks->get()) passed += data;
      EXPECT_EQ(passed, body);
    } else {
      // One refusal although two chunks arrived after the headers: the error belongs to the
      // response, not to each piece of data.
      EXPECT_THAT(failures->codes(), ElementsAre(Error::kStorageFull));
      EXPECT_THAT(chunks->get(), IsEmpty());
    }
  }
}

// A volume that throws must lead to a refusal and not to an exception escaping from the task. It
// is met twice: once when the guard measures the space and again when the refusal message tries to
// print the sizes, and each place logs its own line.
TEST_F(DashSpaceGuardTest, FailingSpaceQueryRefusesWithTheExceptionMessage) {
  // The lambda only throws, so its return type has to be written out; it would otherwise be
  // deduced as void and not fit the function the volume expects.
  const test::FunctionVolume failing(
      [](const std::filesystem::path&, std::error_code&) -> std::filesystem::space_info {
        throw std::runtime_error("volume gone");
      });
  LogCapture logs;
  EXPECT_THAT(guard(1000, mConfig, &failing), ElementsAre(Error::kStorageFull));
  EXPECT_EQ(logs.containing("Got an exception when checking the size of ").size(), 1u);
  EXPECT_EQ(
      logs.containing("Could not print available/free sizes due to exception volume gone").size(),
      1u);
}

// ---------------------------------------------------------------------------
// The parser's rules, on a manifest made in code and writes the test confirms.

// Writes that wait until the test confirms them (on the download sequence).
class HeldWrites {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the parser
  // and stay where it is. Tests that start afresh assign a new HeldWrites to the same member,
  // which empties the vectors without moving them. There is no lock: writes arrive on the download
  // sequence, and tests look at them there or after onSequence().
  DownloadDataParser::SegmentWriter writer() {
    return [this](const TrackAudioIdentifier& identifier, int32_t, const std::string& bytes,
                  const DownloadStorage::Callback& callback) {
      keys.push_back(identifier.getKey());
      values.push_back(bytes);
      pending.push_back(callback);
    };
  }
  // Answers every held write, in order, with the error.
  void confirm(const Error& error = Error(Error::kNoError)) {
    // Takes the callbacks out first. A callback runs parser code that could issue another write,
    // and adding to the vector while looping over it would break the loop. Such a new write stays
    // held for the next confirm(). Keys and values are kept for later expectations.
    auto answers = std::move(pending);
    pending.clear();
    for (size_t i = 0; i < answers.size(); ++i) answers[i]("", error);
  }

  // Entry i of `keys` and of `values` describes the same write, in the order in which the parser
  // issued them.
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<DownloadStorage::Callback> pending;
};

// No initialisation segment listed for any variant.
class ManifestWithoutInitSegments : public DASHManifest {
 public:
  using DASHManifest::DASHManifest;
  // The representations passed to the constructor are still there; only this lookup comes back
  // empty, which is how a test reaches the parser's error for a missing initialisation segment.
  std::vector<InitializationLocator> getInitializationLocators() const override { return {}; }
};

// Drives the parser without handler, HTTP or store. Bytes are given straight to
// handleRequestData(), and mWrites decides when and how each write is answered, so the moment
// between a write and its confirmation can be examined.
class DownloadDataParserTest : public test::TransferFixture {
 protected:
  // Init 0-99, a gap, fragments 120-219, 220-319, 320-419.
  static std::shared_ptr<DASHManifest> smallManifest() {
    return test::makeRangedManifest("zeln://Small", {64000, 128000}, 99,
                                    {{120, 219}, {220, 319}, {320, 419}});
  }
  static std::string body() {
    // 420 bytes, up to the last fragment's end at 419. The pattern steps by 7 modulo 256 and so
    // repeats only after 256 bytes: a part cut a few bytes too early or too late differs from the
    // expected one.
    std::string bytes(420, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
  }

  std::shared_ptr<DownloadDataParser> parserFor(std::shared_ptr<DASHManifest> manifest) {
    // The callbacks own the log that was current when the parser was made. A test that later puts
    // a new log into mLog does not redirect an older parser.
    auto log = mLog;
    return std::make_shared<DownloadDataParser>(
        URI("zeln://Small"), PlayerAudioQuality::High, 0, std::move(manifest),
        StorageIdentifier("Small"),
        [log](const URI&, float percent, const Http::Request&) { log->progress(percent); },
        [log](const StorageIdentifier&, const Error& error) { log->finished(error); },
        mWrites.writer());
  }
  // Two requests made here count as different for the parser although URL and path are the same.
  // The tests on stale and resumed requests depend on that.
  Http::Request newRequest() {
    return Http::Request(URI("http://127.0.0.1/small.mp4"), downloadPath("Small.High"));
  }

  std::shared_ptr<TransferLog> mLog = std::make_shared<TransferLog>();
  HeldWrites mWrites;
};

TEST_F(DownloadDataParserTest,
       CutsInitSegmentAndFragmentsDroppingTheGapAndEndsAfterTheLastConfirmedWrite) {
  auto parser = parserFor(smallManifest());
  const Http::Request request = newRequest();
  const std::string bytes = body();
  // The whole exchange runs as one task on the download sequence, where the parser is meant to be
  // used, so the expectations between the calls see exactly what the chunks so far have caused.
  onSequence([&] {
    parser->setRequest(request);
    parser->handleRequestData(bytes.substr(0, 99), request);  // one byte short of the init segment
    EXPECT_THAT(mWrites.keys, IsEmpty());
    // Bytes 99 to 218. The first one completes the initialisation segment, 100 to 119 fall in the
    // gap and are dropped, and 120 to 218 are 99 of fragment 0's 100 bytes, so only one write may
    // exist afterwards.
    parser->handleRequestData(bytes.substr(99, 219 - 99),
                              request);  // ends one byte before fragment 0's end
    EXPECT_THAT(mWrites.keys, ElementsAre("Small.High.initSegment"));
    parser->handleRequestData(bytes.substr(219, 101), request);  // completes fragments 0 and 1
    parser->handleRequestData(bytes.substr(320), request);
    parser->onRequestComplete(request);  // reports 100 although writes are pending
  });
  EXPECT_THAT(mWrites.keys, ElementsAre("Small.High.initSegment", "Small.High.0", "Small.High.1",
                                        "Small.High.2"));
  EXPECT_EQ(mWrites.values[0], bytes.substr(0, 100));
  EXPECT_EQ(mWrites.values[1], bytes.substr(120, 100));
  EXPECT_EQ(mWrites.values[3], bytes.substr(320, 100));
  // The request counts as completed while no end has been reported. The end waits for the writes,
  // which are all still held at this point.
  EXPECT_TRUE(parser->isRequestCompleted());
  // 320 of the last byte 419 received after fragments 0 and 1; none after the last.
  EXPECT_THAT(mLog->percents(), ElementsAre(76.0f, 76.0f, 100.0f));
  EXPECT_THAT(mLog->ends(), IsEmpty());
  onSequence([&] { mWrites.confirm(); });
  EXPECT_THAT(mLog->ends(), ElementsAre(Error::kNoError));
}

// "zarnel.device.fragments.maxSize" is the least room the parser's buffer
// is given before the body arrives (the current fragment's length when that
// is larger, never more than the whole file); what is stored is the same
// whatever it says.
TEST_F(DownloadDataParserTest, FragmentsMaxSizeSettingSizesOnlyTheBuffer) {
  constexpr uint64_t kFragment = 100000;
  constexpr uint64_t kInitEnd = 999;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Fragment 0 covers 1000 to 100999 and the last one ends at 999 + 30 * 100000 = 3000999, so the
  // file has 3001000 bytes. That lies between the default room of 2097152 and the 8388608 of the
  // last case, which lets the file's size act as the upper limit there.
  for (uint64_t i = 0; i < 30; ++i)
    ranges.emplace_back(kInitEnd + 1 + i * kFragment, kInitEnd + (i + 1) * kFragment);
  const uint64_t whole = ranges.back().second + 1;
  const auto manifest = test::makeRangedManifest("zeln://Small", {64000}, kInitEnd, ranges);
  std::string bytes(static_cast<size_t>(whole), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
  const struct {
    const char* name;
    std::string settings;
    uint64_t room;
  } cases[] = {
      {"default: 2 MiB", "{}", 2097152},
      {"1 byte: the fragment's length", R"({"zarnel":{"device":{"fragments":{"maxSize":1}}}})",
       kFragment},
      {"negative: the fragment's length", R"({"zarnel":{"device":{"fragments":{"maxSize":-5}}}})",
       kFragment},
      {"beyond the file: the file", R"({"zarnel":{"device":{"fragments":{"maxSize":8388608}}}})",
       whole},
  };
  std::vector<std::string> firstValues;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In force before the parser is made and until the case ends, then undone so that the next
    // case starts from its own settings.
    test::ScopedSettings settings(c.settings);
    mLog = std::make_shared<TransferLog>();
    mWrites = HeldWrites();
    auto parser = parserFor(manifest);
    const Http::Request request = newRequest();
    size_t roomAtFirstChunk = 0;
    onSequence([&] {
      parser->setRequest(request);
      parser->handleRequestData(bytes.substr(0, 10), request);
      // Read after only 10 bytes, so the capacity reflects what was set aside in advance and not
      // growth caused by the body.
      roomAtFirstChunk = parser->bufferCapacity();
      for (size_t at = 10; at < bytes.size(); at += 65536) {
        parser->handleRequestData(bytes.substr(at, 65536), request);
      }
      mWrites.confirm();
    });
    // The upper bound leaves half as much again for an allocation that is rounded up. For the two
    // cases with a room of 100000 that means less than 150000, which rules out the default of 2
    // MiB.
    EXPECT_GE(roomAtFirstChunk, c.room);
    EXPECT_LT(roomAtFirstChunk, c.room + c.room / 2);
    ASSERT_EQ(mWrites.values.size(), ranges.size() + 1);
    // The first case, with the default setting, supplies the reference that the parts of the
    // others are compared with.
    if (firstValues.empty()) {
      firstValues = mWrites.values;
    } else {
      EXPECT_TRUE(mWrites.values == firstValues);
    }
    EXPECT_THAT(mLog->ends(), ElementsAre(Error::kNoError));
  }
}

// The chunk sizes put the gap at 61 to 79 in different places: spread over reads of one byte,
// shared with fragment bytes in a read, or in the middle of a single read. The parts must come out
// the same each time.
TEST_F(DownloadDataParserTest, GapsBetweenRangesAreSkippedInAnyChunking) {
  // Init 0-39, fragments 40-60 and 80-100, bytes 61-79 and 101-109 in no range.
  const auto manifest =
      test::makeRangedManifest("zeln://Small", {64000}, 39, {{40, 60}, {80, 100}});
  const std::string bytes = body().substr(0, 110);
  for (const size_t chunk : {size_t(1), size_t(7), size_t(20), bytes.size()}) {
    SCOPED_TRACE(chunk);
    mLog = std::make_shared<TransferLog>();
    mWrites = HeldWrites();
    auto parser = parserFor(manifest);
    const Http::Request request = newRequest();
    onSequence([&] {
      parser->setRequest(request);
      // The body up to the last fragment's end: what a request of the
      // track's bytes brings.
      for (size_t at = 0; at <= 100; at += chunk) {
        // Limits the last read to byte 100. In steps of 20 the read at 100 gets min(20, 1) = 1
        // byte, in steps of 7 the read at 98 gets 3. The loop stops at 100, so 101 - at never
        // drops below 1.
        parser->handleRequestData(bytes.substr(at, std::min(chunk, size_t(101) - at)), request);
      }
      // onRequestComplete() is not called in this test: the confirmation of the last fragment's
      // write is enough to end the download.
      mWrites.confirm();
    });
    EXPECT_THAT(mWrites.keys,
                ElementsAre("Small.High.initSegment", "Small.High.0", "Small.High.1"));
    ASSERT_EQ(mWrites.values.size(), 3u);
    EXPECT_EQ(mWrites.values[0], bytes.substr(0, 40));
    EXPECT_EQ(mWrites.values[1], bytes.substr(40, 21));
    EXPECT_EQ(mWrites.values[2], bytes.substr(80, 21));
    EXPECT_THAT(mLog->ends(), ElementsAre(Error::kNoError));
  }
}

// Goes through the four calls that carry a request. A late callback from a request already
// replaced must not add bytes, report progress or end the download with its error.
TEST_F(DownloadDataParserTest, StaleRequestChangesNothing) {
  auto parser = parserFor(smallManifest());
  const Http::Request current = newRequest();
  const Http::Request stale = newRequest();
  onSequence([&] {
    parser->setRequest(current);
    parser->handleRequestData(body(), stale);
    parser->onProgress(400, stale);
    parser->onInitRequestComplete(stale, Error(Error::kNetworkRequestFailed));
    parser->onRequestComplete(stale);
  });
  EXPECT_EQ(parser->getBytesReceived(), 0u);
  EXPECT_FALSE(parser->isRequestCompleted());
  EXPECT_THAT(mWrites.keys, IsEmpty());
  EXPECT_THAT(mLog->percents(), IsEmpty());
  EXPECT_THAT(mLog->ends(), IsEmpty());
}

TEST_F(DownloadDataParserTest, InterruptedRequestsLeaveTheDownloadOpenForTheNextRequest) {
  struct Case {
    Error::Code end;
    bool nextAccepted;
  };
  // 81 is the engine's own stop, 82 a lost connection; both are resumed.
  const Case cases[] = {{Error::kNetworkRequestCancelled, true},
                        {Error::kNetworkConnectionLost, true},
                        {Error::kNetworkRequestFailed, false}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.end);
    mWrites = HeldWrites();
    auto parser = parserFor(smallManifest());
    const Http::Request first = newRequest();
    const Http::Request resumed = newRequest();
    const std::string bytes = body();
    LogCapture logs;
    onSequence([&] {
      parser->setRequest(first);
      // Bytes 0 to 149 complete the initialisation segment and leave 30 bytes of fragment 0, from
      // 120 on, in the buffer. The resumed request goes on at 150, so these have to survive the
      // change of request for the fragment to come out whole.
      parser->handleRequestData(bytes.substr(0, 150), first);
      parser->onInitRequestComplete(first, Error(each.end));
      parser->setRequest(resumed);
      parser->handleRequestData(bytes.substr(150), resumed);
    });
    // The count runs on across requests: 150 + 270 = 420 when the download stayed open. After a
    // final error the second body is turned away, leaving 150 bytes, the one write made before it
    // and a log line.
    EXPECT_EQ(parser->getBytesReceived(), each.nextAccepted ? 420u : 150u);
    EXPECT_EQ(mWrites.keys.size(), each.nextAccepted ? 4u : 1u);
    EXPECT_EQ(logs.containing("Download should already completed").size(),
              each.nextAccepted ? 0u : 1u);
  }
}

TEST_F(DownloadDataParserTest, BodyBeyondTheLastFragmentIsRefusedAndTheDownloadStillEnds) {
  const std::string bytes = body();
  {
    auto parser = parserFor(smallManifest());
    const Http::Request request = newRequest();
    LogCapture logs;
    // The surplus comes in three ways: at the tail of the chunk that completes the last fragment,
    // as a chunk of its own while writes are pending, and after the download has ended. The first
    // two together log a single line about too much data; the third meets a download that is
    // already over.
    onSequence([&] {
      parser->setRequest(request);
      parser->handleRequestData(bytes + "x", request);
      parser->handleRequestData("y", request);
      mWrites.confirm();
      parser->handleRequestData("z", request);
    });
    EXPECT_EQ(logs.containing(
                      "received more data than expected, mCurrentLocatorIndex: 3, fragmentCount: 3")
                  .size(),
              1u);
    EXPECT_EQ(logs.containing("Download should already completed").size(), 1u);
    // The surplus bytes are no error of the download: its writes were confirmed, so it ends once
    // and successfully.
    EXPECT_THAT(mLog->ends(), ElementsAre(Error::kNoError));
  }
}

TEST_F(DownloadDataParserTest, WriteFailuresEndTheDownloadOnlyUntilItHasEnded) {
  struct Case {
    const char* name;
    // Answers the held writes (init segment and fragments 0 to 2), on the
    // download sequence.
    std::function<void(HeldWrites&, DownloadDataParser&, const Http::Request&)> answer;
    std::vector<Error::Code> ends;
  };
  const Case cases[] = {
      {"a failed write after the end is only logged; a failed request still ends",
       [](HeldWrites& writes, DownloadDataParser& parser, const Http::Request& request) {
         // Answers out of order. The last fragment's confirmation alone ends the download, so the
         // failure of the first write arrives after the end and adds nothing. The failed request
         // reported afterwards does add a second end, as the expected list shows.
         auto answers = std::move(writes.pending);
         answers.back()("", Error(Error::kNoError));
         answers.front()("", Error(Error::kFileWrite));
         parser.onInitRequestComplete(request, Error(Error::kNetworkRequestFailed));
       },
       {Error::kNoError, Error::kNetworkRequestFailed}},
      {"a failed write before the end ends the download with its error",
       [](HeldWrites& writes, DownloadDataParser&, const Http::Request&) {
         // Fails all four held writes, yet one end is expected: the first failure ends the
         // download and the other three find it already over.
         writes.confirm(Error(Error::kStorageFull));
       },
       {Error::kStorageFull}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mLog = std::make_shared<TransferLog>();
    mWrites = HeldWrites();
    auto parser = parserFor(smallManifest());
    const Http::Request request = newRequest();
    onSequence([&] {
      parser->setRequest(request);
      parser->handleRequestData(body(), request);
      each.answer(mWrites, *parser, request);
    });
    EXPECT_EQ(mLog->ends(), each.ends);
  }
}

TEST_F(DownloadDataParserTest, UnusableManifestOrMissingFolderEndsTheDownloadWithoutAnyWrite) {
  struct Case {
    const char* name;
    std::shared_ptr<DASHManifest> manifest;
    std::filesystem::path path;
    Error::Code expected;
  };
  // Takes the representations of the small manifest, so the missing initialisation segment is the
  // only difference from a manifest that works.
  auto withoutInit = std::make_shared<ManifestWithoutInitSegments>(
      TrackURI("zeln://Small"), smallManifest()->getRepresentations(), std::nullopt, std::nullopt,
      std::nullopt);
  const Case cases[] = {
      {"NoInitSegmentForTheVariant", withoutInit, downloadPath("Small.High"),
       Error::kManifestParsingFailed},
      {"NoFragments", test::makeRangedManifest("zeln://Small", {64000}, 99, {}),
       downloadPath("Small.High"), Error::kManifestParsingFailed},
      // Each fragment is cut from its own range of one body: ranges that go
      // back or share bytes cannot all be.
      {"RangesGoingBackwards",
       test::makeRangedManifest("zeln://Small", {64000}, 39, {{80, 100}, {40, 60}}),
       downloadPath("Small.High"), Error::kManifestParsingFailed},
      {"OverlappingRanges",
       test::makeRangedManifest("zeln://Small", {64000}, 39, {{40, 60}, {60, 100}}),
       downloadPath("Small.High"), Error::kManifestParsingFailed},
      {"FragmentsEndingOnTheLastByte",
       test::makeRangedManifest("zeln://Small", {64000}, 39, {{40, 100}, {60, 100}, {80, 100}}),
       downloadPath("Small.High"), Error::kManifestParsingFailed},
      {"FragmentInsideTheInitSegment",
       test::makeRangedManifest("zeln://Small", {64000}, 99, {{50, 219}, {220, 319}}),
       downloadPath("Small.High"), Error::kManifestParsingFailed},
      {"DownloadFolderRemoved", smallManifest(), mTemp / "gone" / "Small.High",
       Error::kFileOpenFailed},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mLog = std::make_shared<TransferLog>();
    mWrites = HeldWrites();
    auto parser = parserFor(each.manifest);
    const Http::Request request(URI("http://127.0.0.1/small.mp4"), each.path);
    // Makes both calls in every case and leaves open which of them finds the fault. What counts is
    // one end with the expected code and no write before it, so a bad manifest leaves no partial
    // track behind.
    onSequence([&] {
      parser->setRequest(request);
      parser->handleRequestData(body(), request);
    });
    EXPECT_THAT(mLog->ends(), ElementsAre(each.expected));
    EXPECT_THAT(mWrites.keys, IsEmpty());
  }
}

// The handler passes on what each call newly received, and the parser adds it up against the last
// byte, 419: 105 gives 25.06 and 210 gives 50.1, cut to 25 and 50. The first two calls have a zero
// in the first or third counter and must leave no trace in that sum.
TEST_F(DownloadDataParserTest, ProgressAddsUpReportedBytesAndIgnoresEmptyCounters) {
  auto parser = parserFor(smallManifest());
  const Http::Request request = newRequest();
  auto handler = std::make_shared<DownloadDashResponseHandler>(
      URI("zeln://Small"), PlayerAudioQuality::High, smallManifest(), mConfig, mVolume,
      [parser](uint64_t bytes, const Http::Request& r) { parser->onProgress(bytes, r); },
      [](const Http::Request&, const Error&) {}, [](const Http::Request&) {},
      [](std::chrono::steady_clock::time_point, int64_t, uint64_t) {},
      [](const URI&, const std::string&, const Http::Request&) {});
  // Without a current request the parser would drop the progress calls below as belonging to
  // another one.
  onSequence([&] { parser->setRequest(request); });
  handler->onProgress(request, 0, 1, 5);    // nothing newly received
  handler->onProgress(request, 100, 1, 0);  // no third counter
  handler->onProgress(request, 105, 0, 5);
  handler->onProgress(request, 105, 0, 5);
  settleAll();
  EXPECT_THAT(mLog->percents(), ElementsAre(25.0f, 50.0f));
}

}  // namespace
}  // namespace plenkor
