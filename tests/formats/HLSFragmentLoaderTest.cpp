// The HLS segment loader against ffmpeg-made MPEG-TS segments on the loopback
// service, whole and by byte range, and against answers that are not media.
#include "formats/HLSFragmentLoader.h"

#include "DashServiceFixture.h"
#include "HlsServiceContent.h"
#include "decode/Fragment.h"
#include "formats/HLSManifest.h"
#include "formats/M3U8Parser.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"
#include "network/NoRetryPolicy.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// What one callback of a load reported. A success sets fragment and leaves error empty and status
// 0; a failure sets error and status and leaves fragment null.
struct HlsLoadAnswer {
  uint32_t index = 0;
  std::shared_ptr<Fragment> fragment;
  std::optional<Error> error;
  uint16_t status = 0;
  // Taken inside the callback, since the test thread cannot find out afterwards where it ran.
  bool onIoPool = false;
  std::string requestId;
  // Completion events the test had seen when the callback ran.
  int eventsBefore = 0;
};

// Collects answers from the loader's threads for the waiting test. The mutex guards list; events
// is atomic because the event subscriber raises it without taking the lock. Held by shared_ptr, so
// a late callback still has somewhere to write after a test has ended.
struct HlsLoadAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HlsLoadAnswer> list;
  std::atomic<int> events{0};

  void add(HlsLoadAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex);
    // Read under the same lock as the push, so an answer's place in the list can be compared with
    // the number of events seen by then.
    answer.eventsBefore = events.load();
    list.push_back(std::move(answer));
    changed.notify_all();
  }
  // Returns false on timeout. The predicate looks at the list first, so answers that came before
  // the call count too.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return list.size() >= count; });
  }
  // A copy, so that the test can read it without the lock while a late callback may still be
  // adding to the list.
  std::vector<HlsLoadAnswer> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

class HLSFragmentLoaderTest : public test::DashServiceFixture {
 protected:
  void SetUp() override {
    test::DashServiceFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this one has to
    // look for it before going on.
    if (HasFatalFailure()) return;
    // The subscriber holds this one object, not the fixture. A test that puts a new object in
    // mAnswers gets its answers there, but events still count in the old one.
    auto answers = mAnswers;
    mEventsConnection = Broker::subscribe(
        FragmentLoaderCompleteEvent::kName, [answers](const AnyArgs&) { ++answers->events; },
        Dispatcher::kMainThread);
  }

  void TearDown() override {
    // Turns logged thread check failures, from whatever pool they came, into failures of the test
    // that ran at the time.
    for (const CapturedRecord& record : mThreadChecks.containing("Thread check failed"))
      ADD_FAILURE() << record.message;
    mEventsConnection.reset();
    test::DashServiceFixture::TearDown();
  }

  // Loads and returns the request that was sent.
  Http::Request load(HLSFragmentLoader& loader, const FragmentLocator& locator) {
    // Copied because the callbacks run after load may have returned, when the caller's locator
    // need not exist any more. The index ties an answer to its load, as answers can arrive in
    // another order than the requests.
    const uint32_t index = locator.index;
    auto answers = mAnswers;
    return loader.load(
        locator,
        [answers, index](const Http::Request& request, std::shared_ptr<Fragment> fragment) {
          // The values follow the field order of HlsLoadAnswer, so a new field in the middle would
          // shift them. eventsBefore is left out because add fills it in.
          answers->add({index, std::move(fragment), std::nullopt, 0,
                        Dispatcher::isCurrentPool(Dispatcher::kIOThread),
                        Http::toString(request.id())});
        },
        [answers, index](const Http::Request& request, const Error& error, uint16_t status) {
          answers->add({index, nullptr, error, status,
                        Dispatcher::isCurrentPool(Dispatcher::kIOThread),
                        Http::toString(request.id())});
        },
        std::make_unique<Http::NoRetryPolicy>());
  }

