/*
 * Drives a PlayQueue whose factory is a recording double, so the tests can tell from the recorded
 * calls which entries were built, in what order and with which settings. The fixture also collects
 * what the queue reports through its ready and failed callbacks and its failure signal. Every call
 * to the queue runs inside onMain. Results that arrive through published events are checked after
 * a drain of the main pool, since they are delivered there as later tasks. Entries and builds are
 * compared by sequence id.
 */
#include "tracks/PlayQueue.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "decode/Filter.h"
#include "network/NetworkStallEvents.h"
#include "network/NetworkStatus.h"
#include "streaming/PlayQueueEvents.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Chooses the equalizer layout and is not itself a band count: the first test finds 10 bands in a
// config built from this 1.
constexpr int32_t kTenBands = 1;

// Failures are kept in two lists because the queue has two ways to report them: an invalid anchor
// comes through the signal, a refused retry through the failure callback.
class PlayQueueTest : public TracksFixture {
 protected:
  void SetUp() override {
    TracksFixture::SetUp();
    onMain([this] {
      auto factory = std::make_unique<RecordingFactory>();
      // Both handles are taken before the factory is moved into the queue, because the local
      // pointer is empty afterwards.
      mFactory = factory.get();
      mCalls = factory->calls;
      mQueue = std::make_unique<PlayQueue>(kTenBands, std::move(factory));
      mQueue->setOnTrackReady([this](Track::Ptr track, std::shared_ptr<PrebufferController>) {
        mReady.push_back(track);
      });
      mQueue->setOnTrackFailed(
          [this](const TrackKey& key, const Error& error) { mFailed.emplace_back(key, error); });
      mQueue->mPlaybackFailedSignal.connect(
          [this](const TrackKey& key, const Error& error) { mSignalled.emplace_back(key, error); });
    });
  }

  void TearDown() override {
    // The queue goes first and on the main pool, while the base fixture still stands and the
    // members its callbacks write to still exist.
    onMain([this] { mQueue.reset(); });
    TracksFixture::TearDown();
  }

  static std::vector<TrackURI> makeUris(int count, const std::string& scheme = "https") {
    std::vector<TrackURI> uris;
    for (int i = 0; i < count; ++i) {
      uris.emplace_back(scheme + "://cdn.test/track" + std::to_string(i) + ".m4a");
    }
    return uris;
  }

  std::vector<int32_t> queuedIds() const {
    std::vector<int32_t> ids;
    for (const PlayQueueEntry& entry : mQueue->getPlaySequence())
      ids.push_back(entry.entry.sequenceId);
    return ids;
  }

  // True means that the entry holds a track, which may also be a failed one put there without any
  // factory call.
  std::vector<bool> builtFlags() const {
    std::vector<bool> built;
    for (const PlayQueueEntry& entry : mQueue->getPlaySequence())
      built.push_back(bool(entry.track));
    return built;
  }

  // Reads the factory's record, not the queue, so a track that next() has already taken out still
  // counts. Tests clear the record to see only the builds from that point on.
  std::vector<int32_t> builtIds() const {
    std::vector<int32_t> ids;
    for (const RecordingFactory::Call& call : *mCalls) ids.push_back(call.uri.getSequenceId());
    return ids;
  }

  static std::vector<int32_t> idsOf(const std::vector<TrackURI>& uris) {
    std::vector<int32_t> ids;
    for (const TrackURI& uri : uris) ids.push_back(uri.getSequenceId());
    return ids;
  }

  // Borrowed from mQueue, which owns the factory: it dangles once the queue is reset.
  RecordingFactory* mFactory = nullptr;
  // Shared with the factory, so the record can still be read after the queue and its factory are
  // gone.
  std::shared_ptr<std::vector<RecordingFactory::Call>> mCalls;
  std::unique_ptr<PlayQueue> mQueue;
  std::vector<Track::Ptr> mReady;
  std::vector<std::pair<TrackKey, Error>> mFailed;
  std::vector<std::pair<TrackKey, Error>> mSignalled;
};

