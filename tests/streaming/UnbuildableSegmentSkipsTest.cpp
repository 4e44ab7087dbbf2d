#include "streaming/UnbuildableSegmentSkips.h"

#include "core/Error.h"
#include "metrics/Metrics.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/StorageTestSupport.h"
#include "support/StreamingTestDoubles.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int64_t kSpanMs = 4000;

// A manifest of `count` fragments of 4 s each, of which only the first
// `mapped` have a locator: asking for another throws, as a real manifest's
// lookup does.
class SpanManifest : public test::TestManifest {
 public:
  SpanManifest(int32_t count, int32_t mapped) : TestManifest(count * kSpanMs, count) {
    for (int32_t index = 0; index < mapped; ++index) {
      FragmentLocator locator;
      locator.startTimeMs = index * kSpanMs;
      locator.endTimeMs = (index + 1) * kSpanMs;
      mLocators.push_back(locator);
    }
  }

  FragmentLocator getFragment(int32_t index, int32_t /*qualityIndex*/) const override {
    if (index < 0 || static_cast<size_t>(index) >= mLocators.size()) {
      throw std::out_of_range("no such fragment");
    }
    return mLocators[static_cast<size_t>(index)];
  }

 private:
  std::vector<FragmentLocator> mLocators;
};

class UnbuildableSegmentSkipsTest : public ::testing::Test {
 protected:
  void SetUp() override { Metrics::setReporter(reporter); }
  void TearDown() override { Metrics::shutdown(); }

  static Fragment::Ptr failedFragment(int32_t index, Error::Code code) {
    return Fragment::create(nullptr, index, 0, 0, Error(code));
  }

  test::PoolRole mainThread{Dispatcher::kMainThread};
  std::shared_ptr<test::RecordingReporter> reporter = std::make_shared<test::RecordingReporter>();
  std::shared_ptr<SpanManifest> manifest = std::make_shared<SpanManifest>(8, 8);
  std::shared_ptr<test::TestController> controller =
      std::make_shared<test::TestController>(TrackURI("zeln_dash://track.invalid/song"), manifest);
  UnbuildableSegmentSkips skips{controller.get()};
};