  // Waits for `count` answers, then lets the pools run what is left, so that
  // a second answer or a late event would have been counted.
  std::vector<HlsLoadAnswer> settle(size_t count) {
    // The count is the total since mAnswers was made, not the answers of the latest load. A test
    // that has already settled n loads passes n + 1 for the next.
    EXPECT_TRUE(mAnswers->waitFor(count));
    // The IO pool goes first: work still on it may post events to the main thread, which the
    // second drain then lets through. In the other order such an event could be missed.
    EXPECT_TRUE(test::drain(Dispatcher::kIOThread));
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    return mAnswers->snapshot();
  }

  // The manifest of a variant playlist the service made, read from its folder.
  static std::shared_ptr<HLSManifest> manifestOf(const test::HlsContent& content,
                                                 const std::string& variant) {
    M3U8Parser parser;
    parser.parse(test::readFileBytes(content.folder + variant));
    EXPECT_FALSE(parser.hasFailed() || parser.isIncomplete());
    // The variant path starts with a slash, so it can be joined directly to both the content
    // folder and the host.
    return std::make_shared<HLSManifest>(URI("hlsurl://127.0.0.1" + variant), parser.getPlaylist(),
                                         std::vector<uint32_t>{});
  }

  // The second URI is the track's, which the failure test looks for in the log line. Times and
  // byte range keep their defaults unless the caller sets them.
  static FragmentLocator locatorFor(const std::string& url, uint32_t index) {
    FragmentLocator locator(URI(url), URI("hlsurl://track/list.m3u8"));
    locator.index = index;
    return locator;
  }

  // Read anew by load and settle on each call, so a test can swap in a fresh object between
  // rounds.
  std::shared_ptr<HlsLoadAnswers> mAnswers = std::make_shared<HlsLoadAnswers>();
  std::shared_ptr<Connection> mEventsConnection;
  // A member, so it captures from before SetUp until after TearDown has looked through it.
  LogCapture mThreadChecks;
};

TEST_F(HLSFragmentLoaderTest, RequestsCarryTheirRangeAndCdnHeaders) {
  struct Case {
    const char* uri;
    uint64_t rangeStart;
    uint64_t rangeEnd;
    const char* range;  // empty: no Range header
    bool pragma;
  };
  const Case cases[] = {
      {"https://cdn.example.invalid/s.ts", 1000, 1499, "bytes=1000-1499", false},
      {"https://cdn.example.invalid/s.ts", 0, 999, "bytes=0-999", false},
      {"https://cdn.example.invalid/s.ts", 77, 0, "", false},
      {"https://cdn.example.invalid/s.ts", 4294967296ull, 4294968295ull,
       "bytes=4294967296-4294968295", false},
      {"https://media.akamaized.example.invalid/s.ts", 0, 0, "", true},
      {"https://akamai.example.invalid/s.ts", 10, 19, "bytes=10-19", true},
  };
  HLSFragmentLoader loader;
  EXPECT_FALSE(loader.isUrlAddressed());
  EXPECT_TRUE(loader.getBaseURI().isEmpty());
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.uri) + " " + each.range);
    FragmentLocator locator = locatorFor(each.uri, 0);
    locator.rangeStart = each.rangeStart;
    locator.rangeEnd = each.rangeEnd;
    // The request is built and examined but not sent; the .invalid hosts could not be reached.
    const Http::Request request = loader.makeRequest(locator);
    EXPECT_EQ(request.uri().toString(), each.uri);
    // Gathers each value found under the two names, so a header added twice fails the comparison
    // as surely as a missing one.
    std::vector<std::string> ranges, pragmas;
    for (const auto& [name, value] : request.headers()) {
      if (name == "Range") ranges.push_back(value);
      if (name == "Pragma") pragmas.push_back(value);
    }
    EXPECT_EQ(ranges, std::string(each.range).empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{each.range});
    EXPECT_EQ(pragmas, each.pragma ? std::vector<std::string>{"akamai-x-cache-on"}
                                   : std::vector<std::string>{});
  }
}

