/*
 * Drives a track builder step by step and checks that a build ends in one reported outcome, on the
 * main thread, and then lets go of what it held. A test calls createTrack on the main thread,
 * delivers a manifest, often from the IO thread, and drains the main thread so that the posted
 * build runs. The decoder double then parks the first-fragment callback, which the test runs by
 * hand to finish or fail the build. Callbacks record into a shared Outcomes, read under its mutex;
 * lifetime tests watch weak pointers instead of owning the objects.
 */
#include "tracks/TrackBuilder.h"

#include "TracksFixture.h"
#include "TracksTestDoubles.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// What the builder's two callbacks saw, and on which pool.
struct Outcomes {
  // Guards the vectors below, since callbacks may run on a different thread from the one checking
  // them.
  std::mutex mutex;
  std::vector<Track::Ptr> successes;
  // Parallel to successes: index i in both comes from the same callback.
  std::vector<std::shared_ptr<PrebufferController>> controllers;
  std::vector<std::pair<TrackKey, Error>> failures;
  // Gets one entry per callback, success or failure, so its length is also the total number of
  // reports.
  std::vector<bool> onMainThread;
  std::promise<void> first;
  std::atomic<bool> firstSet{false};

  // A promise can be satisfied once and throws on a second attempt. The exchange returns false to
  // the first caller alone, so repeated or concurrent outcomes stay harmless.
  void signal() {
    if (!firstSet.exchange(true)) first.set_value();
  }
};

class TrackBuilderTest : public TracksFixture {
 protected:
  std::shared_ptr<DrivenBuilder> makeBuilder() {
    // Captured by value as a local copy instead of through this, so a builder keeps writing to the
    // Outcomes it was made with, even after a test has replaced mOutcomes.
    auto outcomes = mOutcomes;
    return std::make_shared<DrivenBuilder>(
        TrackConfig(),
        [outcomes](Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
          std::lock_guard<std::mutex> lock(outcomes->mutex);
          outcomes->successes.push_back(track);
          outcomes->controllers.push_back(controller);
          outcomes->onMainThread.push_back(Dispatcher::isCurrentPool(Dispatcher::kMainThread));
          outcomes->signal();
        },
        [outcomes](const TrackKey& key, const Error& error) {
          std::lock_guard<std::mutex> lock(outcomes->mutex);
          outcomes->failures.emplace_back(key, error);
          outcomes->onMainThread.push_back(Dispatcher::isCurrentPool(Dispatcher::kMainThread));
          outcomes->signal();
        });
  }

  std::shared_ptr<Outcomes> mOutcomes = std::make_shared<Outcomes>();
  const TrackURI mUri{"dashurl://cdn.test/track.mpd"};
};

TEST_F(TrackBuilderTest, AManifestFromTheIOThreadEndsInSuccessOnTheMainThread) {
  auto builder = makeBuilder();
  Track::Ptr track;
  onMain([&] { track = builder->createTrack(mUri); });
  ASSERT_TRUE(track);
  EXPECT_TRUE(builder->fetched);
  EXPECT_EQ(track->getSequenceId(), mUri.getSequenceId());

  auto manifest = std::make_shared<FakeManifest>();
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] { builder->deliverManifest(manifest); }));
  // The manifest arrives on the IO thread but the build is posted to the main thread, so the
  // decoder and manifest state can be checked only after this drain.
  drain(Dispatcher::kMainThread);
  onMain([&] {
    EXPECT_EQ(track->manifestState().getManifest(), manifest);
    EXPECT_EQ(track->getPacketDecoder(), builder->decoder);
    ASSERT_TRUE(builder->decoder->pendingFirstFragment);
    // Success waits for this callback: components alone do not complete the build, and a kNoError
    // result is what releases the report.
    builder->decoder->pendingFirstFragment(Error(Error::kNoError), TrackComponentFetchResults());
  });
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  ASSERT_EQ(mOutcomes->successes.size(), 1u);
  EXPECT_EQ(mOutcomes->successes[0], track);
  EXPECT_EQ(mOutcomes->controllers[0], builder->controller);
  EXPECT_TRUE(mOutcomes->failures.empty());
  // Comparing with a one-element vector proves both the thread and that a single callback ran.
  EXPECT_EQ(mOutcomes->onMainThread, std::vector<bool>{true});
}

