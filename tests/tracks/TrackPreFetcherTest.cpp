/*
 * Drives a TrackPreFetcher with published events and watches when it asks for another track and
 * how it shares out the buffering budget. Each test fills mSequence and registers fake controllers
 * inside onMain, publishes events under a track's sequence ID, and calls deliver before checking
 * anything. The answers show up in two places: mRequests counts the prepare-next signal, while the
 * controllers record the positions and targets handed to them. A request that a full budget holds
 * back is expected as soon as onNewTrackPlaying is called.
 */
#include "tracks/TrackPreFetcher.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "support/LogCapture.h"
#include "tracks/TrackFragmentChangedEvent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The prefetcher over a list of entries that the test builds and edits, with
// one controller per entry.
class TrackPreFetcherTest : public TracksFixture {
 protected:
  void SetUp() override {
    TracksFixture::SetUp();
    onMain([this] { makePrefetcher(4); });
  }

  void TearDown() override {
    // The prefetcher goes on the main thread, where its events are delivered, and before the base
    // fixture is torn down.
    onMain([this] { mPrefetcher.reset(); });
    TracksFixture::TearDown();
  }

  void makePrefetcher(uint32_t lookahead) {
    // The prefetcher is given the sequence while it is still empty and has to see the entries
    // appended later, so the tests edit this same vector rather than replace it.
    mPrefetcher = std::make_unique<TrackPreFetcher>(mSequence, lookahead);
    mPrefetcher->mPrepareNextSignal.connect([this] { ++mRequests; });
  }

  // Appends `count` entries, the first `built` of them with a Track and a
  // registered controller; answers their URIs.
  std::vector<TrackURI> addEntries(int count, int built) {
    std::vector<TrackURI> uris;
    for (int i = 0; i < count; ++i) {
      TrackURI uri("https://cdn.test/t" + std::to_string(i) + ".m4a");
      uris.push_back(uri);
      PlayQueueEntry entry{SequenceEntry(uri)};
      // With count 3 and built 2, entries 0 and 1 get a Track and a controller and entry 2 stays a
      // bare URI, the one still to be prepared. Starting from an empty fixture, mControllers[i]
      // belongs to uris[i] for every built entry.
      if (i < built) {
        entry.track = Track::create(uri, TrackConfig());
        auto controller = std::make_shared<FakeController>(uri);
        mControllers.push_back(controller);
        // Copies of a TrackURI share its sequence ID, so the events that tests publish with the
        // returned URIs find this registration.
        mPrefetcher->addPrebufferController(uri.getSequenceId(), controller);
      }
      mSequence.push_back(std::move(entry));
    }
    return uris;
  }

  // Published events are handled on the main thread, so a count or a controller checked before
  // this call could still show the state before the event.
  void deliver() { drain(Dispatcher::kMainThread); }

  std::vector<PlayQueueEntry> mSequence;
  std::vector<std::shared_ptr<FakeController>> mControllers;
  std::unique_ptr<TrackPreFetcher> mPrefetcher;
  int mRequests = 0;
};

TEST_F(TrackPreFetcherTest, BelowTheLookaheadTheLastPreparedTrackAsksAtOnce) {
  std::vector<TrackURI> uris;
  onMain([&] {
    uris = addEntries(3, 2);
    // This is more than the 240000 ms that count as full, but only two of the four lookahead
    // tracks are built, so the budget must not hold the request back.
    mControllers[0]->bufferedMs = 300000;
  });
  TrackPrefetcherReadyForNextEvent::publish(uris[1].getSequenceId());
  deliver();
  EXPECT_EQ(mRequests, 1);
  // A track whose successor is built already asks for nothing.
  TrackPrefetcherReadyForNextEvent::publish(uris[0].getSequenceId());
  deliver();
  EXPECT_EQ(mRequests, 1);
}

