/*
 * Checks how a TrackFactory decides whether a URI may play and how it turns one into a builder and
 * a Track. The parameterised suite calls checkPlayability for each table row under a fake network
 * type and compares both the error code and the warnings logged. The other suite creates tracks
 * inside onMain with callbacks that collect into the fixture, and reads the outcome once onMain
 * has returned. Its TestFactory swaps one row of the builder table, empties another and counts how
 * often the table is filled.
 */
#include "tracks/TrackFactory.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "core/TrackSchemes.h"
#include "network/NetworkStatus.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

struct PlayabilityCase {
  const char* uri;
  bool wifiOnly;
  bool offline;
  const char* networkType;
  Error::Code expected;
  const char* line;  // the one warning expected, or nullptr for none
};

// Readable case names in test listings.
void PrintTo(const PlayabilityCase& c, std::ostream* os) {
  *os << c.uri << (c.wifiOnly ? " wifi-only" : "") << (c.offline ? " offline" : "") << " over "
      << c.networkType;
}

class PlayabilityTest : public TracksFixture,
                        public ::testing::WithParamInterface<PlayabilityCase> {};

TEST_P(PlayabilityTest, AnswersByOfflineModeAndWifiOnlyStreaming) {
  const PlayabilityCase& c = GetParam();
  NetworkStatus::initialize();
  // The fake has to be in place before checkPlayability runs, so that the answer depends on the
  // row and not on the network of the machine running the test.
  NetworkStatus::setProvider(std::make_shared<FakeNetworkProvider>(c.networkType));
  LogCapture log;
  TrackFactory factory;
  EXPECT_EQ(factory.checkPlayability(c.wifiOnly, TrackURI(c.uri), c.offline).getCode(), c.expected);
  // Both kinds of warning are counted whatever the row expects. A row without a line thus demands
  // silence, and a row with one also demands that the other kind did not appear beside it.
  const size_t offlineLines = log.containing(" cannot play due to offline mode").size();
  const size_t wifiLines =
      log.containing(" cannot play due to unsupported streaming ability").size();
  if (c.line == nullptr) {
    EXPECT_EQ(offlineLines + wifiLines, 0u);
  } else {
    EXPECT_EQ(log.containing(std::string("Track ") + c.uri + c.line).size(), 1u);
    EXPECT_EQ(offlineLines + wifiLines, 1u);
  }
}

constexpr char kOffline[] = " cannot play due to offline mode";
constexpr char kWifi[] = " cannot play due to unsupported streaming ability";

// The third row meets both obstacles, offline mode and wifi-only over CELLULAR, and expects only
// the offline answer, so offline mode takes precedence. The fourth shows that offline mode blocks
// a stream even when the network type is WIFI. An UNKNOWN network does not count as a missing
// wifi: that row plays although wifiOnly is set.
INSTANTIATE_TEST_SUITE_P(
    Table, PlayabilityTest,
    ::testing::Values(
        PlayabilityCase{"file:///music/a.flac", true, true, "CELLULAR", Error::kNoError, nullptr},
        PlayabilityCase{"zeln_downloaded://B000ITEM", true, true, "CELLULAR", Error::kNoError,
                        nullptr},
        PlayabilityCase{"zeln://B000ITEM", true, true, "CELLULAR", Error::kNetworkUnavailable,
                        kOffline},
        PlayabilityCase{"zeln://B000ITEM", false, true, "WIFI", Error::kNetworkUnavailable,
                        kOffline},
        PlayabilityCase{"https://cdn.test/a.m4a", true, false, "CELLULAR", Error::kWiFiRequired,
                        kWifi},
        PlayabilityCase{"https://cdn.test/a.m4a", true, false, "WIFI", Error::kNoError, nullptr},
        PlayabilityCase{"https://cdn.test/a.m4a", true, false, "UNKNOWN", Error::kNoError, nullptr},
        PlayabilityCase{"https://cdn.test/a.m4a", false, false, "CELLULAR", Error::kNoError,
                        nullptr}));

// A factory whose "https" row makes the test builder.
class TestFactory : public TrackFactory {
 public:
  int registrations = 0;

 protected:
  void registerTrackBuilders() override {
    ++registrations;
    // The base fills the table first, so the two rows written afterwards are the ones that stay.
    TrackFactory::registerTrackBuilders();
    mBuilderMakers[kHttpsScheme] = makerFor<DrivenBuilder>();
    // A scheme of the table left without a builder.
    mBuilderMakers[kLiveUrlScheme] = TrackBuilderMaker();
  }
};

