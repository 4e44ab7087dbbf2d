/*
 * Drives Track through a FakeDecoder, whose fields set what it reports and whose signals the tests
 * raise by hand, and checks what Track answers, forwards or publishes. Tracks are made, used and
 * dropped inside onMain, which waits for its lambda, so locals can be captured by reference.
 * Events reach Broker handlers on the main pool, so the test that records them drains that pool
 * before comparing.
 */
#include "tracks/Track.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"
#include "tracks/TrackEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class TrackTest : public TracksFixture {};

TEST_F(TrackTest, ABareTrackAnswersItsDefaults) {
  LogCapture log;
  onMain([&] {
    Track::Ptr track = Track::create(TrackURI("zeln://B000ITEM"), TrackConfig());
    track->setError(Error(Error::kNetworkUnavailable));
    EXPECT_EQ(track->getPlaybackPosition(), 0);
    EXPECT_EQ(track->getDuration(), 0);
    EXPECT_EQ(track->getBitrate(), 0);
    EXPECT_FALSE(track->isInitialized());
    EXPECT_FALSE(track->isAtLastPacket());
    EXPECT_EQ(track->getPrebufferState(), "NONE");
    EXPECT_EQ(track->manifestState().getBestAvailableQuality(), PlayerAudioQuality::Unknown);
    EXPECT_EQ(track->getError().getCode(), Error::kNetworkUnavailable);
    EXPECT_FALSE(track->getAudioAttributes().downloadedTrack);
    EXPECT_TRUE(track->isDash());
    EXPECT_FALSE(track->isLive());
    // Without a decoder, resume has to log the message counted below; a count of exactly 1 means
    // notifyPaused does not add another.
    track->resume(1000);
    track->notifyPaused();
  });
  EXPECT_EQ(log.containing("Trying to resume when Track has not yet been initialized").size(), 1u);
}

TEST_F(TrackTest, InitialisationLatchesOnTheFirstCodecContext) {
  onMain([&] {
    Track::Ptr track = Track::create(TrackURI("https://cdn.test/a.m4a"), TrackConfig());
    auto decoder = std::make_shared<FakeDecoder>();
    track->setComponents(decoder);
    EXPECT_FALSE(track->isInitialized());
    decoder->codecContext = true;
    // This is the only call on the track while codecContext is true, so the query itself has to
    // record the initialisation. Otherwise the check after the flag drops back to false would
    // fail.
    EXPECT_EQ(track->getPrebufferState(), "PARTIAL");
    decoder->codecContext = false;
    EXPECT_TRUE(track->isInitialized());
  });
}

TEST_F(TrackTest, ReaderAndDecoderSignalsBecomeEvents) {
  std::vector<int32_t> failedIds;
  std::vector<int64_t> seekPositions;
  std::vector<AudioAttributes> attributeEvents;
  auto failed = Broker::subscribe(
      EventNames::kTrackPlaybackFailed,
      [&](const AnyArgs& v) {
        failedIds.push_back(std::get<0>(TrackPlaybackFailedEvent::read(v)).getSequenceId());
      },
      Dispatcher::kMainThread);
  auto seeks = Broker::subscribe(
      EventNames::kTrackSeekFinished,
      [&](const AnyArgs& v) {
        seekPositions.push_back(std::get<0>(TrackSeekFinishedEvent::read(v)));
      },
      Dispatcher::kMainThread);
  auto attributes = Broker::subscribe(
      EventNames::kTrackAudioAttributesChanged,
      [&](const AnyArgs& v) {
        attributeEvents.push_back(std::get<0>(TrackAudioAttributesChangedEvent::read(v)));
      },
      Dispatcher::kMainThread);

  const TrackURI uri("https://cdn.test/a.m4a");
  // Made outside the lambda so that it outlives the track and can still raise a signal once the
  // track is gone.
  auto decoder = std::make_shared<FakeDecoder>();
  onMain([&] {
    Track::Ptr track = Track::create(uri, TrackConfig());
    track->setComponents(decoder);
    // A load failure counts even before prepareForPlayback and gives the first of the two ids
    // expected below.
    decoder->mLoadFailedSignal(Error(Error::kFragmentRequestFailed));
    // The decoder's failures count only once the track is current.
    decoder->mDecoderFailureSignal(Error(Error::kDecodeFailed));
    track->prepareForPlayback();
    EXPECT_EQ(decoder->raisedToMax, 1);
    decoder->mDecoderFailureSignal(Error(Error::kDecodeFailed));
    decoder->mSeekFinishedSignal(4200);

    AudioAttributes first;
    first.bitrate = 256000;
    decoder->attributesCallback(first);  // stored without an event
    AudioAttributes second = first;
    second.bitrate = 320000;
    decoder->attributesCallback(second);
    EXPECT_EQ(track->getAudioAttributes().bitrate, 320000);
  });
  // Signals raised after the Track is gone reach nothing.
  onMain([&] { decoder->mLoadFailedSignal(Error(Error::kFragmentRequestFailed)); });
  // The handlers run on the main pool, so without this wait the vectors could be read before they
  // are filled.
  drain(Dispatcher::kMainThread);
  // Four failures are raised but two ids arrive: the decoder failure before prepareForPlayback and
  // the load failure after the track is dropped add none.
  EXPECT_EQ(failedIds, (std::vector<int32_t>{uri.getSequenceId(), uri.getSequenceId()}));
  EXPECT_EQ(seekPositions, std::vector<int64_t>{4200});
  ASSERT_EQ(attributeEvents.size(), 1u);
  EXPECT_EQ(attributeEvents[0].bitrate, 320000);
}