TEST_F(TrackBuilderTest, TheBuilderOutlivesEveryOutsideReferenceWhileItsFetchIsPending) {
  std::weak_ptr<DrivenBuilder> weak;
  std::function<void()> deliver;
  onMain([&] {
    auto builder = makeBuilder();
    weak = builder;
    builder->createTrack(mUri);
    // What a fetcher's bound callback holds: a strong reference.
    deliver = [builder] { builder->deliverManifest(std::make_shared<FakeManifest>()); };
  });
  // The local builder is gone by now; the reference captured in deliver is enough to keep the
  // object alive.
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    deliver();
    deliver = nullptr;
  }));
  drain(Dispatcher::kMainThread);
  // The error connection and the first-fragment callback still hold it.
  EXPECT_FALSE(weak.expired());
  onMain([&] {
    auto builder = weak.lock();
    // Moved out before the builder reference is dropped, so the callback can run without the test
    // holding the builder. The moved copy dies with this lambda and takes its captured reference
    // along.
    auto pending = std::move(builder->decoder->pendingFirstFragment);
    builder.reset();
    pending(Error(Error::kDecodeFailed), TrackComponentFetchResults());
  });
  // Expiry shows that the failure also released the error connection, because the callback's own
  // reference was only one of the two holds.
  EXPECT_TRUE(weak.expired());
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  ASSERT_EQ(mOutcomes->failures.size(), 1u);
  EXPECT_EQ(mOutcomes->failures[0].second.getCode(), Error::kDecodeFailed);
}

TEST_F(TrackBuilderTest, TwoConcurrentFailuresFromTwoThreadsAreReportedOnceOnTheMainThread) {
  auto builder = makeBuilder();
  Track::Ptr track;
  onMain([&] { track = builder->createTrack(mUri); });

  std::promise<void> go;
  // Both threads block on this shared future, so one set_value starts them nearly together and the
  // two calls to fail can overlap.
  std::shared_future<void> start = go.get_future().share();
  std::thread first([&] {
    start.wait();
    builder->fail(Error(Error::kManifestFetchFailed));
  });
  std::thread second([&] {
    start.wait();
    builder->fail(Error(Error::kNetworkRequestFailed));
  });
  go.set_value();
  first.join();
  second.join();
  // The threads are joined first, so whatever they posted is already queued when the drain starts.
  drain(Dispatcher::kMainThread);

  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  ASSERT_EQ(mOutcomes->failures.size(), 1u);
  EXPECT_EQ(mOutcomes->onMainThread, std::vector<bool>{true});
  EXPECT_EQ(mOutcomes->failures[0].first.getSequenceId(), mUri.getSequenceId());
  // Either thread may win, so the track's error is compared with the reported one instead of a
  // fixed code. The lambda must not lock the mutex, which this thread already holds.
  onMain([&] { EXPECT_EQ(track->getError(), mOutcomes->failures[0].second); });
}

TEST_F(TrackBuilderTest, ASecondFailureIsOnlyLoggedAndTheTrackKeepsTheFirst) {
  LogCapture log;
  auto builder = makeBuilder();
  onMain([&] {
    Track::Ptr track = builder->createTrack(mUri);
    builder->fail(Error(Error::kManifestFetchFailed));
    builder->fail(Error(Error::kDecodeFailed));
    EXPECT_EQ(track->getError().getCode(), Error::kManifestFetchFailed);
  });
  // No drain comes first: a failure raised on the main thread has to be recorded by the time
  // onMain returns.
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  EXPECT_EQ(mOutcomes->failures.size(), 1u);
  // Two calls to fail log two failure lines, but only the second is held back, which gives the
  // counts 2 and 1.
  EXPECT_EQ(log.containing("TrackBuilder failed with error: ").size(), 2u);
  EXPECT_EQ(log.containing("Not reporting TrackBuilder failure: ").size(), 1u);
  EXPECT_EQ(log.containing("for track uri dashurl://cdn.test/track.mpd").size(), 2u);
}

TEST_F(TrackBuilderTest, AForbiddenRequestReachesTrackAndCallerAsAFragmentRequestFailure) {
  auto builder = makeBuilder();
  onMain([&] {
    Track::Ptr track = builder->createTrack(mUri);
    builder->fail(Error(Error::kNetworkRequestForbidden));
    // The forbidden code is translated before it is stored, so the track and the callback both see
    // kFragmentRequestFailed.
    EXPECT_EQ(track->getError().getCode(), Error::kFragmentRequestFailed);
  });
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  ASSERT_EQ(mOutcomes->failures.size(), 1u);
  EXPECT_EQ(mOutcomes->failures[0].second.getCode(), Error::kFragmentRequestFailed);
}