TEST_F(PlayQueueTest, ReplacingBuildsNothingAndEachPreparationBuildsOneEntryFromTheFront) {
  const std::vector<TrackURI> uris = makeUris(3);
  onMain([&] {
    mQueue->replaceTracks(uris);
    EXPECT_TRUE(mCalls->empty());
    EXPECT_EQ(queuedIds(), idsOf(uris));

    mQueue->prepareNextTracks();
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[0].getSequenceId()});
    EXPECT_EQ(builtFlags(), (std::vector<bool>{true, false, false}));

    // Two entries are still unbuilt, so the first two calls build them and the third must leave
    // the record at three builds.
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();  // everything built: nothing more to do
    EXPECT_EQ(builtIds(), idsOf(uris));
    EXPECT_EQ(builtFlags(), (std::vector<bool>{true, true, true}));
    // The queue's settings reach every build.
    EXPECT_EQ((*mCalls)[0].config.downloadQuality, 0);
    EXPECT_EQ((*mCalls)[0].config.equalizerSettings.bands.size(), 10u);
  });
}

TEST_F(PlayQueueTest, EnqueueAtAMiddleAnchorReplacesWhatFollowedIt) {
  const std::vector<TrackURI> uris = makeUris(5);
  const std::vector<TrackURI> added = makeUris(2, "http");
  onMain([&] {
    mQueue->replaceTracks(uris);
    // Entries 3 and 4 are dropped and the two new ones take their place: 0 1 2 3 4 becomes 0 1 2 a
    // b. The last argument is the playing track's sequence id, and 0 stands for none.
    mQueue->enqueue(uris[2], added, 0);
    EXPECT_EQ(queuedIds(), (std::vector<int32_t>{uris[0].getSequenceId(), uris[1].getSequenceId(),
                                                 uris[2].getSequenceId(), added[0].getSequenceId(),
                                                 added[1].getSequenceId()}));
    // The front was unbuilt, so the enqueue started building it.
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[0].getSequenceId()});
    EXPECT_TRUE(mSignalled.empty());
  });
}

TEST_F(PlayQueueTest, EnqueueAtThePlayingTrackReplacesTheWholeQueue) {
  const std::vector<TrackURI> uris = makeUris(3);
  const std::vector<TrackURI> added = makeUris(2, "http");
  onMain([&] {
    mQueue->replaceTracks(uris);
    // next() builds the front and takes it out, so the queue holds only entries 1 and 2 when the
    // enqueue names entry 0. The anchor is found through the playing id instead, and as everything
    // queued comes after it, everything is replaced.
    Track::Ptr playing = mQueue->next();
    ASSERT_TRUE(playing);
    mQueue->enqueue(uris[0], added, playing->getSequenceId());
    EXPECT_EQ(queuedIds(), idsOf(added));
    EXPECT_EQ(builtIds(),
              (std::vector<int32_t>{uris[0].getSequenceId(), added[0].getSequenceId()}));
  });
}

TEST_F(PlayQueueTest, EnqueueWithAnEmptyListCutsTheQueueAfterTheAnchor) {
  const std::vector<TrackURI> uris = makeUris(4);
  onMain([&] {
    mQueue->replaceTracks(uris);
    // The anchor itself stays: 0 1 2 3 cut at entry 1 leaves 0 1.
    mQueue->enqueue(uris[1], {}, 0);
    EXPECT_EQ(queuedIds(),
              (std::vector<int32_t>{uris[0].getSequenceId(), uris[1].getSequenceId()}));
  });
}

TEST_F(PlayQueueTest, EnqueueWithAnInvalidAnchorChangesNothingAndSignalsOnce) {
  LogCapture log;
  const std::vector<TrackURI> uris = makeUris(3);
  const TrackURI stranger("https://cdn.test/elsewhere.m4a");
  onMain([&] {
    mQueue->replaceTracks(uris);
    // The anchor is neither queued nor playing. The front is still unbuilt here, yet a rejected
    // enqueue must not start building it as an accepted one does.
    mQueue->enqueue(stranger, makeUris(2), 0);
    EXPECT_EQ(queuedIds(), idsOf(uris));
    EXPECT_TRUE(mCalls->empty());
    ASSERT_EQ(mSignalled.size(), 1u);
    EXPECT_EQ(mSignalled[0].first.getSequenceId(), stranger.getSequenceId());
    EXPECT_EQ(mSignalled[0].second.getCode(), Error::kInvalidAnchor);
  });
  EXPECT_EQ(
      log.containing("Invalid anchor for enqueue or anchor is not existed in the PlaySequence")
          .size(),
      1u);
}

