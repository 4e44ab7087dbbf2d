#include "streaming/PacketReader.h"

#include "support/DecodeMedia.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ReaderHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::DecodeMedia;

constexpr const char* kDashTrack = "zeln_dash://track.invalid/song";
constexpr const char* kProgressiveTrack = "https://media.invalid/song.mp4";

// What the reader told through its signals, in order.
struct SignalLog {
  explicit SignalLog(PacketReader& reader) {
    reader.mFragmentChangedSignal.connect(
        [this](uint32_t index, bool moved, bool seeking, int32_t) {
          events.push_back("changed " + std::to_string(index) + (moved ? " moved" : "") +
                           (seeking ? " seeking" : ""));
        });
    reader.mLoadFailedSignal.connect([this](const Error& error) {
      events.push_back("failed " + std::to_string(error.getCode()));
    });
    reader.mStallSignal.connect(
        [this](bool stalled) { events.push_back(stalled ? "stall" : "unstall"); });
    reader.mStallResumeSignal.connect([this] { events.push_back("stall-resume"); });
    reader.mSeekFinishedSignal.connect([this](int64_t position) {
      events.push_back("seek-finished " + std::to_string(position));
    });
    reader.mSeekResumeSignal.connect([this] { events.push_back("seek-resume"); });
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

class PacketReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sMedia = new DecodeMedia();
    sPath = sMedia->makeFragmentedAac("tone.mp4", 220500);
  }
  static void TearDownTestSuite() {
    delete sMedia;
    sMedia = nullptr;
  }

  void SetUp() override {
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
    open(kDashTrack, nullptr);
  }

  void open(const std::string& uri, const std::shared_ptr<GaplessInfo>& info) {
    reader.reset();
    track = test::buildTrack(sPath, uri, info);
    ASSERT_GE(track.fragments.size(), 4u);
    controller = std::make_shared<test::HarnessController>(TrackURI(uri), track.manifest);
    reader = std::make_shared<PacketReader>(track.manifest, controller, 0);
    signals = std::make_unique<SignalLog>(*reader);
  }

  // Delivers fragment 0 and loads it as the first fragment.
  void start() {
    controller->bufferQuietly(track.fragments[0]);
    Error result(Error::kUnknown);
    reader->loadFirstFragment(
        [&result](const Error& error, const TrackComponentFetchResults&) { result = error; });
    ASSERT_EQ(result.getCode(), Error::kNoError);
  }

  // Reads until the reader gives nothing; the packets' times.
  std::vector<int64_t> readAll() {
    std::vector<int64_t> times;
    while (auto packet = reader->readPacket()) times.push_back(packet->getTimestampMs());
    return times;
  }

  static std::vector<int64_t> timesOf(const Fragment::Ptr& fragment) {
    std::vector<int64_t> times;
    for (const auto& packet : fragment->getPackets()) times.push_back(packet->getTimestampMs());
    return times;
  }

  static DecodeMedia* sMedia;
  static std::string sPath;
  // The reader and its controller belong to the main pool; the test's thread
  // plays it, calling them directly.
  test::PoolRole mainThread{Dispatcher::kMainThread};
  LogLevelGuard levelGuard;
  test::BuiltTrack track;
  std::shared_ptr<test::HarnessController> controller;
  std::shared_ptr<PacketReader> reader;
  std::unique_ptr<SignalLog> signals;
};

DecodeMedia* PacketReaderTest::sMedia = nullptr;
std::string PacketReaderTest::sPath;

