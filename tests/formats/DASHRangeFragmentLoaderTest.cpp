// The byte-range loader against ffmpeg-made single-file DASH content on the
// loopback service: exact Range requests when the server honours them, one
// transfer per representation cut into fragments when it does not.
#include "formats/DASHRangeFragmentLoader.h"

#include "DashServiceFixture.h"
#include "decode/Fragment.h"
#include "formats/DASHManifest.h"
#include "formats/DASHParser.h"
#include "network/NoRetryPolicy.h"
#include "support/ServedFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace plenkor {
namespace {

using test::DashContent;

// Both ends of a byte range are inclusive, so the locator's rangeStart and rangeEnd go into the
// header unchanged. The request is built by a static method, so this test needs neither the
// service nor its fixture.
TEST(DASHRangeRequestTest, RangeHeaderNamesExactlyTheFragmentsBytes) {
  struct Case {
    uint64_t start;
    uint64_t end;
    const char* header;
  };
  // The middle case is a single byte, where start equals end. The last one starts at 5 GiB and
  // spans 2048 bytes; an offset cut to 32 bits would come out as 1073741824 and fail the
  // comparison.
  const Case cases[] = {
      {0, 1023, "bytes=0-1023"},
      {1200, 1200, "bytes=1200-1200"},
      {5368709120ull, 5368711167ull, "bytes=5368709120-5368711167"},
  };
  for (const Case& each : cases) {
    FragmentLocator locator(URI("https://127.0.0.1/file.mp4"), URI("dashurl://t"));
    locator.rangeStart = each.start;
    locator.rangeEnd = each.end;
    const Http::Request request = DASHRangeFragmentLoader::makeRangeRequest(locator);
    // Asserted first, because the next line dereferences the result of find, which would be the
    // end iterator if the header were absent.
    ASSERT_EQ(request.headers().count("Range"), 1u);
    EXPECT_EQ(request.headers().find("Range")->second, each.header);
  }
}

// What the loads of one test received, in order.
struct Loads {
  // Guards the fields below: the loader's callbacks fill them on pool threads while the test
  // thread waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  // Keyed by fragment index, so iteration follows the order of the file whatever order the answers
  // came in. A second answer for the same index replaces the first and does not raise the count.
  std::map<uint32_t, Fragment::Ptr> loaded;
  std::vector<std::pair<uint32_t, Error>> failed;
  std::vector<Error> initFailures;
  // Starts true and is only ever cleared, so one successful load answered on another pool is
  // enough to fail the check.
  bool allOnIoPool = true;

  // Counts successes and failures together, so a failed load ends the wait at once instead of
  // running into the timeout. The count is a total since the lists were last empty, not the number
  // of new answers. Returns false on timeout.
  bool waitFor(size_t answers) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout,
                            [&] { return loaded.size() + failed.size() >= answers; });
  }
  bool waitForInitFailures(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return initFailures.size() >= count; });
  }
};

// Each test makes its content on the service, parses the manifest, builds a loader from it and
// collects the answers in a shared Loads. What the loader really sent is then checked against the
// requests the service recorded.
class DASHRangeFragmentLoaderTest : public test::DashServiceFixture {
 protected:
  // Hands over the init locators and the fragment lists of the same manifest, with no DRM sessions
  // since this content is not protected.
  std::shared_ptr<DASHRangeFragmentLoader> loaderFor(const DASHManifest& manifest) {
    return std::make_shared<DASHRangeFragmentLoader>(DASHFragmentLoader::DrmSessions(),
                                                     manifest.getInitializationLocators(),
                                                     manifest.getAllFragments());
  }

  // The callbacks hold the Loads by shared pointer and the index by value, so a late answer still
  // writes to live memory after the test body has returned. The no-retry policy matters because
  // several tests count requests exactly.
  void loadFragment(DASHRangeFragmentLoader& loader, const FragmentLocator& locator,
                    const std::shared_ptr<Loads>& loads) {
    const uint32_t index = locator.index;
    loader.load(
        locator,
        [loads, index](const Http::Request&, std::shared_ptr<Fragment> fragment) {
          std::lock_guard<std::mutex> lock(loads->mutex);
          if (!Dispatcher::isCurrentPool(Dispatcher::kIOThread)) loads->allOnIoPool = false;
          loads->loaded[index] = fragment;
          loads->changed.notify_all();
        },
        [loads, index](const Http::Request&, const Error& error, uint16_t) {
          std::lock_guard<std::mutex> lock(loads->mutex);
          loads->failed.emplace_back(index, error);
          loads->changed.notify_all();
        },
        std::make_unique<Http::NoRetryPolicy>());
  }