TEST_F(PlayQueueTest, EnqueueBuildsAtOnceOnlyWhenTheQueueHadRunDry) {
  const std::vector<TrackURI> uris = makeUris(1);
  const std::vector<TrackURI> more = makeUris(2, "http");
  onMain([&] {
    mQueue->replaceTracks(uris);
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();  // finds everything built
    // The front is already built, so this build can't come from the rule for an unbuilt front. It
    // happens because the last preparation found nothing to do, and without it the new entry would
    // wait for another preparation.
    mQueue->enqueue(uris[0], {more[0]}, 0);
    EXPECT_EQ(builtIds(), (std::vector<int32_t>{uris[0].getSequenceId(), more[0].getSequenceId()}));
  });

  const std::vector<TrackURI> other = makeUris(3);
  onMain([&] {
    mCalls->clear();
    mQueue->replaceTracks(other);
    mQueue->prepareNextTracks();
    // The last preparation did build something, so the queue has not run dry. Entry 2 gives way to
    // the new one, and entry 1 and the new one both stay unbuilt until asked for.
    mQueue->enqueue(other[1], {more[1]}, 0);  // built front, unbuilt entries behind
    EXPECT_EQ(builtIds(), std::vector<int32_t>{other[0].getSequenceId()});
  });
}

TEST_F(PlayQueueTest, NextBuildsAnUnbuiltFrontFirstAndAnEmptyQueueGivesNothing) {
  const std::vector<TrackURI> uris = makeUris(2);
  onMain([&] {
    // An empty queue answers with a null track and with 0 as its front id, the same 0 that enqueue
    // takes when nothing is playing.
    EXPECT_FALSE(mQueue->next());
    EXPECT_EQ(mQueue->frontSequenceId(), 0);

    mQueue->replaceTracks(uris);
    Track::Ptr first = mQueue->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getSequenceId(), uris[0].getSequenceId());
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[0].getSequenceId()});
    EXPECT_EQ(queuedIds(), std::vector<int32_t>{uris[1].getSequenceId()});

    // A factory that makes no Track: a failed one stands in for it, so that
    // the failure is reported and the queue goes on instead of waiting.
    mFactory->returnNothing = true;
    const Track::Ptr failed = mQueue->next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->getSequenceId(), uris[1].getSequenceId());
    EXPECT_EQ(failed->getError().getCode(), Error::kUnsupportedUri);
    EXPECT_TRUE(mQueue->isEmpty());
  });
}

TEST_F(PlayQueueTest, RemoveContainsAndPreviousTrack) {
  const std::vector<TrackURI> uris = makeUris(4);
  onMain([&] {
    mQueue->replaceTracks(uris);
    EXPECT_TRUE(mQueue->contains(uris[3]));
    mQueue->remove(TrackURI("https://cdn.test/not-queued.m4a"));
    EXPECT_EQ(queuedIds(), idsOf(uris));
    // The named entry is kept and what stands before it goes: 0 1 2 3 becomes 2 3, with entry 2 as
    // the new front. A URI that is not queued, as above, changes nothing.
    mQueue->remove(uris[2]);
    EXPECT_EQ(queuedIds(),
              (std::vector<int32_t>{uris[2].getSequenceId(), uris[3].getSequenceId()}));
    EXPECT_FALSE(mQueue->contains(uris[0]));
    EXPECT_EQ(mQueue->frontSequenceId(), uris[2].getSequenceId());

    // previousTrack looks entries up by their track, so both must be built first. The front has
    // nothing before it and gives null.
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();
    const auto& sequence = mQueue->getPlaySequence();
    EXPECT_FALSE(mQueue->previousTrack(sequence[0].track));
    EXPECT_EQ(mQueue->previousTrack(sequence[1].track), sequence[0].track);
  });
}