TEST_F(TrackPreFetcherTest, AtTheLookaheadAFullBufferDefersTheRequestToTheNextTrackChange) {
  struct Case {
    int64_t perTrackMs;
    int immediate;
  };
  // 4 x 60000 is exactly the limit, which already counts as full.
  for (const Case c : {Case{62500, 0}, Case{60000, 0}, Case{59999, 1}}) {
    mRequests = 0;
    std::vector<TrackURI> uris;
    onMain([&] {
      // The prefetcher is destroyed before the sequence it was given is emptied, and a new one
      // starts each case without a deferred request from the case before.
      mPrefetcher.reset();
      mSequence.clear();
      mControllers.clear();
      makePrefetcher(4);
      // The fifth entry stays unbuilt, so there is still something to ask for once the fourth
      // reports ready.
      uris = addEntries(5, 4);
      for (auto& controller : mControllers) controller->bufferedMs = c.perTrackMs;
    });
    TrackPrefetcherReadyForNextEvent::publish(uris[3].getSequenceId());
    deliver();
    EXPECT_EQ(mRequests, c.immediate) << c.perTrackMs;
    onMain([&] { mPrefetcher->onNewTrackPlaying(uris[0].getSequenceId()); });
    // The total is 1 in every case: a deferred request is made now, and one already made at once
    // is not repeated.
    EXPECT_EQ(mRequests, 1) << c.perTrackMs;
  }
}

// A track read straight from its file: nothing buffered, the whole track
// ready, and its file and decoder open from the moment it is built.
class WholeSourceController : public FakeController {
 public:
  WholeSourceController(const TrackURI& uri, int64_t durationMs)
      : FakeController(uri), mDurationMs(durationMs) {
    bufferedToEnd = true;
  }
  int64_t getPrefetchedDurationMs() const override { return mDurationMs; }
  bool holdsWholeSourceOpen() const override { return true; }

 private:
  int64_t mDurationMs;
};

