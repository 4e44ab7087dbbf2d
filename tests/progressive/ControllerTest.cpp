#include "ControllerFixture.h"
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"
#include "support/DispatcherFixture.h"
#include "support/FunctionClock.h"

#include "core/Log.h"
#include "core/TrackURI.h"
#include "streaming/ProgressiveFragmentParser.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressivePrebufferController.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

using test::ProgressiveFixture;

constexpr int64_t kInitialTargetMs = 30000;
constexpr uint64_t kFetchSize = 131072;

// The controller as the packet reader sees it, with its parsed fragments and
// pending index in view (main thread).
class RecordingController : public ProgressivePrebufferController {
 public:
  using ProgressivePrebufferController::ProgressivePrebufferController;

  void onFragmentParsed(Fragment::Ptr fragment) override {
    if (fragment) parsed.push_back(fragment->getIndex());
    ProgressivePrebufferController::onFragmentParsed(fragment);
  }
  // Holds the fragment whole: copies of it as far as it has arrived may
  // come first.
  bool has(int32_t index) const {
    const Fragment::Ptr fragment = mBuffer.find(index);
    return fragment && !fragment->hasMoreToFollow();
  }
  int32_t pending() const { return mPendingFragmentIndex; }
  Fragment::Ptr last() const { return mBuffer.back(); }
  // The newest fragment buffered whole, and what the whole fragments hold:
  // behind them may lie a copy of the one still being cut, the tail of the
  // range that brought them.
  Fragment::Ptr lastWhole() const {
    const Fragment::Ptr back = mBuffer.back();
    if (!back || !back->hasMoreToFollow() || mBuffer.size() < 2) return back;
    return mBuffer.find(back->getIndex() - 1);
  }
  int64_t wholeBufferedMs() const {
    const Fragment::Ptr back = mBuffer.back();
    const int64_t growing = back && back->hasMoreToFollow() ? back->getDurationMs() : 0;
    return getBufferedDurationMs() - growing;
  }

  std::vector<int32_t> parsed;
};

// "bytes=S-E" -> S, E; -1 for anything else.
std::pair<int64_t, int64_t> rangeOf(const std::string& header) {
  int64_t first = -1;
  int64_t last = -1;
  if (std::sscanf(header.c_str(), "bytes=%ld-%ld", &first, &last) != 2) return {-1, -1};
  return {first, last};
}

class ProgressiveControllerTest : public ProgressiveFixture {
 protected:
  void beforeShutdown() override {
    onMain([this] {
      mController.reset();
      mParser.reset();
      mManifest.reset();
    });
    settle();
  }

  // A controller over a parser of the served name, started as the track's
  // builder and reader start it, with the first fragment asked for.
  void startController(const std::string& name) {
    mUrl = URI(files().httpUrl(name));
    const TrackURI track(mUrl.toString());
    mManifest = std::make_shared<ProgressiveManifest>(mUrl, mUrl);
    mParser = std::make_shared<ProgressiveFragmentParser>(track, mUrl, mParserClock);
    mController = std::make_shared<RecordingController>(track, mManifest, mParser);
    onMain([this] {
      mErrorConnection = mController->mErrorSignal.connect(
          [this](const Error& error) { mErrors.push_back(error); });
      mRefreshConnection = mController->mRefreshManifestSignal.connect([this](bool retry) {
        EXPECT_TRUE(Dispatcher::isCurrentPool(Dispatcher::kMainThread));
        if (retry) ++mRefreshes;
      });
      mController->start();
      mController->initialize();
      Fragment::Ptr fragment;
      EXPECT_EQ(mController->getFragment(0, fragment).getCode(), Error::kStalling);
      EXPECT_FALSE(fragment);
    });
  }

  // Waits until the controller stopped asking for ranges: no range on its way
  // and none that arrived still waiting for its answer's end.
  void waitUntilIdle() {
    ASSERT_TRUE(waitOnMain([this] { return !parserBusy(); }));
    settle();
  }