TEST_F(PlayQueueTest, OfflineModeQueuesTheRefusalAndSwitchingItOffPreparesOnce) {
  std::vector<bool> published;
  auto subscription = Broker::subscribe(
      EventNames::kPlayQueueOfflineModeChanged,
      [&](const AnyArgs& values) {
        published.push_back(std::get<0>(PlayQueueOfflineModeChangedEvent::read(values)));
      },
      Dispatcher::kMainThread);
  LogCapture log;
  const std::vector<TrackURI> uris = makeUris(2);
  onMain([&] {
    mQueue->replaceTracks(uris);
    mQueue->setOfflineMode(true);
    // The refusal fills entry 0 with a failed track. The factory is not called and the failure
    // callback stays silent, as the error travels with the track.
    mQueue->prepareNextTracks();
    const Track::Ptr refused = mQueue->getPlaySequence()[0].track;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getError().getCode(), Error::kNetworkUnavailable);
    EXPECT_TRUE(mCalls->empty());
    EXPECT_TRUE(mFailed.empty());

    // Switching off runs one preparation. Entry 0 already holds its refused track, so the build
    // goes to entry 1.
    mQueue->setOfflineMode(false);
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[1].getSequenceId()});
  });
  // The subscriber runs on the main pool, so both events must have been delivered there before the
  // list is read.
  drain(Dispatcher::kMainThread);
  EXPECT_EQ(published, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.containing("Track creation error due to error ").size(), 1u);
  EXPECT_EQ(log.containing(" cannot play due to offline mode").size(), 1u);
}

TEST_F(PlayQueueTest, LocalAndDownloadedTracksPlayOffline) {
  onMain([&] {
    const std::vector<TrackURI> uris = {TrackURI("file:///music/a.flac"),
                                        TrackURI("zeln_downloaded://B000ITEM")};
    // Offline mode is on before anything is prepared, so both builds pass the check that refuses
    // an https track in the test above.
    mQueue->setOfflineMode(true);
    mQueue->replaceTracks(uris);
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();
    EXPECT_EQ(builtIds(), idsOf(uris));
  });
}

// The expected code also decides whether the factory may be called: kNoError means one build,
// anything else none.
struct WifiCase {
  const char* networkType;
  Error::Code expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the network type for a case
// instead of the struct's raw bytes.
void PrintTo(const WifiCase& c, std::ostream* os) { *os << c.networkType; }

class PlayQueueWifiTest : public PlayQueueTest, public ::testing::WithParamInterface<WifiCase> {};

TEST_P(PlayQueueWifiTest, WifiOnlyRefusesStreamingOnlyOverAMobileLink) {
  NetworkStatus::initialize();
  NetworkStatus::setProvider(std::make_shared<FakeNetworkProvider>(GetParam().networkType));
  const std::vector<TrackURI> uris = makeUris(1);
  onMain([&] {
    mQueue->setStreamOnWifiOnly(true);
    // createTrack is called directly, with nothing queued. A refusal still returns a track, which
    // holds the error, so the pointer alone does not tell the outcomes apart.
    Track::Ptr track = mQueue->createTrack(uris[0]);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getError().getCode(), GetParam().expected);
    EXPECT_EQ(mCalls->size(), GetParam().expected == Error::kNoError ? 1u : 0u);
  });
}

// Only CELLULAR is refused. A link of unknown type is let through like Wi-Fi and wired ones.
INSTANTIATE_TEST_SUITE_P(NetworkTypes, PlayQueueWifiTest,
                         ::testing::Values(WifiCase{"CELLULAR", Error::kWiFiRequired},
                                           WifiCase{"WIFI", Error::kNoError},
                                           WifiCase{"WIRED", Error::kNoError},
                                           WifiCase{"UNKNOWN", Error::kNoError}));