// Only segments that arrived but could not be made into packets are passed
// over, the first and the last as well as any other; a pass empties the
// fragment, asks the controller to load on and is told in a metric.
TEST_F(UnbuildableSegmentSkipsTest, OnlyUnbuildableSegmentsArePassedOver) {
  const auto unmapped = std::make_shared<SpanManifest>(8, 2);
  struct Case {
    const char* what;
    int32_t index;
    Error::Code code;
    const TrackManifest* manifest;
    bool passed;
  };
  const Case cases[] = {
      {"a file format error", 1, Error::kFileFormat, manifest.get(), true},
      {"no audio stream", 1, Error::kAudioStreamNotFound, manifest.get(), true},
      {"a decode failure", 1, Error::kDecodeFailed, manifest.get(), true},
      {"a builder failure", 1, Error::kFragmentBuilderFailed, manifest.get(), true},
      {"a builder that did not start", 1, Error::kFragmentBuilderInitFailed, manifest.get(), true},
      {"a fragment not built", 1, Error::kFragmentNotBuilt, manifest.get(), true},
      {"a stall", 1, Error::kStalling, manifest.get(), false},
      {"a read failure", 1, Error::kFileReadFailed, manifest.get(), false},
      {"a network failure", 1, Error::kNetworkRequestFailed, manifest.get(), false},
      {"the first fragment", 0, Error::kFileFormat, manifest.get(), true},
      {"the last fragment", 7, Error::kFileFormat, manifest.get(), true},
      {"no manifest", 1, Error::kFileFormat, nullptr, false},
      {"a fragment the manifest does not map", 4, Error::kFileFormat, unmapped.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnbuildableSegmentSkips fresh(controller.get());
    Fragment::Ptr fragment = failedFragment(c.index, c.code);
    const int loadsBefore = controller->loadMoreCount;
    const size_t reportsBefore = reporter->named("PlenkorFragmentSkipped").size();
    EXPECT_EQ(fresh.passOver(fragment, Error(c.code), c.manifest), c.passed);
    EXPECT_EQ(fragment == nullptr, c.passed);
    EXPECT_EQ(controller->loadMoreCount - loadsBefore, c.passed ? 1 : 0);
    EXPECT_EQ(reporter->named("PlenkorFragmentSkipped").size() - reportsBefore, c.passed ? 1u : 0u);
  }
  Fragment::Ptr none;
  EXPECT_FALSE(skips.passOver(none, Error(Error::kFileFormat), manifest.get()));
}

// The run of passed-over audio fails the track once it would reach 10 s, and
// a built fragment starts it afresh.
TEST_F(UnbuildableSegmentSkipsTest, ARunOfTenSecondsFailsTheTrackUntilAFragmentIsBuilt) {
  LogCapture logs;
  const Error error(Error::kDecodeFailed);
  for (int32_t index : {1, 2}) {
    Fragment::Ptr fragment = failedFragment(index, Error::kDecodeFailed);
    EXPECT_TRUE(skips.passOver(fragment, error, manifest.get())) << index;
  }
  Fragment::Ptr third = failedFragment(3, Error::kDecodeFailed);
  EXPECT_FALSE(skips.passOver(third, error, manifest.get()));
  EXPECT_TRUE(third);
  EXPECT_EQ(logs.containing("Skipped fragment #").size(), 2u);
  EXPECT_EQ(
      logs.containing("Segments that cannot be built for 12000 ms running; the track fails at "
                      "fragment #3")
          .size(),
      1u);

  skips.endRun(3, false, 16000);
  EXPECT_TRUE(skips.passOver(third, error, manifest.get()));
  EXPECT_EQ(controller->loadMoreCount, 3);
}

// Refused packets count the audio they held, not their fragment's span: the
// refused packets of one fragment are told together once the next fragment
// decodes (or its packets are refused), or at the track's last packet, and
// the 10 s rule counts missing audio.
TEST_F(UnbuildableSegmentSkipsTest, RefusedPacketsCountTheirOwnAudioToldOncePerFragment) {
  LogCapture logs;
  const Error error(Error::kDecodeFailed);
  const Fragment::Ptr first = failedFragment(1, Error::kNoError);
  const Fragment::Ptr second = failedFragment(2, Error::kNoError);
  // 3 s of refused packets in fragment 1, with audio decoded between them,
  // and 2 s in fragment 2: 5 s, well under the rule although the two
  // fragments span 8 s.
  for (int packet = 0; packet < 3; ++packet) {
    EXPECT_TRUE(skips.passOverUndecodable(*first, 4000 + 1000 * packet, 1000000, false, error,
                                          manifest.get()));
    skips.endRun(1, false, 8000);
  }
  EXPECT_TRUE(reporter->named("PlenkorFragmentSkipped").empty());
  for (int packet = 0; packet < 2; ++packet) {
    EXPECT_TRUE(skips.passOverUndecodable(*second, 8000 + 1000 * packet, 1000000, false, error,
                                          manifest.get()));
  }
  EXPECT_EQ(logs.containing("Skipped fragment #1 (4000-8000 ms)").size(), 1u);
  EXPECT_EQ(logs.containing(", 3000 ms of audio").size(), 1u);
  skips.endRun(3, false, 16000);
  EXPECT_EQ(logs.containing("Skipped fragment #2 (8000-12000 ms)").size(), 1u);
  EXPECT_EQ(logs.containing(", 2000 ms of audio").size(), 1u);
  EXPECT_EQ(reporter->named("PlenkorFragmentSkipped").size(), 2u);
  EXPECT_EQ(logs.containing("Skipped fragment #").size(), 2u);

  // The track's last packet refused is passed over and told at once: the
  // track ends without it.
  const Fragment::Ptr last = failedFragment(7, Error::kNoError);
  EXPECT_TRUE(skips.passOverUndecodable(*last, 30000, 500000, false, error, manifest.get()));
  EXPECT_TRUE(skips.passOverUndecodable(*last, 30500, 500000, true, error, manifest.get()));
  EXPECT_EQ(logs.containing("Skipped fragment #7 (28000-32000 ms)").size(), 1u);
  EXPECT_EQ(logs.containing(", 1000 ms of audio").size(), 1u);
  skips.endRun(7, true, 32000);

  // 10 s of refused audio in a row fails the track, and so does a refusal
  // without a manifest to place it.
  for (int packet = 0; packet < 9; ++packet) {
    EXPECT_TRUE(skips.passOverUndecodable(*first, 4000 + 1000 * packet, 1000000, false, error,
                                          manifest.get()));
  }
  EXPECT_FALSE(skips.passOverUndecodable(*first, 13000, 1000000, false, error, manifest.get()));
  skips.endRun(2, false, 12000);
  EXPECT_FALSE(skips.passOverUndecodable(*second, 8000, 10000, false, error, nullptr));
}

// A fragment read while it is still being cut: its first refused packet
// lies in a copy of two packets, the others in the whole fragment of four,
// whose first packet was heard. Three of the four are lost, not all of it.
TEST_F(UnbuildableSegmentSkipsTest, AFragmentReadInGrowingCopiesIsToldByWhatItLost) {
  LogCapture logs;
  const Error error(Error::kDecodeFailed);
  const Fragment::Ptr whole = failedFragment(3, Error::kNoError);
  for (int64_t ms = 12000; ms < 16000; ms += 1000) whole->addPacket(ms, nullptr);
  const Fragment::Ptr copy = failedFragment(3, Error::kNoError);
  for (int64_t ms = 12000; ms < 14000; ms += 1000) copy->addPacket(ms, nullptr);
  EXPECT_TRUE(skips.passOverUndecodable(*copy->snapshotSoFar(), 13000, 1000000, false, error,
                                        manifest.get()));
  EXPECT_TRUE(skips.passOverUndecodable(*whole, 14000, 1000000, false, error, manifest.get()));
  EXPECT_TRUE(skips.passOverUndecodable(*whole, 15000, 1000000, false, error, manifest.get()));
  skips.endRun(4, false, 20000);
  EXPECT_EQ(logs.containing("Skipped fragment #3 (12000-16000 ms)").size(), 1u);
  EXPECT_EQ(logs.containing(", 3000 ms of audio").size(), 1u);
}

// Segments cut at codec frames run longer than a list of round durations:
// the last one, which holds what is left, is told from where the audio
// before it ended, moved as far after the list as the audio decoded last,
// over a run of skips as well; another segment is told by the list.
TEST_F(UnbuildableSegmentSkipsTest, TheLastSegmentIsToldFromWhereTheAudioBeforeItEnded) {
  const Error error(Error::kFileFormat);
  const struct {
    const char* what;
    int32_t decoded;  // the fragment decoded last
    int64_t decodedEndMs;
    std::vector<int32_t> skipped;
    const char* told;  // of the last one skipped
  } cases[] = {
      {"the last right after", 6, 28150, {7}, "Skipped fragment #7 (28150-32000 ms)"},
      {"the last after a run", 5, 24150, {6, 7}, "Skipped fragment #7 (28150-32000 ms)"},
      {"an end before the list", 6, 27900, {7}, "Skipped fragment #7 (28000-32000 ms)"},
      {"a drift of a segment or more", 6, 32000, {7}, "Skipped fragment #7 (28000-32000 ms)"},
      {"a middle one", 4, 20150, {5}, "Skipped fragment #5 (20000-24000 ms)"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    LogCapture logs;
    UnbuildableSegmentSkips fresh(controller.get());
    fresh.endRun(each.decoded, false, each.decodedEndMs);
    for (int32_t index : each.skipped) {
      Fragment::Ptr fragment = failedFragment(index, Error::kFileFormat);
      EXPECT_TRUE(fresh.passOver(fragment, error, manifest.get()));
    }
    EXPECT_EQ(logs.containing(each.told).size(), 1u);
  }
}

}  // namespace
}  // namespace plenkor