TEST_F(PacketReaderTest, ReadsEveryPacketAndStallsUntilTheNextFragmentArrives) {
  start();
  EXPECT_EQ(signals->take(), std::vector<std::string>{"changed 0"});
  EXPECT_EQ(readAll(), timesOf(track.fragments[0]));
  EXPECT_FALSE(reader->isAtLastPacket());
  EXPECT_EQ(signals->take(), std::vector<std::string>{"stall"});

  for (size_t i = 1; i < track.fragments.size(); ++i) {
    controller->deliver(track.fragments[i]);
    EXPECT_EQ(signals->take(),
              (std::vector<std::string>{"unstall", "changed " + std::to_string(i) + " moved",
                                        "stall-resume"}));
    EXPECT_EQ(readAll(), timesOf(track.fragments[i]));
    if (i + 1 < track.fragments.size()) {
      EXPECT_EQ(signals->take(), std::vector<std::string>{"stall"});
    }
  }
  EXPECT_TRUE(signals->take().empty());
  EXPECT_TRUE(reader->isAtLastPacket());
  LogCapture log;
  EXPECT_FALSE(reader->readPacket());
  EXPECT_EQ(log.containing("Cannot read packet because end of track reached").size(), 1u);
  EXPECT_EQ(reader->getPosition(), track.fragments.back()->getPackets().back()->getTimestampMs());
}

TEST_F(PacketReaderTest, FirstFragmentArrivingLaterCompletesTheLoad) {
  int completions = 0;
  Error result(Error::kUnknown);
  reader->loadFirstFragment([&](const Error& error, const TrackComponentFetchResults&) {
    ++completions;
    result = error;
  });
  EXPECT_EQ(completions, 0);
  controller->deliver(track.fragments[0]);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(result.getCode(), Error::kNoError);
  EXPECT_EQ(reader->getCurrentCodecContext(), track.fragments[0]->getCodecContext());
}

TEST_F(PacketReaderTest, ErrorsBeforeTheFirstFragmentAreReportedOnce) {
  int completions = 0;
  Error result(Error::kUnknown);
  reader->loadFirstFragment([&](const Error& error, const TrackComponentFetchResults&) {
    ++completions;
    result = error;
  });
  const Error failure(Error::kFragmentRequestFailed);
  controller->deliver(test::copyFragment(track.fragments[0], 0, failure));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(result.getCode(), Error::kFragmentRequestFailed);
  LogCapture log;
  controller->deliver(test::copyFragment(track.fragments[0], 0, failure));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(log.containing("Received more than one error fragment before getting the correct "
                           "first fragment")
                .size(),
            1u);
}

TEST_F(PacketReaderTest, ABufferedErrorFragmentFailsTheReader) {
  start();
  readAll();
  signals->take();
  controller->deliver(
      test::copyFragment(track.fragments[1], 1, Error(Error::kDRMDecryptionFailed)));
  EXPECT_EQ(signals->take(),
            (std::vector<std::string>{"failed " + std::to_string(Error::kDRMDecryptionFailed)}));
  EXPECT_FALSE(reader->getCurrentCodecContext());
  EXPECT_FALSE(reader->readPacket());
}

// A plain file whose download fails in its last fragment hands on the
// packets that arrived, as that fragment cut short, then an error fragment
// past the last locator. The reader may reach the cut fragment's end before
// or after the error fragment is buffered; either way the track fails once,
// and never ends as if whole.
TEST_F(PacketReaderTest, AFailureAfterTheLastFragmentCutShortFailsTheTrackInEitherOrder) {
  for (const bool failureFirst : {false, true}) {
    SCOPED_TRACE(failureFirst ? "failure buffered before the end is read"
                              : "end read before the failure is buffered");
    open(kProgressiveTrack, nullptr);
    controller->loadsPastFailures = false;
    start();
    readAll();
    const size_t last = track.fragments.size() - 1;
    for (size_t i = 1; i < last; ++i) {
      controller->deliver(track.fragments[i]);
      readAll();
    }
    signals->take();
    const Fragment::Ptr cut = test::copyFragment(track.fragments[last], static_cast<int32_t>(last),
                                                 Error(Error::kNoError));
    cut->setCutShort(true);
    const Error failure(Error::kPartialContentResponseFailed);
    const Fragment::Ptr failed =
        test::copyFragment(track.fragments[last], static_cast<int32_t>(last + 1), failure);
    controller->deliver(cut);
    if (failureFirst) controller->deliver(failed);
    EXPECT_EQ(readAll(), timesOf(track.fragments[last]));
    EXPECT_FALSE(reader->isAtLastPacket());
    if (!failureFirst) controller->deliver(failed);
    const std::string failedEvent = "failed " + std::to_string(failure.getCode());
    const std::vector<std::string> events = signals->take();
    EXPECT_EQ(std::count(events.begin(), events.end(), failedEvent), 1)
        << ::testing::PrintToString(events);
    EXPECT_FALSE(reader->readPacket());
  }
}