TEST_F(TrackBuilderTest, AFailureInsideTheManifestFetchIsReportedBeforeCreateTrackReturns) {
  auto builder = makeBuilder();
  builder->failInFetch = Error(Error::kManifestFetchFailed);
  onMain([&] {
    builder->createTrack(mUri);
    // Locked only after createTrack has returned. The failure callback takes the same
    // non-recursive mutex during that call, so locking earlier would deadlock.
    std::lock_guard<std::mutex> lock(mOutcomes->mutex);
    EXPECT_EQ(mOutcomes->failures.size(), 1u);
  });
}

TEST_F(TrackBuilderTest, FirstFragmentAndDecoderErrorsEndTheBuild) {
  struct Case {
    // When set, the first fragment itself fails; when empty, the test completes the fragment and
    // decoderResult decides the outcome.
    std::optional<Error> readerError;
    Error decoderResult;
    Error::Code expected;
    const char* line;
  };
  const Case cases[] = {
      {Error(Error::kFragmentRequestFailed), Error(Error::kNoError), Error::kFragmentRequestFailed,
       "Unable to initialize packetReader, error: "},
      {std::nullopt, Error(Error::kAVCodecFailed), Error::kAVCodecFailed,
       "Unable to initialize the decoder, error: "},
  };
  for (const Case& c : cases) {
    // Replaced before makeBuilder, which captures the current Outcomes; otherwise the second case
    // would count the first case's failure as well.
    mOutcomes = std::make_shared<Outcomes>();
    LogCapture log;
    auto builder = makeBuilder();
    builder->decoder->firstFragmentError = c.readerError;
    builder->decoder->initializeResult = c.decoderResult;
    onMain([&] { builder->createTrack(TrackURI("zeln://B000TRACK")); });
    ASSERT_TRUE(runOn(Dispatcher::kIOThread,
                      [&] { builder->deliverManifest(std::make_shared<FakeManifest>()); }));
    drain(Dispatcher::kMainThread);
    // In the second case the fragment arrives with kNoError, so the build gets as far as decoder
    // initialization and fails there with kAVCodecFailed.
    if (!c.readerError) {
      onMain([&] {
        builder->decoder->pendingFirstFragment(Error(Error::kNoError),
                                               TrackComponentFetchResults());
      });
    }
    std::lock_guard<std::mutex> lock(mOutcomes->mutex);
    ASSERT_EQ(mOutcomes->failures.size(), 1u) << c.line;
    EXPECT_EQ(mOutcomes->failures[0].second.getCode(), c.expected);
    EXPECT_TRUE(mOutcomes->successes.empty());
    EXPECT_EQ(log.containing(c.line).size(), 1u);
  }
}

TEST_F(TrackBuilderTest, APrebufferErrorEndsTheBuildAndLaterOnesReachNobody) {
  auto builder = makeBuilder();
  onMain([&] { builder->createTrack(mUri); });
  ASSERT_TRUE(runOn(Dispatcher::kIOThread,
                    [&] { builder->deliverManifest(std::make_shared<FakeManifest>()); }));
  drain(Dispatcher::kMainThread);
  onMain([&] {
    builder->controller->fail(Error(Error::kNetworkRequestFailed));
    // Comes after the build has already ended, so the single recorded failure must carry the first
    // code, kNetworkRequestFailed.
    builder->controller->fail(Error(Error::kFragmentRequestFailed));
  });
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  ASSERT_EQ(mOutcomes->failures.size(), 1u);
  EXPECT_EQ(mOutcomes->failures[0].second.getCode(), Error::kNetworkRequestFailed);
}

TEST_F(TrackBuilderTest, AReaderThatNeverReportsDoesNotKeepAFailedBuildAlive) {
  std::weak_ptr<DrivenBuilder> weak;
  std::weak_ptr<FakeController> controller;
  onMain([&] {
    auto builder = makeBuilder();
    weak = builder;
    builder->createTrack(mUri);
    builder->deliverManifest(std::make_shared<FakeManifest>());
  });
  // Delivering on the main thread still posts the build instead of running it inline, so the
  // controller is fetched after this drain.
  drain(Dispatcher::kMainThread);
  onMain([&] {
    auto builder = weak.lock();
    ASSERT_TRUE(builder);
    controller = builder->controller;
    // The reader still holds its first-fragment callback when the build fails.
    ASSERT_TRUE(builder->decoder->pendingFirstFragment);
    builder.reset();
    // The locked temporary keeps the controller alive until fail returns, even though the failure
    // releases the build that owns it.
    controller.lock()->fail(Error(Error::kNetworkRequestFailed));
  });
  // The first-fragment callback was never run, so the failure itself must have broken the hold
  // that it had on the builder.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(controller.expired());
  std::lock_guard<std::mutex> lock(mOutcomes->mutex);
  EXPECT_EQ(mOutcomes->failures.size(), 1u);
}