// Local tracks count against the budget with their durations, and no more of
// them than the lookahead are prepared ahead of the playing one, however
// short they are: a long queue of local tracks must not open every file.
TEST_F(TrackPreFetcherTest, LocalTracksCountWithTheirDurationsAndTheirOpenFiles) {
  struct Case {
    const char* what;
    int64_t playingLocalMs;        // 0: the playing track is streamed
    std::vector<int64_t> localMs;  // built entries; 0 marks a streamed track buffering 10000 ms
    int immediate;
  };
  // A request waits when the durations reach 240000 ms or when four local tracks are prepared.
  // Three streamed tracks and 210000 give exactly 240000 and wait; 209999 gives 239999 and asks.
  // In the fifth row the playing local track would be the fourth open one, but it is not counted,
  // and 60000 + 10000 + 3000 is far below the limit. In the last, 230000 + 10000 + 3000 = 243000
  // waits on duration alone.
  const Case cases[] = {
      {"four short local tracks", 0, {1000, 1000, 1000, 1000}, 0},
      {"three short local tracks and a streamed one", 0, {1000, 0, 1000, 1000}, 1},
      {"a long local track fills the budget", 0, {0, 0, 0, 210000}, 0},
      {"just below the budget", 0, {0, 0, 0, 209999}, 1},
      {"the playing local track is no prepared one", 60000, {0, 1000, 1000, 1000}, 1},
      {"the playing local track counts its duration", 230000, {0, 1000, 1000, 1000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mRequests = 0;
    std::vector<TrackURI> uris;
    // These references keep the controllers alive until the checks are done, as mControllers does
    // in the other tests.
    std::vector<std::shared_ptr<FakeController>> controllers;
    onMain([&] {
      mPrefetcher.reset();
      mSequence.clear();
      mControllers.clear();
      makePrefetcher(4);
      TrackURI playing("https://cdn.test/playing.m4a");
      std::shared_ptr<FakeController> playingController;
      if (c.playingLocalMs > 0) {
        playingController = std::make_shared<WholeSourceController>(playing, c.playingLocalMs);
      } else {
        playingController = std::make_shared<FakeController>(playing);
      }
      controllers.push_back(playingController);
      mPrefetcher->addPrebufferController(playing.getSequenceId(), playingController);
      mPrefetcher->onNewTrackPlaying(playing.getSequenceId());
      // The bound is inclusive on purpose: the extra round appends one entry without a Track, the
      // successor that the last built entry asks for.
      for (size_t i = 0; i <= c.localMs.size(); ++i) {
        TrackURI uri("https://cdn.test/q" + std::to_string(i) + ".m4a");
        uris.push_back(uri);
        PlayQueueEntry entry{SequenceEntry(uri)};
        if (i < c.localMs.size()) {
          entry.track = Track::create(uri, TrackConfig());
          std::shared_ptr<FakeController> controller;
          if (c.localMs[i] > 0) {
            controller = std::make_shared<WholeSourceController>(uri, c.localMs[i]);
          } else {
            controller = std::make_shared<FakeController>(uri);
            controller->bufferedMs = 10000;
          }
          controllers.push_back(controller);
          mPrefetcher->addPrebufferController(uri.getSequenceId(), controller);
        }
        mSequence.push_back(std::move(entry));
      }
    });
    TrackPrefetcherReadyForNextEvent::publish(uris[c.localMs.size() - 1].getSequenceId());
    deliver();
    EXPECT_EQ(mRequests, c.immediate);
    // A deferred request is made when the next track starts playing.
    onMain([&] { mPrefetcher->onNewTrackPlaying(uris[0].getSequenceId()); });
    EXPECT_EQ(mRequests, 1);
  }
}

// The playing track is registered but is not an entry of mSequence, so its successor is the front
// of the queue. That front has no Track yet, hence the request.
TEST_F(TrackPreFetcherTest, ThePlayingTrackAsksWhenTheQueueFrontIsUnbuilt) {
  std::vector<TrackURI> uris;
  auto playing = std::make_shared<FakeController>(TrackURI("https://cdn.test/playing.m4a"));
  const int32_t playingId = playing->getTrackURI().getSequenceId();
  onMain([&] {
    mPrefetcher->addPrebufferController(playingId, playing);
    mPrefetcher->onNewTrackPlaying(playingId);
    uris = addEntries(2, 0);
  });
  TrackPrefetcherReadyForNextEvent::publish(playingId);
  deliver();
  EXPECT_EQ(mRequests, 1);
}

TEST_F(TrackPreFetcherTest, EventsOfUnknownTracksAreLoggedAndIgnored) {
  LogCapture log;
  onMain([&] { addEntries(2, 1); });
  // This ID comes from a URI that was never registered, so each of the three events must end in
  // its own log line and leave the one known controller untouched.
  const int32_t unknown = TrackURI("https://cdn.test/other.m4a").getSequenceId();
  TrackPrefetcherReadyForNextEvent::publish(unknown);
  TrackPrefetcherBufferedToEndEvent::publish(unknown, 3);
  TrackPrefetcherBufferedDurationReducedEvent::publish(unknown, 4000);
  deliver();
  EXPECT_EQ(mRequests, 0);
  const std::string id = "(" + std::to_string(unknown) + ") ";
  EXPECT_EQ(log.containing("Received ReadyForNextTrack event from the invalid track " + id).size(),
            1u);
  EXPECT_EQ(log.containing("Received BufferedToEnd event from the invalid track " + id).size(), 1u);
  EXPECT_EQ(
      log.containing("Received BufferedDurationReduced event from the invalid track " + id).size(),
      1u);
  EXPECT_TRUE(mControllers[0]->playedPositions.empty());
}

TEST_F(TrackPreFetcherTest, BufferedToEndHandsTheBudgetToTheNextUnfinishedTrack) {
  std::vector<TrackURI> uris;
  onMain([&] {
    uris = addEntries(3, 3);
    mControllers[0]->bufferedMs = 200000;
    mControllers[0]->bufferedToEnd = true;
    mControllers[1]->bufferedMs = 10000;
  });
  TrackPrefetcherBufferedToEndEvent::publish(uris[0].getSequenceId(), 3);
  deliver();
  onMain([&] {
    EXPECT_TRUE(mControllers[0]->playedPositions.empty());
    ASSERT_EQ(mControllers[1]->playedPositions.size(), 1u);
    // The pair holds the number sent with the event and the time already buffered ahead of this
    // controller, here the 200000 ms of the finished track.
    EXPECT_EQ(mControllers[1]->playedPositions[0], (std::pair<uint32_t, int64_t>{3, 200000}));
    // What 200000 leaves of the 240000 ms budget; the 10000 this controller has buffered itself is
    // not subtracted.
    EXPECT_EQ(mControllers[1]->getTargetDurationMs(), 40000);
    EXPECT_TRUE(mControllers[2]->playedPositions.empty());
  });
}

TEST_F(TrackPreFetcherTest, BufferedToEndSkipsFinishedAndGoneControllers) {
  std::vector<TrackURI> uris;
  onMain([&] {
    uris = addEntries(4, 4);
    mControllers[0]->bufferedToEnd = true;
    mControllers[0]->bufferedMs = 50000;
    mControllers[1]->bufferedToEnd = true;
    mControllers[1]->bufferedMs = 70000;
    // Both the controller and the entry's Track are released while the entry stays in the queue,
    // so the search has to step over a place with nothing behind it.
    mControllers[2].reset();  // its Track was dropped
    mSequence[2].track.reset();
  });
  TrackPrefetcherBufferedToEndEvent::publish(uris[0].getSequenceId(), 1);
  deliver();
  onMain([&] {
    ASSERT_EQ(mControllers[3]->playedPositions.size(), 1u);
    // 50000 and 70000 ms from the two finished tracks add up; the dropped third adds nothing and
    // the fourth receives the budget.
    EXPECT_EQ(mControllers[3]->playedPositions[0].second, 120000);
  });
}

TEST_F(TrackPreFetcherTest, BufferedDurationReducedRaisesTheNextUnfinishedTarget) {
  std::vector<TrackURI> uris;
  onMain([&] {
    uris = addEntries(2, 2);
    mControllers[0]->bufferedToEnd = true;
  });
  // Taken before the event, as the target is expected to grow by exactly the 4000 ms sent. It also
  // serves as the reference for the first controller, since both fakes start from the same target.
  const int64_t before = mControllers[1]->getTargetDurationMs();
  TrackPrefetcherBufferedDurationReducedEvent::publish(uris[0].getSequenceId(), 4000);
  deliver();
  onMain([&] {
    EXPECT_EQ(mControllers[1]->getTargetDurationMs(), before + 4000);
    EXPECT_EQ(mControllers[0]->getTargetDurationMs(), before);
  });
}

TEST_F(TrackPreFetcherTest, ANewPlayingTrackForgetsTheOlderOnesAndIgnoresLaterOldRegistrations) {
  std::vector<TrackURI> uris;
  onMain([&] {
    uris = addEntries(3, 3);
    mPrefetcher->onNewTrackPlaying(uris[2].getSequenceId());
    // Registering a track older than the playing one must have no effect, or its event below would
    // be accepted.
    mPrefetcher->addPrebufferController(uris[0].getSequenceId(), mControllers[0]);
  });
  LogCapture log;
  TrackPrefetcherBufferedToEndEvent::publish(uris[0].getSequenceId(), 1);
  TrackPrefetcherBufferedToEndEvent::publish(uris[1].getSequenceId(), 1);
  TrackPrefetcherBufferedToEndEvent::publish(uris[2].getSequenceId(), 1);
  deliver();
  // One line each for tracks 0 and 1: the first was registered again in vain, the second was
  // forgotten when track 2 started.
  EXPECT_EQ(log.containing("Received BufferedToEnd event from the invalid track").size(), 2u);
  EXPECT_EQ(log.containing("is buffered to the end").size(), 1u);
  // This controller is not marked as buffered to the end, so it is itself the first unfinished one
  // and takes the budget, although the event came from its own track.
  onMain([&] { EXPECT_EQ(mControllers[2]->playedPositions.size(), 1u); });
}

// The track was never registered, and its changes are logged all the same. The count of 20 is
// printed as the last index, 19. The fourth argument chooses between seek and normal play, and the
// third event, whose fifth argument is false, leaves no line, so only two are found.
TEST_F(TrackPreFetcherTest, FragmentChangesAreOnlyLogged) {
  LogCapture log;
  const int32_t id = TrackURI("https://cdn.test/x.m4a").getSequenceId();
  TrackFragmentChangedEvent::publish(id, 3, 20, false, true, 0, {}, PlayerAudioQuality::High);
  TrackFragmentChangedEvent::publish(id, 4, 20, true, true, 0, {}, PlayerAudioQuality::High);
  TrackFragmentChangedEvent::publish(id, 5, 20, false, false, 0, {}, PlayerAudioQuality::High);
  deliver();
  const std::string prefix = "track (" + std::to_string(id) + ") changed to fragment ";
  EXPECT_EQ(log.containing(prefix + "3 of 19 via normal play.").size(), 1u);
  EXPECT_EQ(log.containing(prefix + "4 of 19 via seek.").size(), 1u);
  EXPECT_EQ(log.containing(prefix).size(), 2u);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