  // The callback receives failures only. A successful init segment leaves no trace in Loads, so
  // tests have to see success through loaded fragments or transfer events.
  static void startInits(DASHRangeFragmentLoader& loader, const std::shared_ptr<Loads>& loads) {
    loader.loadInitSegments([loads](const Error& error) {
      std::lock_guard<std::mutex> lock(loads->mutex);
      loads->initFailures.push_back(error);
      loads->changed.notify_all();
    });
  }

  // Starts the init requests against a server that ignores ranges and waits
  // until every whole-file answer has ended and its cuts are in the cache.
  // The request's outcome line is logged before the last buffered bytes are
  // handed over; the transfer's CDN event comes after them, and the cuts it
  // followed wait on the IO thread.
  void loadWholeFilesIntoTheCache(DASHRangeFragmentLoader& loader,
                                  const std::shared_ptr<Loads>& loads, size_t files) {
    // Taken before the requests start, so events of earlier transfers are not counted and a
    // transfer that ends quickly is not missed.
    const size_t before = mEvents->count("CDNTransfer");
    startInits(loader, loads);
    ASSERT_TRUE(mEvents->waitFor("CDNTransfer", before + files));
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
    std::lock_guard<std::mutex> lock(loads->mutex);
    ASSERT_TRUE(loads->initFailures.empty());
  }

  // Every packet of the representation's file, as ffprobe lists it, and as
  // the loaded fragments hold them; each decodes without an error.
  static void expectPacketsOfFile(const Loads& loads, const std::string& file) {
    // Timestamps are gathered in fragment order and compared as a whole list, so a missing,
    // repeated or misplaced packet fails, not just a wrong total.
    std::vector<int64_t> built;
    int64_t samples = 0;
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    // Read without the lock, so callers first wait until all their loads have been answered.
    for (const auto& [index, fragment] : loads.loaded) {
      ASSERT_TRUE(fragment) << index;
      EXPECT_FALSE(fragment->getError().isError()) << index;
      AVCodecContext* codec = fragment->getCodecContext().get();
      ASSERT_NE(codec, nullptr);
      for (const auto& packet : fragment->getPackets()) {
        built.push_back(packet->getAVPacket()->pts);
        // The frames are read out after each packet, because a decoder with unread output may
        // refuse the next one. The decoder is not flushed at the end, which is why the sample
        // total is only required to be above zero.
        ASSERT_EQ(avcodec_send_packet(codec, packet->getAVPacket().get()), 0) << index;
        while (avcodec_receive_frame(codec, frame.get()) == 0) samples += frame->nb_samples;
      }
    }
    EXPECT_EQ(built, test::ffprobePacketPts(file));
    EXPECT_GT(samples, 0);
  }
};