TEST_F(PacketReaderTest, AFragmentWithoutPacketsEndsItInsteadOfReadingPastIt) {
  start();
  readAll();
  signals->take();
  controller->bufferQuietly(
      Fragment::create(track.fragments[1]->getCodecContext(), 1, 0, 2, Error(Error::kNoError)));
  controller->deliver(track.fragments[2]);
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->getTimestampMs(), track.fragments[2]->getPackets().front()->getTimestampMs());
}

TEST_F(PacketReaderTest, ARedeliveredFragmentRestartsAtItsFirstPacket) {
  start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->readPacket());
  signals->take();
  controller->redeliver(test::copyFragment(track.fragments[0], 0, Error(Error::kNoError)));
  EXPECT_EQ(signals->take(), std::vector<std::string>{"changed 0"});
  EXPECT_EQ(readAll(), timesOf(track.fragments[0]));
  // Fragments of other indexes are ignored.
  controller->redeliver(track.fragments[3]);
  EXPECT_TRUE(signals->take() == std::vector<std::string>{"stall"});
}

TEST_F(PacketReaderTest, SeekWithinTheCurrentFragmentKeepsIt) {
  start();
  controller->bufferQuietly(track.fragments[1]);  // enough buffered for a settle
  signals->take();
  const auto& packets = track.fragments[0]->getPackets();
  // A packet's time is its start cut to whole ms: 1 ms on is inside it,
  // where its own time may lie inside the packet before.
  const int64_t held = packets[10]->getTimestampMs();
  const int64_t target = held + 1;
  bool fragmentChanged = true;
  EXPECT_TRUE(reader->seek(target, true, fragmentChanged));
  EXPECT_FALSE(fragmentChanged);
  EXPECT_EQ(signals->take(), (std::vector<std::string>{"seek-finished " + std::to_string(held),
                                                       "seek-resume", "unstall"}));
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->getTimestampMs(), held);
  EXPECT_EQ(controller->getFragmentCalls, 1);
}

TEST_F(PacketReaderTest, SettleSeekToAFragmentStartWarmsUpWithItsFirstPacket) {
  start();
  controller->bufferQuietly(track.fragments[2]);
  controller->bufferQuietly(track.fragments[3]);
  const int64_t start = track.fragments[2]->getStartTimeMs();
  bool fragmentChanged = false;
  LogCapture log;
  EXPECT_TRUE(reader->seek(start, true, fragmentChanged));
  EXPECT_TRUE(fragmentChanged);
  EXPECT_EQ(log.containing("seek to the first packet of a fragment").size(), 1u);
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->getTimestampMs(), track.fragments[2]->getPackets()[1]->getTimestampMs());
}