TEST_F(PlayQueueTest, LeavingWifiOnlyPreparesOnlyOnAMobileLink) {
  NetworkStatus::initialize();
  auto provider = std::make_shared<FakeNetworkProvider>("WIFI");
  NetworkStatus::setProvider(provider);
  std::vector<bool> published;
  auto subscription = Broker::subscribe(
      EventNames::kPlayQueueStreamOnWifiOnlyChanged,
      [&](const AnyArgs& values) {
        published.push_back(std::get<0>(PlayQueueStreamOnWifiOnlyChangedEvent::read(values)));
      },
      Dispatcher::kMainThread);
  const std::vector<TrackURI> uris = makeUris(2);
  onMain([&] {
    mQueue->replaceTracks(uris);
    // On Wi-Fi the restriction holds nothing back, so lifting it starts no build, though both
    // changes are still published.
    mQueue->setStreamOnWifiOnly(true);
    mQueue->setStreamOnWifiOnly(false);
    EXPECT_TRUE(mCalls->empty());

    // The same provider object stays installed and only its answer changes. Lifting the
    // restriction on a mobile link then prepares one entry, the front.
    provider->setType("CELLULAR");
    mQueue->setStreamOnWifiOnly(true);
    mQueue->setStreamOnWifiOnly(false);
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[0].getSequenceId()});
  });
  drain(Dispatcher::kMainThread);
  EXPECT_EQ(published, (std::vector<bool>{true, false, true, false}));
}

TEST_F(PlayQueueTest, NetworkRestoreRebuildsOnlyTracksThatFailedForLackOfNetwork) {
  const std::vector<TrackURI> uris = makeUris(3);
  Track::Ptr networkFailed;
  onMain([&] {
    mQueue->replaceTracks(uris);
    // One preparation builds one entry, so three calls are needed before entries 0 and 1 have
    // tracks to mark as failed. Clearing the record afterwards leaves only rebuilds in it.
    for (int i = 0; i < 3; ++i) mQueue->prepareNextTracks();
    const auto& sequence = mQueue->getPlaySequence();
    networkFailed = sequence[0].track;
    networkFailed->setError(Error(Error::kNetworkRequestFailed));
    sequence[1].track->setError(Error(Error::kFragmentRequestFailed));
    mCalls->clear();
  });
  NetworkStallRestoredEvent::publish();
  drain(Dispatcher::kMainThread);
  onMain([&] {
    EXPECT_EQ(builtIds(), std::vector<int32_t>{uris[0].getSequenceId()});
    const auto& sequence = mQueue->getPlaySequence();
    // networkFailed still holds the old track, so its address can't be reused and the comparison
    // proves that a new object took its place.
    EXPECT_NE(sequence[0].track, networkFailed);
    EXPECT_EQ(sequence[0].track, (*mCalls)[0].track);
    EXPECT_EQ(sequence[1].track->getError().getCode(), Error::kFragmentRequestFailed);
  });
}

TEST_F(PlayQueueTest, ARefusedRetryReportsTheRefusalAndKeepsTheFailedTrack) {
  const std::vector<TrackURI> uris = makeUris(1);
  onMain([&] {
    mQueue->replaceTracks(uris);
    mQueue->prepareNextTracks();
    mQueue->getPlaySequence()[0].track->setError(Error(Error::kNetworkRequestFailed));
    mCalls->clear();
    // Offline mode must come after the preparation, which would otherwise be refused itself and
    // leave no built track to fail.
    mQueue->setOfflineMode(true);
    // Unlike a refused preparation, a refused retry goes to the failure callback and leaves the
    // entry alone. The track keeps kNetworkRequestFailed, the kind of error that gets a track
    // rebuilt when the network returns.
    mQueue->retryFailedTracks();
    EXPECT_TRUE(mCalls->empty());
    ASSERT_EQ(mFailed.size(), 1u);
    EXPECT_EQ(mFailed[0].first.getSequenceId(), uris[0].getSequenceId());
    EXPECT_EQ(mFailed[0].second.getCode(), Error::kNetworkUnavailable);
    EXPECT_EQ(mQueue->getPlaySequence()[0].track->getError().getCode(),
              Error::kNetworkRequestFailed);
  });
}