class TrackFactoryTest : public TracksFixture {
 protected:
  // The callbacks capture the fixture, so they may only be called while the test is still running.
  TrackBuilder::SuccessCallback onSuccess() {
    return [this](Track::Ptr, std::shared_ptr<PrebufferController>) { ++mSuccesses; };
  }
  TrackBuilder::FailureCallback onFailure() {
    return [this](const TrackKey& key, const Error& error) { mFailures.emplace_back(key, error); };
  }

  int mSuccesses = 0;
  std::vector<std::pair<TrackKey, Error>> mFailures;
};

// A wrongly cased scheme, a URI with nothing after its scheme and an unknown scheme are all turned
// away before the builder table matters: the attempt is logged, but neither the missing-builder
// line nor the failure callback follows.
TEST_F(TrackFactoryTest, InvalidUrisGiveNoTrackAndNoCallback) {
  LogCapture log;
  onMain([&] {
    TrackFactory factory;
    for (const char* text : {"HTTPS://cdn.test/a.m4a", "zeln://", "gopher://host/a"}) {
      EXPECT_FALSE(factory.createTrack(TrackURI(text), TrackConfig(), onSuccess(), onFailure()))
          << text;
    }
  });
  EXPECT_TRUE(mFailures.empty());
  EXPECT_EQ(log.containing("Creating track uri ").size(), 3u);
  EXPECT_TRUE(log.containing("No track builder is available").empty());
}

TEST_F(TrackFactoryTest, ASchemeWithoutABuilderFailsWithUnsupportedUri) {
  LogCapture log;
  const TrackURI uri("liveurl://cdn.test/a.mpd");
  onMain([&] {
    TestFactory factory;
    EXPECT_FALSE(factory.createTrack(uri, TrackConfig(), onSuccess(), onFailure()));
  });
  ASSERT_EQ(mFailures.size(), 1u);
  // The callback must carry the key of the URI that was asked for, which is why the URI is built
  // once outside the lambda and reused for the comparison.
  EXPECT_EQ(mFailures[0].first.getSequenceId(), uri.getSequenceId());
  EXPECT_EQ(mFailures[0].second.getCode(), Error::kUnsupportedUri);
  EXPECT_EQ(
      log.containing("No track builder is available for this uri:liveurl://cdn.test/a.mpd").size(),
      1u);
  EXPECT_EQ(log.containing("Creating track uri liveurl://cdn.test/a.mpd with sequence ID " +
                           std::to_string(uri.getSequenceId()))
                .size(),
            1u);
}

TEST_F(TrackFactoryTest, ARegisteredBuilderMakesTheTrackAndTheTableIsFilledOnce) {
  onMain([&] {
    TestFactory factory;
    const TrackURI uri("https://cdn.test/a.m4a");
    Track::Ptr track = factory.createTrack(uri, TrackConfig(), onSuccess(), onFailure());
    // A fatal assertion returns from the lambda only; the check after onMain still runs.
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getSequenceId(), uri.getSequenceId());
    EXPECT_TRUE(factory.createTrackBuilder(TrackURI("https://cdn.test/b.m4a"), TrackConfig(),
                                           onSuccess(), onFailure()));
    EXPECT_FALSE(factory.createTrackBuilder(TrackURI("liveurl://cdn.test/b.mpd"), TrackConfig(),
                                            onSuccess(), onFailure()));
    // Three requests have gone through this factory, the last for the emptied row, and none of
    // them filled the table again.
    EXPECT_EQ(factory.registrations, 1);

    // The table belongs to the instance: a second factory fills its own, where a shared one would
    // leave this count at 0.
    TestFactory other;
    EXPECT_TRUE(other.createTrackBuilder(uri, TrackConfig(), onSuccess(), onFailure()));
    EXPECT_EQ(other.registrations, 1);

    // Live streams have their builder.
    TrackFactory real;
    for (const char* live : {"liveurl://cdn.test/b.mpd", "livemcid://catalogue/L1"}) {
      EXPECT_TRUE(real.createTrackBuilder(TrackURI(live), TrackConfig(), onSuccess(), onFailure()))
          << live;
    }
  });
  // The liveurl request above got no builder, yet nothing was recorded here: createTrack reports a
  // missing builder through the callback, createTrackBuilder just returns nothing.
  EXPECT_TRUE(mFailures.empty());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