TEST_F(HLSFragmentLoaderTest, SegmentsLoadIntoFragmentsOnTheIoPool) {
  const test::HlsContent content = test::makeHlsContent(service(), "hlsload", "&bitrates=64k");
  ASSERT_TRUE(content.made);
  const std::string variant = content.variants[0];
  const std::vector<std::string>& files = content.media.at(variant);
  auto manifest = manifestOf(content, variant);
  const FragmentList locators = manifest->getFragments(0);
  ASSERT_EQ(locators.size(), files.size());

  // The first segment again, from a cache that says it was a hit.
  test::ServedFileOptions cached;
  cached.contentType = "video/mp2t";
  cached.headers = {{"X-Cache", "TCP_HIT"}};
  test::ServedFiles(service()).add("hlsload-cached.ts", content.folder + files[0], cached);
  FragmentLocator cachedLocator = locators[0];
  cachedLocator.uri = URI(service().httpsUrl("/hlsload-cached.ts"));
  cachedLocator.index = 0;

  HLSFragmentLoader loader;
  // Indexed by locator index, which works because the locators are sent in playlist order. All
  // loads are started before any answer is awaited, so they may overlap.
  std::vector<std::string> sentIds;
  for (const FragmentLocator& locator : locators)
    sentIds.push_back(Http::toString(load(loader, locator).id()));
  const std::vector<HlsLoadAnswer> answers = settle(locators.size());
  ASSERT_EQ(answers.size(), locators.size());
  size_t packets = 0;
  size_t expectedPackets = 0;
  // The position is the order of arrival and answer.index the place in the playlist; the two may
  // differ, so ids and files are looked up by index.
  for (size_t position = 0; position < answers.size(); ++position) {
    const HlsLoadAnswer& answer = answers[position];
    SCOPED_TRACE(answer.index);
    // The error is read only if the assertion fails, and then it is set, because an answer without
    // a fragment came through the failure callback.
    ASSERT_TRUE(answer.fragment) << *answer.error;
    EXPECT_TRUE(answer.onIoPool);
    // Each load's event follows its fragment: no more events than fragments before it.
    EXPECT_LE(answer.eventsBefore, static_cast<int>(position));
    EXPECT_EQ(answer.requestId, sentIds[answer.index]);
    EXPECT_EQ(answer.fragment->getIndex(), static_cast<int32_t>(answer.index));
    EXPECT_FALSE(answer.fragment->getPackets().empty());
    EXPECT_EQ(answer.fragment->getFetchResults().getCacheStatus(),
              TrackComponentFetchResults::kUnknown);
    packets += answer.fragment->getPackets().size();
    // ffprobe counts the packets of the same file independently of the loader. The sums are
    // compared after the loop.
    expectedPackets += test::ffprobePacketPts(content.folder + files[answer.index]).size();
    // The loaded audio's times replace the playlist's: to the last ms it
    // covers, where a seek still lies in it.
    manifest->updateFragmentTimes(answer.fragment);
    EXPECT_EQ(manifest->getFragment(static_cast<int32_t>(answer.index), 0).startTimeMs,
              answer.fragment->getStartTimeMs());
    EXPECT_EQ(manifest->getFragment(static_cast<int32_t>(answer.index), 0).endTimeMs,
              answer.fragment->getLastCoveredMs());
  }
  // Every segment whole, each one in its own fragment.
  EXPECT_EQ(packets, expectedPackets);
  // Exact at this point because settle has drained the main thread, where the events are counted.
  EXPECT_EQ(mAnswers->events.load(), static_cast<int>(locators.size()));
  for (const std::string& file : files) {
    // One empty entry means one request without a Range header: each segment was fetched once and
    // whole.
    EXPECT_EQ(test::ServedFiles(service()).ranges(file.substr(1)), std::vector<std::string>{""})
        << file;
  }

  load(loader, cachedLocator);
  // The list still holds the earlier answers, so the new one is the last of size() + 1.
  const HlsLoadAnswer hit = settle(locators.size() + 1).back();
  ASSERT_TRUE(hit.fragment) << *hit.error;
  EXPECT_EQ(hit.fragment->getFetchResults().getCacheStatus(), TrackComponentFetchResults::kHit);

  // A fragment that names no locator of the manifest leaves every locator alone.
  const auto stray = Fragment::create(nullptr, static_cast<int32_t>(locators.size()), 0, 0,
                                      Error(Error::kNoError));
  manifest->updateFragmentTimes(stray);
  EXPECT_EQ(manifest->getFragments(0).size(), locators.size());
}