  // Waits until loading has stopped and returns how many ranges the service
  // has seen by then. An answer's end reaches the parser from the HTTP
  // client's thread, so only a transfer in flight can still start a range
  // from outside the pools; once none is, what the end queued (the next
  // range, if the buffer lacks its target) runs on the pools, and a settle
  // shows it. A loop round either returns or saw another range start.
  size_t waitUntilQuiet(const std::string& name) {
    for (;;) {
      waitUntilIdle();
      if (HasFatalFailure()) return files().ranges(name).size();
      const size_t seen = files().ranges(name).size();
      settle();
      if (!parserBusy() && files().ranges(name).size() == seen) return seen;
    }
  }

  // Whether a range is on its way, on the IO pool, which owns the parser.
  bool parserBusy() {
    bool busy = true;
    test::runOn(Dispatcher::kIOThread,
                [&] { busy = mParser->isTransferInFlight() || mParser->isRequestInProgress(); });
    return busy;
  }

  // Takes the fragment once it is buffered.
  Fragment::Ptr take(int32_t index) {
    Fragment::Ptr fragment;
    EXPECT_TRUE(waitOnMain([&] { return mController->has(index); })) << "fragment " << index;
    onMain([&] { EXPECT_FALSE(mController->getFragment(index, fragment).isError()); });
    return fragment;
  }

  boost::posix_time::ptime now() {
    std::lock_guard<std::mutex> lock(mClockMutex);
    return mNow;
  }
  void advanceClock(long seconds) {
    std::lock_guard<std::mutex> lock(mClockMutex);
    mNow += boost::posix_time::seconds(seconds);
  }

  URI mUrl;
  std::shared_ptr<ProgressiveManifest> mManifest;
  std::shared_ptr<ProgressiveFragmentParser> mParser;
  std::shared_ptr<RecordingController> mController;
  // Main thread.
  std::vector<Error> mErrors;
  int mRefreshes = 0;
  boost::signals2::scoped_connection mErrorConnection;
  boost::signals2::scoped_connection mRefreshConnection;

