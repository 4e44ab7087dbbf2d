// A Track's adaptive-bitrate accounting: "Track.FragmentChanged" for every
// fragment its reader moves to, bit-rate switches and the spans played at
// each bit rate, stalls, seeks, and the quality setting.
#include "tracks/Track.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "support/LogCapture.h"
#include "tracks/TrackFragmentChangedEvent.h"

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Each ABR event as its name and its flex attributes.
class AbrEventRecorder : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (event.getName().rfind("PlenkorABR", 0) == 0)
      events.push_back({event.getName(), event.getAttributes()});
  }
  struct Recorded {
    std::string name;
    MetricsEvent::Attributes attributes;
    std::string at(const std::string& key) const {
      const auto found = attributes.find(key);
      return found == attributes.end() ? std::string("(none)") : found->second;
    }
  };
  std::vector<Recorded> events;

 private:
  std::mutex mMutex;
};

// A number as the flex attributes write it, whole or with a ".0".
bool isNumber(const std::string& text, int64_t value) {
  try {
    return std::stod(text) == static_cast<double>(value);
  } catch (const std::exception&) {
    return false;
  }
}

class TrackPlayTimeAccountingTest : public TracksFixture {
 protected:
  void SetUp() override {
    TracksFixture::SetUp();
    Metrics::setReporter(mRecorder);
  }
  void TearDown() override {
    Metrics::shutdown();
    TracksFixture::TearDown();
  }

  // A DASH track with a decoder that has its codec context (initialised).
  Track::Ptr makeTrack(QualitySetting setting, const std::string& uri = "zeln://B000TRACK") {
    TrackConfig config;
    config.qualitySetting = setting;
    Track::Ptr track = Track::create(TrackURI(uri), config);
    track->manifestState().setManifest(std::make_shared<FakeManifest>());
    mDecoder->codecContext = true;
    track->setComponents(mDecoder);
    return track;
  }
  // The reader moves on at `positionMs`, decoding at `bitrate`.
  void fragmentAt(int64_t positionMs, int32_t bitrate, uint32_t index, bool newFragment = true,
                  bool viaSeek = false) {
    mDecoder->positionMs = positionMs;
    mDecoder->bitrate = bitrate;
    mDecoder->mFragmentChangedSignal(index, newFragment, viaSeek, PlayerAudioQuality::High);
  }

  std::shared_ptr<AbrEventRecorder> mRecorder = std::make_shared<AbrEventRecorder>();
  std::shared_ptr<FakeDecoder> mDecoder = std::make_shared<FakeDecoder>();
};

TEST_F(TrackPlayTimeAccountingTest, SwitchesEndSpansAndTheSummaryCountsWhatHappened) {
  std::vector<std::vector<int32_t>> announced;
  auto subscription = Broker::subscribe(
      EventNames::kTrackFragmentChanged,
      [&](const AnyArgs& values) {
        const auto v = TrackFragmentChangedEvent::read(values);
        announced.push_back({std::get<0>(v), static_cast<int32_t>(std::get<1>(v)), std::get<3>(v),
                             std::get<4>(v), std::get<5>(v)});
      },
      Dispatcher::kMainThread);
  LogCapture log;
  int32_t sequenceId = 0;
  onMain([&] {
    Track::Ptr track = makeTrack(QualitySetting::kAdaptive);
    sequenceId = track->getSequenceId();
    fragmentAt(0, 256000, 0);             // the first bit rate: taken, no switch
    fragmentAt(10000, 256000, 1, false);  // announced again: nothing
    fragmentAt(20000, 128000, 2);         // a switch: the 256k span ends
    mDecoder->positionMs = 25000;
    track->onStall();
    EXPECT_EQ(mDecoder->rebuffers, 1);
    // A backward seek that took effect at once closes and reopens the spans.
    mDecoder->positionMs = 30000;
    mDecoder->seekMoves = true;
    track->seek(5000, true);
    mDecoder->positionMs = 15000;
    track->reportAbrSummary();
    EXPECT_EQ(track->playTime().getBitrateSwitchCount(), 1);
    EXPECT_EQ(track->playTime().getStallCount(), 1);
  });
  drain(Dispatcher::kMainThread);
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[0], (std::vector<int32_t>{sequenceId, 0, false, true, 256000}));
  EXPECT_EQ(announced[1], (std::vector<int32_t>{sequenceId, 1, false, false, 256000}));
  EXPECT_EQ(announced[2], (std::vector<int32_t>{sequenceId, 2, false, true, 128000}));
  EXPECT_EQ(log.containing("bitrate switching from 256000 to 128000").size(), 1u);
  EXPECT_EQ(log.containing("Track has been played at bitrate 256000 for 20000").size(), 1u);

  // 256k for 20 s; 128k from 20 s to the seek at 30 s and from its landing
  // at 5 s to 15 s; 40 s in all, the jump itself not counted.
  ASSERT_EQ(mRecorder->events.size(), 3u);
  EXPECT_EQ(mRecorder->events[0].name, "PlenkorABRBitrateChanged");
  EXPECT_EQ(mRecorder->events[0].at("flexStr1"), "zeln");
  EXPECT_TRUE(isNumber(mRecorder->events[0].at("flexNum1"), 20000));
  EXPECT_TRUE(isNumber(mRecorder->events[0].at("flexNum2"), 256000));
  EXPECT_EQ(mRecorder->events[1].name, "PlenkorABRBitrateChanged");
  EXPECT_TRUE(isNumber(mRecorder->events[1].at("flexNum1"), 20000));
  EXPECT_TRUE(isNumber(mRecorder->events[1].at("flexNum2"), 128000));
  EXPECT_EQ(mRecorder->events[2].name, "PlenkorABREnded");
  EXPECT_TRUE(isNumber(mRecorder->events[2].at("flexNum1"), 40000));
  EXPECT_TRUE(isNumber(mRecorder->events[2].at("flexNum2"), 1));  // switches
  EXPECT_TRUE(isNumber(mRecorder->events[2].at("flexNum3"), 1));  // stalls
  EXPECT_TRUE(isNumber(mRecorder->events[2].at("flexNum4"), 1));  // backward seeks
}