TEST_F(HLSFragmentLoaderTest, SegmentTimesCountFromTheStartOfTheTrack) {
  const test::HlsContent content =
      test::makeHlsContent(service(), "hlstimes", "&bitrates=64k&seconds=7");
  ASSERT_TRUE(content.made);
  const std::string variant = content.variants[0];
  const std::vector<std::string>& files = content.media.at(variant);
  const FragmentList locators = manifestOf(content, variant)->getFragments(0);
  ASSERT_GT(locators.size(), 2u);
  // The muxer's timeline does not start at 0.
  const std::vector<int64_t> streamPts = test::ffprobePacketPts(content.folder + files[0]);
  ASSERT_FALSE(streamPts.empty());
  // Without this the test would prove little: a first segment starting at 0 has to come from the
  // loader's shift, not from the stream itself.
  ASSERT_GT(streamPts.front(), 0);

  // One at a time from the first, as a track plays: each segment starts
  // where the one before ended, the first at 0.
  HLSFragmentLoader loader;
  for (const FragmentLocator& locator : locators) {
    load(loader, locator);
    // Waits before the next load, so that segments reach the loader in playlist order. With the
    // indexes counting from 0, segment 2 needs three answers in the list.
    ASSERT_TRUE(mAnswers->waitFor(locator.index + 1));
  }
  std::vector<HlsLoadAnswer> answers = settle(locators.size());
  int64_t previousEnd = 0;
  for (const HlsLoadAnswer& answer : answers) {
    SCOPED_TRACE(answer.index);
    ASSERT_TRUE(answer.fragment) << *answer.error;
    // previousEnd begins at 0, so the first round checks that the track starts there. The 1 ms
    // allows for rounding at the joins.
    EXPECT_NEAR(static_cast<double>(answer.fragment->getStartTimeMs()),
                static_cast<double>(previousEnd), 1.0);
    previousEnd = answer.fragment->getEndTimeMs();
  }
  // The last ends with the playlist, give or take a codec frame.
  EXPECT_NEAR(static_cast<double>(previousEnd), static_cast<double>(locators.back().endTimeMs),
              24.0);

  // A segment read before the first one is placed by the playlist.
  HLSFragmentLoader fresh;
  // A new loader has not seen the first segment, so it has no start to count from and must take
  // the playlist's time exactly. Index 2 exists because of the size check above.
  const FragmentLocator& later = locators[2];
  load(fresh, later);
  const HlsLoadAnswer placed = settle(locators.size() + 1).back();
  ASSERT_TRUE(placed.fragment) << *placed.error;
  EXPECT_EQ(placed.fragment->getStartTimeMs(), later.startTimeMs);
}

TEST_F(HLSFragmentLoaderTest, AdtsSegmentsArePlacedByTheirPlaylistTimes) {
  // Plain AAC segments carry no timeline: each one's packets start at 0.
  test::MediaFolder media("plenkor-hls-adts");
  const test::ServedFiles served(service());
  HLSFragmentLoader loader;
  // Two separate encodings of 2 s each, placed at 0 to 2000 ms and 2000 to 4000 ms. The second is
  // the telling one: its own packets would put it at 0.
  for (uint32_t index = 0; index < 2; ++index) {
    const std::string name = "hlsadts-" + std::to_string(index) + ".aac";
    const std::string file =
        media.make(name, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
                          "-c:a", "aac", "-f", "adts"});
    ASSERT_FALSE(file.empty());
    test::ServedFileOptions options;
    options.contentType = "audio/aac";
    served.add(name, file, options);
    FragmentLocator locator = locatorFor(service().httpsUrl("/" + name), index);
    locator.startTimeMs = 2000 * index;
    locator.endTimeMs = 2000 * (index + 1);
    load(loader, locator);
    ASSERT_TRUE(mAnswers->waitFor(index + 1));
  }
  const std::vector<HlsLoadAnswer> answers = settle(2);
  ASSERT_EQ(answers.size(), 2u);
  for (const HlsLoadAnswer& answer : answers) {
    ASSERT_TRUE(answer.fragment) << *answer.error;
    EXPECT_EQ(answer.fragment->getStartTimeMs(), 2000 * static_cast<int64_t>(answer.index));
  }
}