// With the fragment before at hand as a warm-up, a settle seek into the
// first packet of a fragment starts there, its audio before the target cut
// by the decoder; a target before that packet (whole ms round its start
// down) lies in the last packet of the fragment before, which comes first.
// The same seek given again, the warm-up taken, warms with that fragment
// again.
TEST_F(PacketReaderTest, ASettleSeekIntoAFirstPacketStartsFromTheTargetsPacket) {
  const int64_t firstMs = track.fragments[2]->getStartTimeMs();
  // The media's packets start off the whole ms.
  ASSERT_TRUE(track.fragments[2]->startsAfter(firstMs));
  const struct {
    const char* name;
    int64_t targetMs;
    bool fromBefore;  // the first packet read is the fragment before's last
  } cases[] = {
      {"inside the first packet", firstMs + 1, false},
      {"before the first packet", firstMs, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    open(kDashTrack, nullptr);
    const Fragment::Ptr before = track.fragments[1];
    const Fragment::Ptr entered = track.fragments[2];
    start();
    controller->bufferQuietly(entered);
    controller->bufferQuietly(track.fragments[3]);
    controller->warmupFragment = before;
    for (const char* round : {"sought", "sought again"}) {
      SCOPED_TRACE(round);
      bool fragmentChanged = false;
      EXPECT_TRUE(reader->seek(each.targetMs, true, fragmentChanged));
      controller->warmupFragment.reset();
      std::shared_ptr<Packet> packet = reader->readPacket();
      ASSERT_TRUE(packet);
      const Fragment::Ptr& holder = each.fromBefore ? before : entered;
      EXPECT_EQ(packet, each.fromBefore ? before->getPackets().back() : entered->getPackets()[0]);
      EXPECT_EQ(reader->seekCutOfLastPacket(), holder->toStreamTime(each.targetMs));
      if (each.fromBefore) {
        packet = reader->readPacket();
        EXPECT_EQ(packet, entered->getPackets()[0]);
        EXPECT_FALSE(reader->seekCutOfLastPacket());
      }
    }
  }
}

TEST_F(PacketReaderTest, SeekIntoAnUnbufferedFragmentWaitsForIt) {
  start();
  signals->take();
  const int64_t target = track.fragments[3]->getPackets()[5]->getTimestampMs();
  bool fragmentChanged = false;
  EXPECT_FALSE(reader->seek(target, false, fragmentChanged));
  EXPECT_TRUE(fragmentChanged);
  EXPECT_EQ(signals->take(), std::vector<std::string>{"stall"});
  EXPECT_FALSE(reader->readPacket());
  controller->deliver(track.fragments[3]);
  EXPECT_EQ(signals->take(),
            (std::vector<std::string>{"unstall", "changed 3 moved", "stall-resume"}));
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->getTimestampMs(), target);
}

// A settling seek placed in its fragment waits for more to be buffered; once
// that is there, the seek is told finished before its first packet goes
// out, not after the audio from the landing was made: whoever waits for it
// would otherwise seek there again over audio already heard.
TEST_F(PacketReaderTest, ASettlingSeekIsToldFinishedBeforeItsFirstPacketGoesOut) {
  start();
  signals->take();
  const int64_t target = track.fragments[2]->getPackets()[5]->getTimestampMs();
  bool fragmentChanged = false;
  EXPECT_FALSE(reader->seek(target, true, fragmentChanged));
  controller->deliver(track.fragments[2]);
  EXPECT_TRUE(reader->isSeekPending());
  EXPECT_FALSE(reader->readPacket()) << "nothing buffered after the landing yet";
  signals->take();
  // More arrives while nobody was told.
  controller->bufferQuietly(track.fragments[3]);
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  // The packet that holds the target, cut there by the decoder.
  EXPECT_LE(packet->getTimestampMs(), target);
  EXPECT_FALSE(reader->isSeekPending());
  EXPECT_EQ(signals->take(),
            (std::vector<std::string>{"seek-finished " + std::to_string(packet->getTimestampMs()),
                                      "seek-resume", "unstall"}));
}

TEST_F(PacketReaderTest, SeekBeyondTheEndLandsInTheLastFragment) {
  start();
  const auto& last = track.fragments.back();
  controller->bufferQuietly(last);
  bool fragmentChanged = false;
  EXPECT_TRUE(reader->seek(track.manifest->getDurationMs() + 60000, true, fragmentChanged));
  EXPECT_TRUE(fragmentChanged);
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  // After the last packet there is nothing: the reader sits on it.
  EXPECT_EQ(packet->getTimestampMs(), last->getPackets().back()->getTimestampMs());
  EXPECT_FALSE(reader->readPacket());
  EXPECT_TRUE(reader->isAtLastPacket());
}