TEST_F(TrackPlayTimeAccountingTest, WithFixedQualitySwitchesCountButNothingIsReported) {
  LogCapture log;
  onMain([&] {
    Track::Ptr track = makeTrack(QualitySetting::kFixedBitrate);
    fragmentAt(0, 256000, 0);
    fragmentAt(20000, 128000, 1);
    mDecoder->positionMs = 25000;
    track->onStall();
    track->reportAbrSummary();
    EXPECT_EQ(track->playTime().getBitrateSwitchCount(), 1);
    EXPECT_EQ(track->playTime().getStallCount(), 1);
    EXPECT_EQ(mDecoder->rebuffers, 0);  // only automatic quality rebuffers
  });
  EXPECT_EQ(log.containing("bitrate switching from 256000 to 128000").size(), 1u);
  EXPECT_TRUE(log.containing("Track has been played at bitrate").empty());
  EXPECT_TRUE(mRecorder->events.empty());
}

TEST_F(TrackPlayTimeAccountingTest, StallsAtTheStartOrDuringASeekCountNothing) {
  onMain([&] {
    Track::Ptr track = makeTrack(QualitySetting::kAdaptive);
    mDecoder->positionMs = 0;
    track->onStall();
    mDecoder->positionMs = 4000;
    mDecoder->seekPending = true;
    track->onStall();
    EXPECT_EQ(track->playTime().getStallCount(), 0);
    EXPECT_EQ(mDecoder->rebuffers, 0);
  });
}

// A seek that must wait for its fragment is accounted when the reader
// announces that fragment as reached by the seek, not when it was asked.
TEST_F(TrackPlayTimeAccountingTest, ADeferredSeekIsAccountedWhenItsFragmentArrives) {
  onMain([&] {
    Track::Ptr track = makeTrack(QualitySetting::kAdaptive);
    fragmentAt(0, 256000, 0);
    mDecoder->positionMs = 30000;
    mDecoder->seekDeferred = true;
    track->seek(120000, true);
    // The fragment the seek waited for arrives.
    fragmentAt(120000, 256000, 12, true, true);
    mDecoder->positionMs = 130000;
    track->reportAbrSummary();
  });
  ASSERT_EQ(mRecorder->events.size(), 2u);
  // 30 s before the seek, 10 s after its landing.
  EXPECT_TRUE(isNumber(mRecorder->events[0].at("flexNum1"), 40000));
  EXPECT_TRUE(isNumber(mRecorder->events[1].at("flexNum1"), 40000));
  EXPECT_TRUE(isNumber(mRecorder->events[1].at("flexNum4"), 0));
}

TEST_F(TrackPlayTimeAccountingTest, QualityChangesActOnInitialisedDashTracksOnly) {
  onMain([&] {
    // Other kinds of track neither store nor pass on the setting.
    for (const char* uri : {"hlsurl://cdn.test/a.m3u8", "https://cdn.test/a.m4a", "file:///a.flac",
                            "zeln_downloaded://B000TRACK"}) {
      Track::Ptr track = makeTrack(QualitySetting::kAdaptive, uri);
      track->setQualitySetting(QualitySetting::kFixedBitrate);
      EXPECT_EQ(track->playTime().getQualitySetting(), QualitySetting::kAdaptive) << uri;
    }
    EXPECT_TRUE(mDecoder->qualitySettings.empty());

    // A DASH track not initialised yet only stores it.
    mDecoder->codecContext = false;
    Track::Ptr pending = Track::create(TrackURI("dashurl://cdn.test/a.mpd"), TrackConfig());
    pending->setComponents(mDecoder);
    pending->setQualitySetting(QualitySetting::kBufferOccupancy);
    EXPECT_EQ(pending->playTime().getQualitySetting(), QualitySetting::kBufferOccupancy);
    EXPECT_TRUE(mDecoder->qualitySettings.empty());
  });
  EXPECT_TRUE(mRecorder->events.empty());

  onMain([&] {
    Track::Ptr track = makeTrack(QualitySetting::kAdaptive);
    fragmentAt(0, 256000, 0);
    mDecoder->positionMs = 10000;
    track->setQualitySetting(QualitySetting::kFixedBitrate);  // leaves automatic: summary
    EXPECT_EQ(mRecorder->events.size(), 2u);
    track->setQualitySetting(QualitySetting::kBufferOccupancy);  // from 1: nothing
    EXPECT_EQ(mRecorder->events.size(), 2u);
    // Back to automatic: a new period from the controller's buffered end.
    mDecoder->bufferedEndMs = 50000;
    track->setQualitySetting(QualitySetting::kAdaptive);
    EXPECT_EQ(mDecoder->qualitySettings, (std::vector<int32_t>{1, 2, 0}));
    mDecoder->positionMs = 60000;
    track->reportAbrSummary();
  });
  ASSERT_EQ(mRecorder->events.size(), 4u);
  EXPECT_TRUE(isNumber(mRecorder->events[1].at("flexNum1"), 10000));
  EXPECT_EQ(mRecorder->events[3].name, "PlenkorABREnded");
  EXPECT_TRUE(isNumber(mRecorder->events[3].at("flexNum1"), 10000));
}

}  // namespace
}  // namespace test
}  // namespace plenkor