// Whether the server honours the ranges or answers each with the whole file
// (200, no content-range), every segment holds exactly its own packets.
TEST_F(HLSFragmentLoaderTest, ByteRangeSegmentsLoadWithTheirRange) {
  for (const bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "ranges honoured" : "ranges ignored");
    const std::string name = honoured ? "hlsrange" : "hlsrangeignored";
    const test::HlsContent content =
        test::makeHlsContent(service(), name, "&bitrates=64k&mode=single");
    ASSERT_TRUE(content.made);
    const std::string variant = content.variants[0];
    const std::string file = content.media.at(variant).at(0);
    // Adds the same file under the path the playlist already names, so the locators stay as they
    // are while the answers change to the whole file.
    if (!honoured) {
      test::ServedFileOptions whole = test::withoutRanges();
      whole.contentType = "video/mp2t";
      test::ServedFiles(service()).add(file.substr(1), content.folder + file, whole);
    }
    auto manifest = manifestOf(content, variant);
    const FragmentList locators = manifest->getFragments(0);
    ASSERT_GT(locators.size(), 2u);

    // Each round counts its answers from 0. Left over from the first round, old answers would
    // satisfy waitFor at once and break the one-at-a-time order.
    mAnswers = std::make_shared<HlsLoadAnswers>();
    HLSFragmentLoader loader;
    std::vector<std::string> expectedRanges;
    for (const FragmentLocator& locator : locators) {
      // Both ends go in as they are, since rangeEnd is already the last byte wanted.
      expectedRanges.push_back("bytes=" + std::to_string(locator.rangeStart) + "-" +
                               std::to_string(locator.rangeEnd));
      load(loader, locator);
      // One at a time, so that the service's record is in load order.
      ASSERT_TRUE(mAnswers->waitFor(expectedRanges.size()));
    }
    const std::vector<HlsLoadAnswer> answers = settle(locators.size());
    // Holds in both rounds: the loader still asks for the range when the server ignores it, and
    // cuts the segment out of the whole file afterwards.
    EXPECT_EQ(test::ServedFiles(service()).ranges(file.substr(1)), expectedRanges);
    size_t packets = 0;
    for (const HlsLoadAnswer& answer : answers) {
      ASSERT_TRUE(answer.fragment) << answer.index << " " << *answer.error;
      EXPECT_FALSE(answer.fragment->getPackets().empty()) << answer.index;
      packets += answer.fragment->getPackets().size();
    }
    // The ranges cut the file at packet boundaries: nothing lost, nothing twice.
    EXPECT_EQ(packets, test::ffprobePacketPts(content.folder + file).size());
  }
}

TEST_F(HLSFragmentLoaderTest, ASegmentIsJudgedByItsBytesWhateverItsContentType) {
  const test::HlsContent content =
      test::makeHlsContent(service(), "hlstyped", "&bitrates=64k&seconds=2");
  ASSERT_TRUE(content.made);
  const std::string segment = content.folder + content.media.at(content.variants[0]).at(0);
  const size_t expectedPackets = test::ffprobePacketPts(segment).size();
  ASSERT_GT(expectedPackets, 0u);
  // The types name other containers, plain text, a web page and a playlist. The bytes are the same
  // good segment each time, so the packet count must not change.
  const char* const types[] = {"none",       "application/mp4", "application/ogg",
                               "text/plain", "text/html",       "application/vnd.apple.mpegurl"};
  HLSFragmentLoader loader;
  size_t loads = 0;
  for (const char* type : types) {
    SCOPED_TRACE(type);
    test::ServedFileOptions options;
    options.contentType = type;
    // A new name for each type, so that no two loads share a URL.
    const std::string name = "hlstyped-" + std::to_string(loads) + ".ts";
    test::ServedFiles(service()).add(name, segment, options);
    load(loader, locatorFor(service().httpsUrl("/" + name), static_cast<uint32_t>(loads)));
    const std::vector<HlsLoadAnswer> answers = settle(++loads);
    ASSERT_EQ(answers.size(), loads);
    ASSERT_TRUE(answers.back().fragment)
        << (answers.back().error ? answers.back().error->toString() : "");
    EXPECT_EQ(answers.back().fragment->getPackets().size(), expectedPackets);
  }
}