TEST_F(PacketReaderTest, SeekToAnUnmappedTimeIsIgnoredOnAStreamedTrack) {
  start();
  track.manifest->setDurationMs(track.manifest->getDurationMs() +
                                60000);  // maps less than it lasts
  const int64_t before = reader->getPosition();
  LogCapture log;
  bool fragmentChanged = true;
  EXPECT_FALSE(reader->seek(track.manifest->getDurationMs() - 1000, false, fragmentChanged));
  EXPECT_FALSE(fragmentChanged);
  EXPECT_EQ(log.containing("for non-progressive track.").size(), 1u);
  EXPECT_EQ(reader->getPosition(), before);
  EXPECT_TRUE(reader->readPacket());
}

TEST_F(PacketReaderTest, ProgressiveSeekBeyondTheMappedPartIsRememberedUntilItsFragmentArrives) {
  open(kProgressiveTrack, nullptr);
  start();
  // The manifest maps only the first two fragments so far.
  std::vector<FragmentLocator> mapped(track.manifest->getFragments(0).begin(),
                                      track.manifest->getFragments(0).begin() + 2);
  track.manifest->setLocators(mapped);
  signals->take();
  const int64_t target = track.fragments[3]->getPackets()[4]->getTimestampMs();
  bool fragmentChanged = false;
  LogCapture log;
  EXPECT_FALSE(reader->seek(target, false, fragmentChanged));
  EXPECT_TRUE(fragmentChanged);
  EXPECT_EQ(log.containing("Received seek operation into an unknown fragment locator: ").size(),
            1u);
  EXPECT_EQ(signals->take(), std::vector<std::string>{"stall"});
  controller->deliver(track.fragments[2]);  // does not enclose the target: dropped
  EXPECT_FALSE(reader->readPacket());
  controller->deliver(track.fragments[3]);
  EXPECT_EQ(signals->take(),
            (std::vector<std::string>{"unstall", "changed 3 moved", "stall-resume"}));
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->getTimestampMs(), target);
}

TEST_F(PacketReaderTest, ClipRangeShiftsPositionsAndEndsTheTrackAtItsEnd) {
  auto info = std::make_shared<GaplessInfo>();
  info->gaplessStart = 2000;
  info->gaplessEnd = 4500;  // inside the last fragment
  open(kDashTrack, info);
  start();
  EXPECT_EQ(reader->getDuration(), track.manifest->getDurationMs());  // flag not set
  reader->setRangeFlag(true);
  EXPECT_EQ(reader->getDuration(), 2500);
  for (const auto& fragment : track.fragments) {
    if (fragment->getIndex() > 0) controller->bufferQuietly(fragment);
  }
  bool fragmentChanged = false;
  ASSERT_TRUE(reader->seek(0, false, fragmentChanged));
  auto packet = reader->readPacket();
  ASSERT_TRUE(packet);
  EXPECT_GE(packet->getTimestampMs(), 2000);
  EXPECT_LT(packet->getTimestampMs(), 2030);
  EXPECT_EQ(reader->getPosition(), packet->getTimestampMs() - 2000);

  int64_t last = 0;
  while (auto next = reader->readPacket()) last = next->getTimestampMs();
  // The first packet at or after the clip's end is still handed out; on the
  // last fragment the track ends after it although more packets follow.
  EXPECT_GE(last, 4500);
  EXPECT_LT(last, 4530);
  EXPECT_LT(last, track.fragments.back()->getPackets().back()->getTimestampMs());
  EXPECT_TRUE(reader->isAtLastPacket());
}

TEST_F(PacketReaderTest, EnteringAFragmentThatAsksForWarmUpAsksForThePreviousOne) {
  start();
  readAll();
  Fragment::Ptr next = test::copyFragment(track.fragments[1], 1, Error(Error::kNoError));
  next->setFollowsWarmup(true);
  controller->warmupFragment = track.fragments[0];
  LogCapture log;
  controller->deliver(next);
  ASSERT_EQ(controller->warmupRequests.size(), 1u);
  EXPECT_EQ(controller->warmupRequests[0], std::make_pair(0, next->getQualityIndex()));
  EXPECT_EQ(
      log.containing("warm the codec with the last packets of fragment:#0 at quality: ").size(),
      1u);
}

}  // namespace
}  // namespace plenkor