// A failure told before the first fragment is asked for (a loader's, from
// its own thread, racing the post of the build; one on the main thread while
// the build waits there, or in the middle of it) is told once, and nothing
// of the track outlives the last outside reference: no hold is taken after
// the failure's report, which would have been the one to release it.
TEST_F(TrackBuilderTest, AFailureToldBeforeTheFirstFragmentIsAskedForLeavesNothingOfTheTrack) {
  enum class When { kFromItsOwnThreadBeforeThePost, kOnMainWhileTheBuildWaits, kOnMainInTheBuild };
  const struct {
    const char* name;
    When when;
    // Whether a controller should exist at the end. Only a failure in the middle of the build
    // comes late enough for one to have been made.
    bool componentsMade;
  } cases[] = {
      {"from its own thread, before the build is posted", When::kFromItsOwnThreadBeforeThePost,
       false},
      {"on the main thread, while the posted build waits", When::kOnMainWhileTheBuildWaits, false},
      {"on the main thread, in the middle of the build", When::kOnMainInTheBuild, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mOutcomes = std::make_shared<Outcomes>();
    const Error failure(Error::kFragmentRequestFailed);
    std::shared_ptr<DrivenBuilder> builder = makeBuilder();
    // Set before the manifest is delivered, because the build that reads it runs during the later
    // drain.
    if (c.when == When::kOnMainInTheBuild) builder->failInBuild = failure;
    const std::weak_ptr<DrivenBuilder> weakBuilder = builder;
    const std::weak_ptr<FakeDecoder> weakDecoder = builder->decoder;
    std::weak_ptr<Track> weakTrack;
    // The returned track goes straight into a weak pointer, so the test itself never keeps it
    // alive.
    onMain([&] { weakTrack = builder->createTrack(mUri); });
    const auto manifest = std::make_shared<FakeManifest>();
    switch (c.when) {
      case When::kFromItsOwnThreadBeforeThePost:
        ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
          builder->fail(failure);
          builder->deliverManifest(manifest);
        }));
        break;
      case When::kOnMainWhileTheBuildWaits:
        // Both calls share one main-thread task, so the posted build cannot start between them and
        // finds the failure already told.
        onMain([&] {
          builder->deliverManifest(manifest);
          builder->fail(failure);
        });
        break;
      case When::kOnMainInTheBuild:
        ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] { builder->deliverManifest(manifest); }));
        break;
    }
    ASSERT_TRUE(drain(Dispatcher::kMainThread));
    onMain([&] {
      EXPECT_EQ(builder->controller != nullptr, c.componentsMade);
      // An empty callback shows that the first fragment was not requested after the failure, which
      // would have created a new hold on the builder.
      EXPECT_FALSE(builder->decoder->pendingFirstFragment);
      // The owner lets go of the track once it has heard the failure.
      builder.reset();
    });
    // Lets work queued by the release finish before the weak pointers are checked.
    ASSERT_TRUE(drain(Dispatcher::kMainThread));
    EXPECT_TRUE(weakBuilder.expired());
    EXPECT_TRUE(weakTrack.expired());
    EXPECT_TRUE(weakDecoder.expired());
    std::lock_guard<std::mutex> lock(mOutcomes->mutex);
    ASSERT_EQ(mOutcomes->failures.size(), 1u);
    EXPECT_EQ(mOutcomes->failures[0].second.getCode(), Error::kFragmentRequestFailed);
    EXPECT_TRUE(mOutcomes->successes.empty());
  }
}

TEST_F(TrackBuilderTest, ADownloadedTrackStoredAtNoQualityLogsUnknownAndBuildsWithZero) {
  LogCapture log;
  auto builder = makeBuilder();
  onMain([&] { builder->createTrack(TrackURI("zeln_downloaded://B000ITEM")); });
  // The line is logged by createTrack itself, as no manifest is delivered in this test.
  EXPECT_EQ(
      log.containing("Completed track found for zeln_downloaded://B000ITEM at quality Unknown")
          .size(),
      1u);
  onMain([&] { EXPECT_TRUE(builder->getTrack()->getAudioAttributes().downloadedTrack); });
}

}  // namespace
}  // namespace test
}  // namespace plenkor