TEST_F(PlayQueueTest, ToneAndEqualiserSettingsReachQueuedAndNewTracks) {
  // DASH tracks: only they take a quality setting.
  const std::vector<TrackURI> uris = makeUris(3, "dashurl");
  onMain([&] {
    mQueue->replaceTracks(uris);
    mQueue->prepareNextTracks();
    mQueue->prepareNextTracks();
    const auto& sequence = mQueue->getPlaySequence();

    // Gains are limited to the range -2000 to 2000, and a value outside it still counts as
    // accepted: 2500 is stored as 2000 and the setter returns true.
    EXPECT_TRUE(mQueue->settings().setBassGain(2500));
    EXPECT_EQ(mQueue->settings().getBassGain(), 2000);
    EXPECT_TRUE(mQueue->settings().setTrebleGain(-2600));
    EXPECT_EQ(mQueue->settings().getTrebleGain(), -2000);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(sequence[i].track->sound().getFilter().getBassGain(), 2000);
      EXPECT_EQ(sequence[i].track->sound().getFilter().getTrebleGain(), -2000);
    }

    const int8_t bandCount =
        static_cast<int8_t>(mQueue->settings().getEqualizerSettings().bands.size());
    // With 10 bands the valid indexes are 0 to 9, so bandCount is the first one past the end. It
    // makes the call return false, but the other two changes still apply: band 0 takes 300, and
    // band 1 has its 2000 limited to 1500.
    EXPECT_FALSE(mQueue->settings().setEqualizer({EqualizerBandGain{300, 0},
                                                  EqualizerBandGain{100, bandCount},
                                                  EqualizerBandGain{2000, 1}}));
    const EqualizerSettings stored = mQueue->settings().getEqualizerSettings();
    EXPECT_EQ(stored.bands[0].gain, 300);
    EXPECT_EQ(stored.bands[1].gain, 1500);
    EXPECT_EQ(sequence[0].track->sound().getFilter().getEqualizerSettings().bands[0].gain, 300);

    mQueue->settings().setLoudnessNormalization(false);
    EXPECT_FALSE(sequence[1].track->sound().isLoudnessNormalizationEnabled());
    mQueue->settings().setQualitySetting(QualitySetting::kFixedBitrate);
    EXPECT_EQ(sequence[1].track->playTime().getQualitySetting(), QualitySetting::kFixedBitrate);

    // The third entry is built after all the changes, so it gets them through its TrackConfig,
    // while the two built earlier were updated in place.
    mQueue->prepareNextTracks();
    const TrackConfig& config = (*mCalls)[2].config;
    EXPECT_EQ(config.bassGain, 2000);
    EXPECT_EQ(config.trebleGain, -2000);
    EXPECT_EQ(config.equalizerSettings.bands[0].gain, 300);
    EXPECT_FALSE(config.loudnessNormalization);
    EXPECT_EQ(config.qualitySetting, QualitySetting::kFixedBitrate);
  });
}

TEST_F(PlayQueueTest, ABuildThatSucceedsRegistersItsControllerAndReachesThePipeline) {
  const std::vector<TrackURI> uris = makeUris(2);
  // A copy of the callback lets the test decide when the build succeeds, and call it again once
  // the queue is gone.
  TrackBuilder::SuccessCallback onSuccess;
  onMain([&] {
    mQueue->replaceTracks(uris);
    mQueue->prepareNextTracks();
    onSuccess = (*mCalls)[0].onSuccess;
  });
  // The first track is buffered far enough: the prefetcher knows it once its
  // build succeeded, and asks for the next one.
  auto controller = std::make_shared<FakeController>(uris[0]);
  onMain([&] { onSuccess((*mCalls)[0].track, controller); });
  EXPECT_EQ(mReady.size(), 1u);
  // Taking the first track out must not make the queue forget its controller: the event below
  // names that track, which is no longer queued, and still has to start the build of the second.
  onMain([&] { (void)mQueue->next(); });
  TrackPrefetcherReadyForNextEvent::publish(uris[0].getSequenceId());
  drain(Dispatcher::kMainThread);
  onMain([&] {
    EXPECT_EQ(builtIds(), idsOf(uris));
    // A builder that reports after the queue is gone finds nothing to call.
    mQueue.reset();
    // The record outlives the queue, so the second track can still be passed in. The count of
    // ready tracks must stay at 1.
    onSuccess((*mCalls)[1].track, controller);
  });
  EXPECT_EQ(mReady.size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