TEST_F(TrackTest, SeekingCountsBackwardSeeksEvenWhenRefused) {
  onMain([&] {
    Track::Ptr track = Track::create(TrackURI("https://cdn.test/a.m4a"), TrackConfig());
    auto decoder = std::make_shared<FakeDecoder>();
    track->setComponents(decoder);
    decoder->positionMs = 60000;
    decoder->seekResult = false;
    // From 60000 to 1000 is backward, so the count goes to 1 although the decoder refuses the
    // seek.
    EXPECT_FALSE(track->seek(1000, true));
    EXPECT_EQ(track->playTime().getBackwardSeekCount(), 1);
    decoder->seekResult = true;
    // seekMoves is off, so the fake still reports 60000; 90000 is therefore forward and the count
    // stays at 1.
    EXPECT_TRUE(track->seek(90000, true));
    EXPECT_EQ(track->playTime().getBackwardSeekCount(), 1);

    track->seekToClipStart();  // no clip range
    // The two entries are the seeks to 1000 and 90000; with clipStartMs at 0, seekToClipStart asks
    // the decoder for nothing.
    EXPECT_EQ(decoder->seeks.size(), 2u);
    decoder->clipStartMs = 2000;
    track->seekToClipStart();
    ASSERT_EQ(decoder->seeks.size(), 3u);
    EXPECT_EQ(decoder->seeks.back(), (std::pair<int64_t, bool>{0, false}));

    track->resume(5000);
    // resume seeks with notify false and reaches the decoder although codecContext is still false
    // here.
    EXPECT_EQ(decoder->seeks.back(), (std::pair<int64_t, bool>{5000, false}));
    EXPECT_EQ(decoder->resumed, 1);
  });
}

TEST_F(TrackTest, DownloadedAndLiveTracks) {
  onMain([&] {
    Track::Ptr downloaded = Track::create(TrackURI("zeln_downloaded://B000ITEM"), TrackConfig());
    EXPECT_TRUE(downloaded->getAudioAttributes().downloadedTrack);
    EXPECT_FALSE(downloaded->isDash());

    Track::Ptr live = Track::create(TrackURI("liveurl://cdn.test/live.mpd"), TrackConfig());
    auto decoder = std::make_shared<FakeDecoder>();
    // Not zero, so that the 0 expected below shows that a live track does not pass on the
    // decoder's duration.
    decoder->durationMs = 180000;
    live->setComponents(decoder);
    EXPECT_TRUE(live->isLive());
    EXPECT_EQ(live->getDuration(), 0);
  });
}

TEST_F(TrackTest, LoudnessPrefersTheAnchorValueUnlessTheSettingSaysOtherwise) {
  struct Case {
    std::optional<double> anchor;
    std::optional<double> program;
    bool useAnchor;
    std::optional<double> expected;
  };
  // The setting decides only which value is preferred: with useAnchor false, -9.0 and -11.0 give
  // -11.0, but an anchor of -9.0 alone still gives -9.0. With neither value the result is nullopt,
  // not a number.
  const Case cases[] = {
      {-9.0, -11.0, true, -9.0},
      {std::nullopt, -11.0, true, -11.0},
      {-9.0, -11.0, false, -11.0},
      {-9.0, std::nullopt, false, -9.0},
      {std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Lives until the end of this pass, so each row's track is made and queried under its own
    // setting.
    ScopedSettings settings(std::string("{\"zarnel\":{\"device\":{\"useAnchorLoudness\":") +
                            (c.useAnchor ? "true" : "false") + "}}}");
    onMain([&] {
      Track::Ptr track = Track::create(TrackURI("zeln://B000ITEM"), TrackConfig());
      auto manifest = std::make_shared<FakeManifest>();
      manifest->setAnchorLoudness(c.anchor);
      manifest->setProgramLoudness(c.program);
      track->manifestState().setManifest(manifest);
      EXPECT_EQ(track->manifestState().getLoudness(), c.expected);
    });
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