TEST_F(DASHRangeFragmentLoaderTest, HonouredRangesGiveOneExactRequestPerFragment) {
  const DashContent content = makeDash("rangeok", "&mode=ranges&bitrates=64k,128k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto loader = loaderFor(*manifest);
  auto loads = std::make_shared<Loads>();
  // The loads go out before the init segments are in: they wait for them.
  const auto fragments = manifest->getAllFragments()[1];
  // Only quality 1 is loaded, so the file of quality 0 should see nothing but the init request
  // that startInits makes for each representation.
  for (const FragmentLocator& locator : fragments) loadFragment(*loader, locator, loads);
  startInits(*loader, loads);
  ASSERT_TRUE(loads->waitFor(fragments.size()));
  EXPECT_TRUE(loads->failed.empty());
  EXPECT_TRUE(loads->allOnIoPool);
  expectPacketsOfFile(*loads, content.folder + "/rangeok-stream-1.mp4");

  test::ServedFiles served(service());
  std::vector<std::string> expected;
  const auto inits = manifest->getInitializationLocators();
  expected.push_back("bytes=0-" + std::to_string(inits[1].locator.rangeEnd));
  for (const FragmentLocator& locator : fragments) {
    expected.push_back("bytes=" + std::to_string(locator.rangeStart) + "-" +
                       std::to_string(locator.rangeEnd));
  }
  std::vector<std::string> ranges = served.ranges("rangeok-stream-1.mp4");
  // Requests may reach the service in any order, so both lists are sorted. Sorting as text is
  // enough because both sides use the same order, and duplicates stay in, so a repeated request
  // fails the comparison.
  std::sort(ranges.begin(), ranges.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ranges, expected);
  EXPECT_EQ(served.ranges("rangeok-stream-0.mp4").size(), 1u) << "only its init segment";
}

TEST_F(DASHRangeFragmentLoaderTest, IgnoredRangesAreServedFromOneTransferPerRepresentation) {
  const DashContent content =
      makeDash("rangeless", "&mode=ranges&ranges=0&bitrates=128k,160k,192k&segment=4&seconds=20");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto loader = loaderFor(*manifest);
  auto loads = std::make_shared<Loads>();
  // Three bitrates make three files, so three transfers have to end.
  loadWholeFilesIntoTheCache(*loader, loads, 3);
  // A fatal assertion inside the helper returns only from the helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  test::ServedFiles served(service());
  for (int q = 0; q < 3; ++q) {
    EXPECT_EQ(served.requests("rangeless-stream-" + std::to_string(q) + ".mp4").size(), 1u) << q;
  }

  const auto fragments = manifest->getAllFragments()[2];
  for (const FragmentLocator& locator : fragments) loadFragment(*loader, locator, loads);
  ASSERT_TRUE(loads->waitFor(fragments.size()));
  EXPECT_TRUE(loads->failed.empty());
  expectPacketsOfFile(*loads, content.folder + "/rangeless-stream-2.mp4");
  // The one transfer was cut whole, however its bytes were grouped: every
  // fragment comes from the cache.
  EXPECT_EQ(served.requests("rangeless-stream-2.mp4").size(), 1u)
      << "requests for " << fragments.size() << " fragments";

  // A cached fragment is served once: loading it again sends a request.
  {
    // waitFor counts the answers already held, so without clearing them the wait for the reload
    // would return at once.
    std::lock_guard<std::mutex> lock(loads->mutex);
    loads->loaded.clear();
  }
  loadFragment(*loader, fragments.front(), loads);
  ASSERT_TRUE(loads->waitFor(1));
  // One whole-file transfer plus the one request of the repeated load.
  EXPECT_EQ(served.requests("rangeless-stream-2.mp4").size(), 2u);
}

// Qualities 0 and 2 fail and quality 1 is served normally, so two calls are expected: one per
// failed request, not one for the batch and not one per representation.
TEST_F(DASHRangeFragmentLoaderTest, FailedInitRequestsEachCallOnFailureOnce) {
  const DashContent content = makeDash("rangefail", "&mode=ranges&bitrates=64k,96k,128k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  test::ServedFiles served(service());
  served.add("rangefail-stream-0.mp4", content.folder + "/rangefail-stream-0.mp4",
             test::withSteps({"404"}));
  served.add("rangefail-stream-2.mp4", content.folder + "/rangefail-stream-2.mp4",
             test::withSteps({"403"}));
  auto loader = loaderFor(*manifest);
  auto loads = std::make_shared<Loads>();
  startInits(*loader, loads);
  ASSERT_TRUE(loads->waitForInitFailures(2));
  // The wait above accepts two or more failures. Draining the IO thread lets a callback already
  // queued there run before the exact count is checked.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_EQ(loads->initFailures.size(), 2u);
}

TEST_F(DASHRangeFragmentLoaderTest, AQualityOutsideTheListsFailsTheLoadAsABadRequest) {
  const DashContent content = makeDash("rangebad", "&mode=ranges&bitrates=64k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto loader = loaderFor(*manifest);
  auto loads = std::make_shared<Loads>();
  // With one bitrate the only valid quality is 0, so these are one below the list, one just past
  // it and one far past it.
  for (int32_t quality : {-1, 1, 7}) {
    FragmentLocator locator = manifest->getAllFragments()[0][0];
    locator.representationIndex = quality;
    // Gives the loads the distinct indices 9, 11 and 17 for the failure messages; casting -1
    // without the offset would give 4294967295.
    locator.index = static_cast<uint32_t>(quality + 10);
    loadFragment(*loader, locator, loads);
  }
  ASSERT_TRUE(loads->waitFor(3));
  for (const auto& [index, error] : loads->failed) EXPECT_EQ(error, Error::kBadRequest) << index;
  // The init segments were never started either, so an empty list shows that the bad quality was
  // turned down before anything was sent.
  EXPECT_TRUE(test::ServedFiles(service()).requests("rangebad-stream-0.mp4").empty());
}

TEST_F(DASHRangeFragmentLoaderTest, ALoaderDroppedRightAfterLoadStillSendsAndCallsNothing) {
  const DashContent content = makeDash("rangedrop", "&mode=ranges&bitrates=64k");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  auto loads = std::make_shared<Loads>();
  // Set up before the load, so the log line waited for below cannot be missed.
  LogCapture log;
  {
    // The test's only reference to the loader ends with this block, straight after the load call
    // and with no init segments requested.
    auto loader = loaderFor(*manifest);
    loadFragment(*loader, manifest->getAllFragments()[0][1], loads);
  }
  // With no callback expected, the log line is the only sign that the answer has arrived. The
  // drain further down then gives a callback queued behind it the chance to run before the lists
  // are checked.
  ASSERT_TRUE(log.waitFor("Dash fragment successfully received", test::kPoolTimeout));
  EXPECT_EQ(test::ServedFiles(service()).requests("rangedrop-stream-0.mp4").size(), 1u);
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  std::lock_guard<std::mutex> lock(loads->mutex);
  EXPECT_TRUE(loads->loaded.empty());
  EXPECT_TRUE(loads->failed.empty());
}

TEST_F(DASHRangeFragmentLoaderTest, PrefetchesPastTheCacheBoundAreDroppedAndFetchedAgain) {
  const DashContent content =
      makeDash("rangebound", "&mode=ranges&ranges=0&bitrates=192k&segment=4&seconds=20");
  ASSERT_TRUE(content.made);
  auto manifest = manifestOf(content);
  ASSERT_TRUE(manifest);
  const auto fragments = manifest->getAllFragments()[0];
  ASSERT_GE(fragments.size(), 4u);
  // Range ends are inclusive, hence the + 1 in the size. The bound set from it is one and a half
  // times the smallest fragment: with a smallest of 1000 bytes it is 1500, while any two fragments
  // need at least 2000.
  uint64_t smallest = UINT64_MAX;
  for (const FragmentLocator& locator : fragments) {
    smallest = std::min<uint64_t>(smallest, locator.rangeEnd - locator.rangeStart + 1);
  }
  // Room for one fragment, never for two.
  addDashSettings("\"prefetchCacheMaxBytes\":" + std::to_string(smallest * 3 / 2));
  auto loader = loaderFor(*manifest);
  auto loads = std::make_shared<Loads>();
  loadWholeFilesIntoTheCache(*loader, loads, 1);
  if (HasFatalFailure()) return;

  for (const FragmentLocator& locator : fragments) loadFragment(*loader, locator, loads);
  ASSERT_TRUE(loads->waitFor(fragments.size()));
  EXPECT_TRUE(loads->failed.empty());
  expectPacketsOfFile(*loads, content.folder + "/rangebound-stream-0.mp4");
  // The whole answer left one fragment in the cache. The answers to the
  // loads' own requests cut more, and one may come in before a later load
  // is made: between one request and all but one; without the bound every
  // fragment would come from the cache.
  const size_t later = test::ServedFiles(service()).requests("rangebound-stream-0.mp4").size() - 1;
  // The whole-file transfer is already subtracted from this count. With 5 fragments, 1 to 4
  // further requests pass: 0 would mean that nothing was dropped, 5 that nothing was served from
  // the cache.
  EXPECT_GE(later, 1u) << "a fragment past the bound was fetched again";
  EXPECT_LE(later, fragments.size() - 1) << "a fragment came from the cache";
}

}  // namespace
}  // namespace plenkor