TEST_F(HLSFragmentLoaderTest, EveryAnswerThatIsNotAFragmentEndsInOneFailure) {
  const test::HlsContent content =
      test::makeHlsContent(service(), "hlsfail", "&bitrates=64k&seconds=2");
  ASSERT_TRUE(content.made);
  const std::string segment = content.folder + content.media.at(content.variants[0]).at(0);
  // The file behind this name is a good segment, so the failure comes from the 404 status and not
  // from the content.
  test::ServedFiles(service()).add("hlsfail-missing.ts", segment, test::withSteps({"404"}));

  struct Case {
    const char* name;
    std::string url;
    Error::Code code;  // kNoError: the error of the status
    uint16_t status;
    // A 200 answer raises the completion event even when its body is then rejected; an HTTP error
    // status raises none.
    int events;
    const char* logged;
  };
  const Case cases[] = {
      {"text/html 200", test::hlsPageUrl(service(), "hlsfail-html200", 200),
       Error::kFragmentBuilderFailed, 200, 1,
       "is not media that can be played (Content-Type: text/html"},
      {"HTML 500", test::hlsPageUrl(service(), "hlsfail-html500", 500), Error::kNoError, 500, 0,
       "with response [HTTP Status: 500, Duration: "},
      {"media-typed 500",
       test::hlsPageUrl(service(), "hlsfail-media500", 500, "video/mp2t", "not media"),
       Error::kNoError, 500, 0, "with response [HTTP Status: 500, Duration: "},
      {"media-typed 200 the builder rejects",
       test::hlsPageUrl(service(), "hlsfail-junk", 200, "video/mp2t", "not a transport stream"),
       Error::kFragmentBuilderFailed, 200, 1, ""},
      {"404", service().httpsUrl("/hlsfail-missing.ts"), Error::kNoError, 404, 0,
       "with response [HTTP Status: 404, Duration: "},
  };
  HLSFragmentLoader loader;
  size_t loads = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Made anew for each case, so that a line logged by an earlier case cannot be counted again.
    LogCapture log;
    // The counter runs on through the cases, so the check is on the difference. It is steady here
    // because the previous settle drained the pools.
    const int eventsBefore = mAnswers->events.load();
    load(loader, locatorFor(each.url, static_cast<uint32_t>(loads)));
    const std::vector<HlsLoadAnswer> answers = settle(++loads);
    ASSERT_EQ(answers.size(), loads) << "one answer per load";
    const HlsLoadAnswer& answer = answers.back();
    EXPECT_FALSE(answer.fragment);
    ASSERT_TRUE(answer.error);
    // In this table kNoError is a marker, not an expected result. The 404 row, for example,
    // expects whatever fragmentErrorFromStatus gives for 404, while the text/html 200 row expects
    // kFragmentBuilderFailed as written.
    const Error expected = each.code == Error::kNoError ? Http::fragmentErrorFromStatus(each.status)
                                                        : Error(each.code);
    EXPECT_TRUE(answer.error->isError());
    EXPECT_EQ(answer.error->getCode(), expected.getCode());
    EXPECT_EQ(answer.status, each.status);
    EXPECT_EQ(mAnswers->events.load() - eventsBefore, each.events);
    // The rows for HTTP errors hold just the tail of the line, so the fixed opening with the track
    // URI is put in front. Other texts are looked for as they stand, and an empty one means the
    // log is not checked.
    if (std::string(each.logged).find("with response") != std::string::npos) {
      // The track's URI runs into "with": the line is written so.
      EXPECT_EQ(
          log.containing(
                 std::string(
                     "HLS Fragment CDN request failed for track uri hlsurl://track/list.m3u8") +
                 each.logged)
              .size(),
          1u);
    } else if (*each.logged != '\0') {
      // Exactly one line: a failure reported twice is as wrong as one not reported.
      EXPECT_EQ(log.containing(each.logged).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace plenkor