 private:
  std::mutex mClockMutex;
  boost::posix_time::ptime mNow{boost::gregorian::date(2026, 1, 1)};
  // The parser's wall clock: mNow.
  const test::FunctionClock mParserClock{
      {}, [this] {
        return (now() - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
            .total_milliseconds();
      }};
};

// A file with its moov at the end has its moov fetched from the end first;
// its media data is then paced as a faststart file's is.
struct PacingCase {
  const char* name;
  bool moovAtEnd;
};

class ProgressivePacingTest : public ProgressiveControllerTest,
                              public ::testing::WithParamInterface<PacingCase> {};

TEST_P(ProgressivePacingTest, PacesRangesByTheInitialTargetAndRecordsEveryFragment) {
  const PacingCase& param = GetParam();
  const std::string path = param.moovAtEnd ? sMoovEnd : sMoovFront;
  const std::string bytes = test::readFileBytes(path);
  // Where the media data lies in the file, and where its ranges start.
  uint64_t mediaStart = 0;
  uint64_t mediaEnd = bytes.size();
  size_t mediaRange = 0;
  if (param.moovAtEnd) {
    const std::vector<test::TopBox> boxes = test::topLevelBoxes(bytes);
    const test::TopBox* ftyp = test::findBox(boxes, "ftyp");
    const test::TopBox* mdat = test::findBox(boxes, "mdat");
    const test::TopBox* moov = test::findBox(boxes, "moov");
    ASSERT_TRUE(ftyp != nullptr && mdat != nullptr && moov != nullptr);
    ASSERT_GT(moov->offset, mdat->offset) << "the moov is not at the end";
    mediaStart = ftyp->size;
    mediaEnd = mdat->offset + mdat->size;
    mediaRange = 2;  // after the head and the boxes behind mdat
  }
  const std::string name = std::string("c-pacing-") + param.name + ".m4a";
  files().add(name, path);
  startController(name);

  ASSERT_TRUE(
      waitOnMain([this] { return mController->getBufferedDurationMs() >= kInitialTargetMs; }));
  waitUntilIdle();
  const std::vector<std::string> paced = files().ranges(name);
  ASSERT_FALSE(paced.empty());
  EXPECT_FALSE(mParser->isDownloadComplete()) << "loading went past the target";
  settle();
  EXPECT_EQ(files().ranges(name).size(), paced.size()) << "loading went on above the target";
  onMain([this] {
    // The ranges stopped once the target was reached, not a range later.
    const Fragment::Ptr newest = mController->lastWhole();
    ASSERT_TRUE(newest);
    EXPECT_LT(mController->wholeBufferedMs() - newest->getDurationMs(), kInitialTargetMs);
  });
  if (param.moovAtEnd) {
    // The head, then the boxes behind mdat, moved in front of it.
    ASSERT_GT(paced.size(), 2u);
    using Range = std::pair<int64_t, int64_t>;
    EXPECT_EQ(rangeOf(paced[0]), Range(0, static_cast<int64_t>(kFetchSize) - 1));
    EXPECT_EQ(rangeOf(paced[1]),
              Range(static_cast<int64_t>(mediaEnd), static_cast<int64_t>(bytes.size()) - 1));
  }
  // The media ranges follow one another without a gap, none longer than
  // the fetch size: the last may hold only what the target still lacked.
  int64_t next = static_cast<int64_t>(mediaStart);
  for (size_t i = mediaRange; i < paced.size(); ++i) {
    const auto [first, last] = rangeOf(paced[i]);
    EXPECT_EQ(first, next) << paced[i];
    EXPECT_GT(last, first) << paced[i];
    EXPECT_LE(last - first + 1, static_cast<int64_t>(kFetchSize)) << paced[i];
    next = last + 1;
  }

  // Taking a fragment drops the buffer below the target: the next range follows.
  const Fragment::Ptr first = take(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getIndex(), 0);
  ASSERT_TRUE(waitOnMain([&] { return files().ranges(name).size() > paced.size(); }));

  int32_t count = 0;
  onMain([&] { count = mManifest->getFragmentCount(); });
  // 60 s: five short fragments of the start (21.9 s), then 10 s fragments.
  ASSERT_EQ(count, 9);
  std::vector<Fragment::Ptr> taken{first};
  for (int32_t index = 1; index < count; ++index) {
    Fragment::Ptr fragment = take(index);
    ASSERT_TRUE(fragment);
    EXPECT_FALSE(fragment->getError().isError());
    taken.push_back(fragment);
  }
  ASSERT_TRUE(waitOnMain([this] { return mController->isBufferedToEnd(); }));
  settle();

  onMain([&] {
    EXPECT_EQ(mController->parsed, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(mManifest->getFragmentCount(), 9);
    const auto& locators = mManifest->getFragments(0);
    ASSERT_EQ(locators.size(), 9u);
    for (size_t i = 0; i < locators.size(); ++i) {
      SCOPED_TRACE(i);
      const Fragment& fragment = *taken[i];
      EXPECT_EQ(locators[i].startTimeMs, fragment.getStartTimeMs());
      EXPECT_EQ(locators[i].endTimeMs, fragment.getEndTimeMs());
      EXPECT_EQ(locators[i].rangeStart, firstBytePositionOf(fragment));
      EXPECT_EQ(locators[i].rangeEnd, lastBytePositionOf(fragment));
      EXPECT_EQ(locators[i].firstPacketPts, fragment.getFirstPacketPts());
      EXPECT_EQ(locators[i].uri, mUrl);
      if (i > 0) {
        EXPECT_GT(locators[i].rangeStart, locators[i - 1].rangeEnd);
      }
    }
  });
  // The last range ends at the end of the media data.
  const auto last = rangeOf(files().ranges(name).back());
  EXPECT_EQ(last.second + 1, static_cast<int64_t>(mediaEnd));
  EXPECT_TRUE(mErrors.empty());

  // What was buffered is the file's audio, sample for sample.
  const test::DecodedAudio expected = test::decodeFileDirect(path);
  const test::DecodedAudio actual = test::decodeFragments(taken);
  ASSERT_FALSE(expected.failed);
  EXPECT_FALSE(actual.failed);
  EXPECT_EQ(actual.samples, expected.samples);
  EXPECT_TRUE(actual.pcm == expected.pcm);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProgressivePacingTest,
                         ::testing::Values(PacingCase{"MoovFront", false},
                                           PacingCase{"MoovEnd", true}),
                         [](const ::testing::TestParamInfo<PacingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ProgressiveControllerTest, ASeekReRequestsFromTheLocatorsOffset) {
  const std::string name = "c-seek.m4a";
  files().add(name, sMoovFront);
  startController(name);
  std::vector<Fragment::Ptr> taken;
  for (int32_t index = 0; index < 4; ++index) taken.push_back(take(index));
  ASSERT_TRUE(taken[1]);
  // Taking fragments makes room: loading may go on for a range or more.
  const size_t before = waitUntilQuiet(name);

  // Back to fragment 1, which was handed out already.
  FragmentLocator locator;
  onMain([&] {
    locator = mManifest->getFragments(0)[1];
    Fragment::Ptr fragment;
    EXPECT_EQ(mController->getFragment(1, fragment).getCode(), Error::kStalling);
    EXPECT_EQ(mController->pending(), 1);
    EXPECT_EQ(mController->getBufferedFragmentCount(), 0u);
  });
  EXPECT_EQ(locator.rangeStart, firstBytePositionOf(*taken[1]));
  const Fragment::Ptr again = take(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getStartTimeMs(), taken[1]->getStartTimeMs());
  EXPECT_EQ(again->getFirstPacketPts(), taken[1]->getFirstPacketPts());
  EXPECT_EQ(again->getPackets().size(), taken[1]->getPackets().size());

  const std::vector<std::string> ranges = files().ranges(name);
  ASSERT_GT(ranges.size(), before);
  EXPECT_EQ(rangeOf(ranges[before]).first, static_cast<int64_t>(locator.rangeStart))
      << ranges[before];
}

TEST_F(ProgressiveControllerTest, FragmentsWithoutTheSeekTargetAreDropped) {
  const std::string name = "c-seek-target.m4a";
  files().add(name, sMoovFront);
  startController(name);
  for (int32_t index = 0; index < 8; ++index) ASSERT_TRUE(take(index));
  waitUntilIdle();

  // A seek to 45 s that starts loading at fragment 6 (31.9 s to 41.9 s).
  onMain([&] {
    mController->setSeekTarget(45000);
    Fragment::Ptr fragment;
    EXPECT_EQ(mController->getFragment(6, fragment).getCode(), Error::kStalling);
  });
  const Fragment::Ptr target = take(7);
  ASSERT_TRUE(target);
  EXPECT_LE(target->getStartTimeMs(), 45000);
  EXPECT_GE(target->getEndTimeMs(), 45000);
  onMain([&] {
    // Fragment 6 came again and was dropped; the pending index went past it.
    EXPECT_EQ(std::count(mController->parsed.begin(), mController->parsed.end(), 6), 2);
    EXPECT_FALSE(mController->has(6));
  });
  // The target is cleared: the next fragment is kept although it misses 45 s.
  EXPECT_TRUE(take(8));
}

TEST_F(ProgressiveControllerTest, AFragmentPastTheLastLocatorStallsWithoutLoading) {
  const std::string name = "c-past.m4a";
  files().add(name, sMoovFront);
  startController(name);
  take(0);
  const size_t before = waitUntilQuiet(name);
  LogCapture log;
  onMain([&] {
    ASSERT_EQ(mManifest->getFragmentCount(), 9);
    const uint32_t buffered = mController->getBufferedFragmentCount();
    for (int32_t index : {9, 10, 1000}) {
      Fragment::Ptr fragment;
      EXPECT_EQ(mController->getFragment(index, fragment).getCode(), Error::kStalling);
      EXPECT_FALSE(fragment);
    }
    EXPECT_EQ(mController->getBufferedFragmentCount(), buffered);
    EXPECT_EQ(mController->pending(), mController->parsed.back() + 1);
  });
  settle();
  EXPECT_EQ(files().ranges(name).size(), before);
  EXPECT_TRUE(
      log.waitFor("Request for fragment past end of Manifest ( 9) for track uri " + mUrl.toString(),
                  test::kPoolTimeout));
}

TEST_F(ProgressiveControllerTest, ARetryContinuesFromTheBytesReceived) {
  const std::string name = "c-retry.m4a";
  files().add(name, sMoovFront, test::withSteps({"pass", "404", "pass"}));
  LogCapture log;
  startController(name);

  // The second range fails: an error fragment ends the buffer and the error is raised.
  ASSERT_TRUE(waitOnMain([this] { return !mErrors.empty(); }));
  EXPECT_EQ(mErrors[0].getCode(), Error::kContentNotFound);
  EXPECT_TRUE(log.waitFor("Fragment request failed with error: ", test::kPoolTimeout));
  ASSERT_TRUE(waitOnMain([this] {
    const Fragment::Ptr newest = mController->last();
    return newest && newest->getError().isError();
  }));
  int32_t failedIndex = -1;
  onMain([&] {
    const Fragment::Ptr newest = mController->last();
    ASSERT_TRUE(newest);
    EXPECT_TRUE(newest->getError().isError());
    failedIndex = newest->getIndex();
    mController->retryPendingFragment();
    EXPECT_EQ(mController->pending(), failedIndex);
    EXPECT_FALSE(mController->has(failedIndex));
  });
  ASSERT_TRUE(waitOnMain([&] { return files().ranges(name).size() >= 3; }));
  const std::vector<std::string> ranges = files().ranges(name);
  EXPECT_EQ(ranges[0], "bytes=0-131071");
  EXPECT_EQ(rangeOf(ranges[1]).first, 131072);
  EXPECT_EQ(rangeOf(ranges[2]).first, 131072) << "the retry did not go on from the bytes received";

  // The whole track arrives, without a gap.
  for (int32_t index = 0; index < 6; ++index) {
    const Fragment::Ptr fragment = take(index);
    ASSERT_TRUE(fragment);
    EXPECT_FALSE(fragment->getError().isError()) << index;
  }
  EXPECT_TRUE(waitOnMain([this] { return mController->isBufferedToEnd(); }));
}

// The reader has met the failure and the track fails on it: a notice that
// the network is back (any answer that succeeds elsewhere sends one) must
// not fetch the rest of the file for no one, whose fragments would then
// reach a reader that has stopped.
TEST_F(ProgressiveControllerTest, AFailureTheReaderMetIsNotFetchedAgain) {
  const std::string name = "c-failed-for-good.m4a";
  files().add(name, sMoovFront, test::withSteps({"pass", "404", "pass"}));
  startController(name);
  ASSERT_TRUE(waitOnMain([this] {
    const Fragment::Ptr newest = mController->last();
    return newest && newest->getError().isError();
  }));
  settle();
  const size_t before = files().ranges(name).size();
  onMain([&] {
    // As the reader takes them: every fragment up to the failure, then the failure.
    const int32_t failedIndex = mController->last()->getIndex();
    Error met(Error::kNoError);
    for (int32_t index = 0; index <= failedIndex; ++index) {
      Fragment::Ptr fragment;
      met = mController->getFragment(index, fragment);
      ASSERT_TRUE(fragment) << index;
    }
    EXPECT_EQ(met.getCode(), Error::kContentNotFound);
    // What the notice of a restored network does.
    if (mController->shouldRetryPendingFragment()) mController->retryPendingFragment();
  });
  // What the notice posted has run: a resumed download would be on its way.
  settle();
  bool asked = true;
  test::runOn(Dispatcher::kIOThread, [&] { asked = mParser->isTransferInFlight(); });
  EXPECT_FALSE(asked) << "the file was asked for again after the track failed";
  settle();
  EXPECT_EQ(files().ranges(name).size(), before);
  onMain([this] { EXPECT_EQ(mController->getBufferedFragmentCount(), 0u); });
}

TEST_F(ProgressiveControllerTest, ANewStreamingUrlTakesOverTheDownload) {
  const std::string first = "c-url-a.m4a";
  const std::string second = "c-url-b.m4a";
  const std::string third = "c-url-c.m4a";
  for (const std::string& name : {first, second, third}) files().add(name, sMoovFront);
  startController(first);
  ASSERT_TRUE(
      waitOnMain([this] { return mController->getBufferedDurationMs() >= kInitialTargetMs; }));
  waitUntilIdle();
  const std::vector<std::string> fromFirst = files().ranges(first);

  // Without reload only the URL changes; the next range comes from it.
  onMain([&] {
    mManifest->setStreamingURI(URI(files().httpUrl(second)));
    mController->setManifest(mManifest, false);
  });
  settle();
  EXPECT_TRUE(files().ranges(second).empty());
  take(0);
  ASSERT_TRUE(waitOnMain([&] { return !files().ranges(second).empty(); }));
  EXPECT_EQ(rangeOf(files().ranges(second)[0]).first, rangeOf(fromFirst.back()).second + 1);
  EXPECT_EQ(files().ranges(first).size(), fromFirst.size());
  waitUntilQuiet(second);

  // With reload the download resumes at once from the new URL.
  onMain([&] {
    mManifest->setStreamingURI(URI(files().httpUrl(third)));
    mController->setManifest(mManifest, true);
  });
  ASSERT_TRUE(waitOnMain([&] { return !files().ranges(third).empty(); }));
  EXPECT_EQ(rangeOf(files().ranges(third)[0]).first,
            rangeOf(files().ranges(second).back()).second + 1);
}

TEST_F(ProgressiveControllerTest, AForbiddenUrlFailsAndAsksForARefreshAtMostOncePerWindow) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  const std::string name = "c-forbidden.m4a";
  files().add(name, sMoovFront, test::withSteps({"pass", "403"}));
  startController(name);
  // The first refusal always asks; the track hears it on the main thread.
  ASSERT_TRUE(waitOnMain([this] { return mRefreshes == 1; }));

  // Refused again inside the window: no second refresh.
  {
    LogCapture log;
    advanceClock(899);
    onMain([this] { mController->setManifest(mManifest, true); });
    ASSERT_TRUE(log.waitFor("Ignoring refused request", test::kPoolTimeout));
    settle();
    onMain([this] { EXPECT_EQ(mRefreshes, 1); });
  }

  // After the window the refusal asks again.
  advanceClock(2);
  onMain([this] { mController->setManifest(mManifest, true); });
  ASSERT_TRUE(waitOnMain([this] { return mRefreshes == 2; }));
  EXPECT_EQ(files().ranges(name).size(), 4u);
  // Nothing renews the URL yet: each refusal fails the track as well.
  ASSERT_TRUE(waitOnMain([this] { return mErrors.size() == 3u; }));
  onMain([this] {
    for (const Error& error : mErrors) EXPECT_EQ(error.getCode(), Error::kFragmentRequestFailed);
  });
}

}  // namespace
}  // namespace plenkor
