// The download engine's end of a transfer: the dispatch of a prepared
// request, the relays into the download's parser, throttled progress, the
// outcomes of DASH and file transfers, the completed entry and the finished
// file, against ffmpeg-made DASH content and files from the loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "CoordinatorEngineFixture.h"
#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"
#include "config/Config.h"
#include "downloads/DownloadDashResponseHandler.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadProgressiveResponseHandler.h"
#include "metrics/Metrics.h"
#include "network/DownloadRetryPolicy.h"
#include "network/NetworkStatus.h"
#include "network/RequestFront.h"
#include "storage/CompletedIdentifier.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/TrackAudioIdentifier.h"
#include "support/LogCapture.h"
#include "support/QuietDownloadListener.h"

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A steady clock the test moves; it starts an hour after every item's
// creation, so a first progress notice is never throttled by it.
class OutcomeTestClock final : public Clock {
 public:
  TimePoint monotonic() const override { return now(); }
  // Wall time comes from the real system clock, so advanceMs() moves the monotonic time alone.
  int64_t wallMicros() const override { return systemClock().wallMicros(); }

  std::chrono::steady_clock::time_point now() const {
    return mBase + std::chrono::milliseconds(mOffsetMs.load());
  }
  void advanceMs(int64_t ms) { mOffsetMs += ms; }

 private:
  const std::chrono::steady_clock::time_point mBase =
      std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Atomic because the test thread advances it while calls on the download sequence read now().
  std::atomic<int64_t> mOffsetMs{0};
};

// Each completion notes whether the track-downloaded event and the completed
// entry already existed when the host heard of it.
class OutcomeListener : public test::CompletionListener {
 public:
  explicit OutcomeListener(std::shared_ptr<test::ActionRecordingReporter> events)
      : mEvents(std::move(events)) {}

  std::vector<size_t> trackDownloadedBefore() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTrackDownloadedBefore;
  }
  std::vector<bool> storedBefore() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStoredBefore;
  }
  // Whether the copy at that quality was still stored as the host heard of
  // the track's completion.
  void watchQuality(const std::string& id, PlayerAudioQuality quality) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWatched[id] = quality;
  }
  std::map<std::string, bool> watchedStoredBefore() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatchedStoredBefore;
  }

 protected:
  void onCompleted(const std::string& id) override {
    // Keeps the number of events sent so far rather than a yes or no: 1 for a first download means
    // its event was sent before the host was told.
    mTrackDownloadedBefore.push_back(mEvents->named("trackDownloaded").size());
    // Looks at the High copy alone; a test interested in another quality has to register it with
    // watchQuality() before the download ends.
    mStoredBefore.push_back(DownloadStorage::findTrack(TrackURI(id), PlayerAudioQuality::High));
    const auto watched = mWatched.find(id);
    // An id nobody watches gets no entry, so a reader has to check that the key exists before
    // taking its value.
    if (watched != mWatched.end()) {
      mWatchedStoredBefore[id] = DownloadStorage::findTrack(TrackURI(id), watched->second);
    }
  }

 private:
  std::shared_ptr<test::ActionRecordingReporter> mEvents;
  std::vector<size_t> mTrackDownloadedBefore;
  std::vector<bool> mStoredBefore;
  std::map<std::string, PlayerAudioQuality> mWatched;
  std::map<std::string, bool> mWatchedStoredBefore;
};

// Completions relayed with an error, counted so a test can wait for them.
struct OutcomeRelayCount {
  std::mutex mutex;
  std::condition_variable changed;
  size_t count = 0;
  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
  }
  // Waits for a running total that is never reset: after one earlier completion, waitFor(2) needs
  // one more. An add() that came before the wait still counts, since the predicate is checked
  // first. Returns false when the time runs out.
  bool waitFor(size_t wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return count >= wanted; });
  }
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Noise has no long
// repeats, so a lost, doubled or misplaced chunk shows up when the stored file is compared with
// it.
std::string outcomeNoise(size_t size) {
  std::mt19937 random(49);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Tests follow one path: makeEngine(), request() to get a download into the running ledger, then
// either a real transfer through dispatchDash() or a direct call to outcomes() on the download
// sequence. After settleAll() they compare what the listener, the recorded events, the ledger and
// the stores hold. Settings in mHostConfig and a new mListener have to be in place before
// makeEngine(), which hands both to the engine.
class DownloadOutcomesTest : public test::CoordinatorEngineFixture {
 protected:
  static void TearDownTestSuite() {
    // Clears the shared content before the base class tears down. The suite derived from this one
    // inherits both the static and this method, so its first SetUp() finds no manifest and builds
    // the content again.
    sDash = test::RangedDash();
    CoordinatorEngineFixture::TearDownTestSuite();
  }

  void SetUp() override {
    CoordinatorEngineFixture::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone; without this check the
    // set-up would go on over a half-built fixture.
    if (HasFatalFailure()) return;
    // The content is costly to make, so it is built for the first test of a suite and kept in a
    // static for the ones after it.
    if (!sDash.manifest) {
      sDash = test::makeRangedDash(service(), "dl49", "zeln://Probe",
                                   "&bitrates=128k&seconds=6&segment=1");
    }
    ASSERT_TRUE(sDash.manifest) << "no DASH content";
    // Stores with a quickplay location beside the primary one.
    mConfig.quickplayStoragePath = mTemp / "quickplay";
    fs::create_directories(mConfig.quickplayStoragePath);
    DownloadStorage::initialize(mConfig, {}, mVolume);
    // The host config needs the same folder as the storage config, because items and handlers
    // build their DownloadStorageConfig from mHostConfig while the stores were opened with
    // mConfig.
    mHostConfig.extraDownloadStoragePath = mConfig.quickplayStoragePath.string();
    // One file on disk holds the media; the DASH tests serve it under names of their own, so the
    // ranges asked of one test's file are not mixed with another's.
    test::writeBytes(mTemp / "media.mp4", sDash.mediaBytes);
  }

  // An engine over the already open stores, reading the test's clock and
  // measuring the test's volume.
  void makeEngine(int64_t progressIntervalMs = 0, bool receivedNames = false) {
    // This field carries the least time between two progress notices, in milliseconds. With 0 no
    // notice is held back for time.
    mHostConfig.optionalStorageValue = progressIntervalMs;
    // Switched on by the tests in which a finished file is to be renamed from its working name to
    // the name the service sent.
    mHostConfig.storageFlag = receivedNames;
    DownloadServices services = test::silentDownloadServices();
    services.volume = &mVolume;
    // The storage opener calls ready() at once, since SetUp() has already opened the stores.
    // Calling makeEngine() again replaces the engine, and the new one takes the listener that
    // mListener holds at that moment.
    mEngine = DownloadCoordinatorEngine::create(
        mListener, mHostConfig,
        [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); }, *mClock,
        std::move(services));
    settleAll();
  }

  // Queues the downloads and lets the engine admit what it may.
  void request(const std::vector<std::pair<std::string, DownloadReason>>& downloads) {
    std::vector<DownloadRequest> requests;
    for (const auto& [uri, reason] : downloads) requests.push_back(DownloadRequest{uri, 0, reason});
    // How many of these start depends on concurrentDownloadLimit as it stood when the engine was
    // created; the rest stay queued. With the fixture's own limit, the first test below sees one
    // of two downloads running.
    mEngine->downloadTracks(requests);
    settleAll();
  }

  // Builds the ranged request of the whole track at High as the first start
  // builds it, wires the DASH handler to the engine's relays (weakly, on the
  // download sequence) and dispatches it on the sequence.
  Http::Request dispatchDash(const std::string& uri, const std::string& url, bool pending = true) {
    // With `pending` false the item is made up on the spot and the ledger knows nothing of it,
    // which is how a dispatch looks when its download was removed in the meantime.
    DownloadItem item = pending ? mEngine->ledger().runningCopy(URI(uri))
                                : DownloadItem(uri, 0, 0, DownloadStorageConfig(mHostConfig));
    // The ledger answers an unknown uri with an item whose track uri is empty. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    EXPECT_FALSE(item.mTrackUri.isEmpty()) << uri << " is not in progress";
    item.mQuality = static_cast<int32_t>(PlayerAudioQuality::High);
    // Pairs this test's track uri with the representations of the shared content, so that one set
    // of media can stand for many tracks.
    auto manifest =
        std::make_shared<DASHManifest>(TrackURI(uri), sDash.manifest->getRepresentations(),
                                       std::nullopt, std::nullopt, std::nullopt);
    const TrackAudioIdentifier key(TrackURI(uri), PlayerAudioQuality::High);
    Http::Request request(URI(url), item.mDownloadFolder / key.getKey());
    // Both ends of an HTTP byte range are included: if the last byte were 999, "bytes=0-999" would
    // ask for 1000 bytes. lastRange() builds the same text for comparison with what the server
    // saw.
    request.addHeader("Range", "bytes=0-" + std::to_string(manifest->getLastByte(3)));
    // Weak, so that a relay still on its way when the test drops the engine neither keeps it alive
    // nor reaches a destroyed one.
    std::weak_ptr<DownloadCoordinatorEngine> weak = mEngine;
    const URI trackUri(uri);
    auto onSequencePool = [weak](std::function<void(DownloadCoordinatorEngine&)> call) {
      // The handler's callbacks only post; the engine is locked when the posted call runs, not
      // when it is queued. A call that finds the engine gone does nothing.
      Dispatcher::post(Dispatcher::kDownloadThread, [weak, call] {
        if (auto engine = weak.lock()) call(*engine);
      });
    };
    auto relayed = mRelayed;
    auto handler = std::make_shared<DownloadDashResponseHandler>(
        request.uri(), PlayerAudioQuality::High, manifest, DownloadStorageConfig(mHostConfig),
        mVolume,
        [onSequencePool, trackUri](uint64_t bytes, const Http::Request& r) {
          // The inner lambda captures by value on purpose: the request is passed in by reference
          // and may be gone by the time the posted call runs. The same holds for the other relays
          // here.
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.dashRoad().relayProgress(trackUri, bytes, r);
          });
        },
        [onSequencePool, trackUri, relayed](const Http::Request& r, const Error& error) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.dashRoad().relayInitRequestComplete(trackUri, r, error);
            // Counted on the sequence after the engine has taken the completion, so a test woken
            // by waitFor() knows the engine has already dealt with it.
            relayed->add();
          });
        },
        [onSequencePool, trackUri](const Http::Request& r) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.dashRoad().relayRequestComplete(trackUri, r);
          });
        },
        [onSequencePool](std::chrono::steady_clock::time_point time, int64_t ms, uint64_t bytes) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.outcomes().throughput().record(time, ms, bytes);
          });
        },
        [onSequencePool, trackUri](const URI&, const std::string& data, const Http::Request& r) {
          // The uri the handler passes is dropped. The handler was built with the request's uri,
          // while the engine finds its downloads by track uri, so the captured one is used.
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.dashRoad().relayRequestData(trackUri, data, r);
          });
        });
    // A local copy of the pointer is captured by the lambda below; naming mEngine inside it would
    // capture the fixture's `this` instead.
    auto engine = mEngine;
    onSequence([=] {
      engine->dashRoad().dispatchDownloadRequest(item, request, handler, manifest,
                                                 StorageIdentifier(key.getKey()), false);
    });
    // Handed back so that a test can cancel this very transfer or pass the request to a relay
    // itself.
    return request;
  }

  // Reads one part back from storage. `init` has to agree with the real type of `key`, because the
  // casts below are unchecked: an InitSegmentIdentifier goes with true, a SegmentIdentifier with
  // false.
  std::optional<std::string> stored(const TrackAudioIdentifier& key, bool init) {
    test::Answers answers;
    if (init) {
      DownloadStorage::getInitSegment(static_cast<const InitSegmentIdentifier&>(key),
                                      answers.callback());
    } else {
      DownloadStorage::getSegment(static_cast<const SegmentIdentifier&>(key), answers.callback());
    }
    // The answer comes through a callback, so the pending work has to finish before the answers
    // are read.
    settle();
    const auto got = answers.get();
    // Exactly one answer without an error counts as stored; no answer, a second answer or an error
    // all come out as nullopt.
    if (got.size() != 1 || got[0].second.isError()) return std::nullopt;
    return got[0].first;
  }

  // Every part of the track stored exactly as the source's media ranges.
  void expectStoredAsSource(const std::string& uri) {
    // The range end is the last byte itself, hence the +1 below: an init segment ending at byte
    // 799 is the first 800 bytes of the media.
    const uint64_t initEnd = sDash.manifest->getInitializationLocators().at(0).locator.rangeEnd;
    const auto init = stored(InitSegmentIdentifier(TrackURI(uri), PlayerAudioQuality::High), true);
    ASSERT_TRUE(init);
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints this short message and not
    // the binary contents of both strings.
    EXPECT_TRUE(*init == sDash.mediaBytes.substr(0, initEnd + 1)) << "init segment differs";
    for (const FragmentLocator& fragment : sDash.manifest->getFragments(0)) {
      const auto part =
          stored(SegmentIdentifier(TrackURI(uri), PlayerAudioQuality::High, fragment.index), false);
      ASSERT_TRUE(part) << "fragment " << fragment.index;
      // The length counts both ends of the range: a fragment from 800 to 1799 is 1799 - 800 + 1 =
      // 1000 bytes starting at offset 800.
      EXPECT_TRUE(*part == sDash.mediaBytes.substr(fragment.rangeStart,
                                                   fragment.rangeEnd - fragment.rangeStart + 1))
          << "fragment " << fragment.index << " differs";
    }
  }

  std::string lastRange() const {
    return "bytes=0-" + std::to_string(sDash.manifest->getLastByte(3));
  }

  inline static test::RangedDash sDash;
  std::shared_ptr<OutcomeTestClock> mClock = std::make_shared<OutcomeTestClock>();
  // Shares the fixture's event recorder, so the listener can tell at each completion how many
  // events had been sent by then. Tests that loop over cases replace it to start with empty
  // records.
  std::shared_ptr<OutcomeListener> mListener = std::make_shared<OutcomeListener>(mEvents);
  std::shared_ptr<OutcomeRelayCount> mRelayed = std::make_shared<OutcomeRelayCount>();
};

// ---------------------------------------------------------------------------
// Dispatch and the DASH outcome

TEST_F(DownloadOutcomesTest, DispatchedDownloadIsStoredRecordedThenReportedAndFreesItsSlot) {
  makeEngine();
  test::ServedFiles files(service());
  files.add("whole49.mp4", mTemp / "media.mp4");
  request({{"zeln://Whole49", DownloadReason::UserInitiated},
           {"zeln://Next49", DownloadReason::UserInitiated}});
  // Two downloads were asked for and one slot was given out; the other has to wait, which the last
  // check of this test relies on.
  ASSERT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Whole49"));

  dispatchDash("zeln://Whole49", files.httpUrl("whole49.mp4"));
  ASSERT_TRUE(mListener->waitForCompletions(1));
  // The completion wakes this thread from inside the engine's work; the rest of that work, such as
  // giving the slot to the next download, has to finish before the checks.
  settleAll();

  // One request for the whole range: nothing was fetched in parts or asked for twice.
  EXPECT_THAT(files.ranges("whole49.mp4"), ElementsAre(lastRange()));
  expectStoredAsSource("zeln://Whole49");
  // For a DASH track the third value is the track uri again; for file downloads it is the received
  // file name.
  EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                      "zeln://Whole49", Error::kNoError, "zeln://Whole49")));
  // The host hears of it only once the completed entry is written.
  EXPECT_THAT(mListener->storedBefore(), ElementsAre(true));
  // A download the user asked for belongs in the primary store, although a quickplay store is open
  // as well.
  EXPECT_FALSE(DownloadStorage::isTrackInQuickplayStore(TrackURI("zeln://Whole49"),
                                                        PlayerAudioQuality::High));
  // How many notices come depends on the chunks the network delivers, so the check is merely that
  // there were some.
  EXPECT_FALSE(mListener->percents().empty());
  EXPECT_EQ(mEvents->named("downloadInitiated").size(), 1u);
  EXPECT_EQ(mEvents->named("trackDownloaded").size(), 1u);
  const auto ended = mEvents->named("downloadTerminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(test::attributeOf(ended[0], "terminationReason"), "trackFinished");
  // The slot went to the queued download.
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Next49"));
}

TEST_F(DownloadOutcomesTest, QuickPlayDownloadIsRecordedInTheQuickplayStore) {
  makeEngine();
  test::ServedFiles files(service());
  files.add("quick49.mp4", mTemp / "media.mp4");
  // The reason given here is the sole difference from a user's download: it stays with the item in
  // the ledger, and dispatchDash() names no store.
  request({{"zeln://Quick49", DownloadReason::QuickPlay}});
  dispatchDash("zeln://Quick49", files.httpUrl("quick49.mp4"));
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                      "zeln://Quick49", Error::kNoError, "zeln://Quick49")));
  EXPECT_TRUE(DownloadStorage::isTrackInQuickplayStore(TrackURI("zeln://Quick49"),
                                                       PlayerAudioQuality::High));
  expectStoredAsSource("zeln://Quick49");
}

TEST_F(DownloadOutcomesTest, AnErrorPageBeforeTheMediaIsNeitherStoredNorCountedForTheRetry) {
  makeEngine();
  test::ServedFiles files(service());
  // The first request is answered with a 500 page and the second with the file, so the download
  // must get through on its retry.
  files.add("page49.mp4", mTemp / "media.mp4", test::withSteps({"500", "pass"}));
  request({{"zeln://Page49", DownloadReason::UserInitiated}});
  dispatchDash("zeln://Page49", files.httpUrl("page49.mp4"));
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  // The retry asks for the whole range again: no byte of "status 500" counts.
  EXPECT_THAT(files.ranges("page49.mp4"), ElementsAre(lastRange(), lastRange()));
  EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                      "zeln://Page49", Error::kNoError, "zeln://Page49")));
  // Had the error page's text reached the parser, the init segment and the fragments would be
  // shifted or damaged, and this comparison would fail.
  expectStoredAsSource("zeln://Page49");
}

TEST_F(DownloadOutcomesTest, DispatchForADownloadNoLongerInProgressSendsNothing) {
  makeEngine();
  test::ServedFiles files(service());
  files.add("gone49.mp4", mTemp / "media.mp4");
  LogCapture log;
  // False, as no request() was made: the item exists in this call but not in the ledger.
  dispatchDash("zeln://Gone49", files.httpUrl("gone49.mp4"), false);
  settleAll();
  EXPECT_EQ(log.containing("The download request for zeln://Gone49 is removed.").size(), 1u);
  // The removal is noticed before anything is sent, so the server sees no request and no event
  // claims that a download began.
  EXPECT_THAT(files.ranges("gone49.mp4"), IsEmpty());
  EXPECT_THAT(mEvents->named("downloadInitiated"), IsEmpty());
  EXPECT_THAT(mListener->calls(), IsEmpty());
}

TEST_F(DownloadOutcomesTest, ServerFailureEndsTheDownloadAndCancelOnlyLogs) {
  // Retries of a failing answer stop soon.
  test::writeBytes(
      mTemp / "short.json",
      "{\"zarnel\":{\"network\":{\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":"
      "20},\"streaming\":{\"retryIntervalMS\":20},\"download\":{\"maxTimeMS\":60}}}}}");
  // Loaded before the engine is created and the first request is sent, so that the short limits
  // hold for both transfers.
  ASSERT_TRUE(Config::loadFromFile((mTemp / "short.json").string()));
  // Two slots, so that both downloads are in the running ledger when dispatchDash() looks them up.
  mHostConfig.concurrentDownloadLimit = 2;
  makeEngine();
  test::ServedFiles files(service());
  files.add("fail49.mp4", mTemp / "media.mp4", test::withSteps({"500"}));
  files.add("stall49.mp4", mTemp / "media.mp4");
  request({{"zeln://Fail49", DownloadReason::UserInitiated},
           {"zeln://Stop49", DownloadReason::UserInitiated}});

  LogCapture log;
  dispatchDash("zeln://Fail49", files.httpUrl("fail49.mp4"));
  ASSERT_TRUE(mListener->waitForCompletions(1));
  // The query makes the server hold the answer back after 1000 bytes, so the cancel below meets a
  // transfer that is still open.
  const Http::Request stopped = dispatchDash(
      "zeln://Stop49", files.httpUrl("stall49.mp4") + "?stall_after=1000&stall_ms=3000");
  Http::Client::cancel(stopped);
  // One relayed completion for the failed transfer and one for the cancelled one. The listener
  // cannot be waited on for the second, because a cancel tells the host nothing.
  ASSERT_TRUE(mRelayed->waitFor(2));
  settleAll();

  EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                      "zeln://Fail49", Error::kInternalError, "zeln://Fail49")));
  EXPECT_EQ(log.containing("Download for zeln://Stop49 was paused").size(), 1u);
  // The engine's own stop is no outcome: the download keeps its place.
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Stop49"));
  // The single event belongs to the failed download; the cancelled one is still in progress and
  // has not been terminated.
  const auto ended = mEvents->named("downloadTerminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(test::attributeOf(ended[0], "terminationReason"), "error");
  EXPECT_EQ(test::attributeOf(ended[0], "playbackEngineErrorCode"), "kInternalError");
}

TEST_F(DownloadOutcomesTest, RelaysDropDataOfAPausedDownloadAndStopAnUnknownOne) {
  makeEngine();
  test::ServedFiles files(service());
  files.add("held49.mp4", mTemp / "media.mp4");
  request({{"zeln://Held49", DownloadReason::UserInitiated}});
  // The transfer sends no body byte until it is stopped, so that only the
  // relays below reach the engine, however slowly the test runs.
  const Http::Request running =
      dispatchDash("zeln://Held49", files.httpUrl("held49.mp4") + "?stall_after=0");
  const URI uri("zeln://Held49");
  auto engine = mEngine;
  LogCapture log;

  // Moved to the paused ones, as a pause leaves it.
  const DownloadItem pausedItem = mEngine->ledger().runningCopy(uri);
  // Taken out of the running ones first, then added to the paused ones, so the download is not
  // listed in both at once.
  mEngine->ledger().eraseRunning(uri);
  mEngine->ledger().addPaused(pausedItem);
  // onSequence() returns after the call has run, which is why the lambda may capture by reference
  // and the log can be read straight away.
  onSequence([&] { engine->dashRoad().relayRequestData(uri, "late bytes", running); });
  EXPECT_EQ(log.containing("Download for zeln://Held49 was paused").size(), 1u);
  // Late data is dropped and does not put the paused download back among the running ones.
  EXPECT_TRUE(mEngine->ledger().runningCopy(URI("zeln://Held49")).mTrackUri.isEmpty());

  // Known nowhere: the request is stopped, and ends as the engine's own stop.
  mEngine->ledger().erasePaused("zeln://Held49");
  onSequence([&] { engine->dashRoad().relayRequestData(uri, "late bytes", running); });
  EXPECT_EQ(log.containing("When transferring data to downloadItem, could not find pending "
                           "download for zeln://Held49")
                .size(),
            1u);
  // The unknown download's request was stopped by the relay itself, and this is that stop coming
  // back as a completion.
  ASSERT_TRUE(mRelayed->waitFor(1));
  settleAll();
  // One line came from the late data above; the second comes from the stopped transfer's
  // completion. The host hears of neither.
  EXPECT_EQ(log.containing("Download for zeln://Held49 was paused").size(), 2u);
  EXPECT_THAT(mListener->calls(), IsEmpty());
}

TEST_F(DownloadOutcomesTest, SampleWindowDropsSamplesAsOldAsTheWindowAndIgnoresEmptyOnes) {
  makeEngine();
  const auto start = mClock->now();
  auto engine = mEngine;
  // Records a sample that is `ageSeconds` old by the test's clock. The size does not matter here,
  // as the checks look at the sample times alone.
  auto add = [&](int64_t ageSeconds, int64_t durationMs) {
    onSequence([&] {
      engine->outcomes().throughput().record(mClock->now() - std::chrono::seconds(ageSeconds),
                                             durationMs, 1000);
    });
  };
  add(60, 10);  // exactly the default window old: kept until the next addition
  add(59, 10);
  // Adding the 59 s sample dropped the one that was exactly 60 s old, so the window's edge itself
  // is already too old.
  ASSERT_EQ(mEngine->outcomes().throughput().sampleTimes().size(), 1u)
      << "the 60 s sample was not pruned";
  add(0, 0);  // no time: neither added nor pruning
  EXPECT_EQ(mEngine->outcomes().throughput().sampleTimes(),
            (std::vector<std::chrono::steady_clock::time_point>{start - std::chrono::seconds(59)}));
  mClock->advanceMs(1000);
  add(0, 10);
  // After the 1 s advance the sample that was 59 s old is 60 s old, so this addition drops it and
  // leaves just the new one.
  EXPECT_EQ(mEngine->outcomes().throughput().sampleTimes(),
            (std::vector<std::chrono::steady_clock::time_point>{mClock->now()}));
}

TEST_F(DownloadOutcomesTest, TransferOutcomeCodesEndOrKeepTheDownload) {
  // Each row gives the code a transfer ends with and what should follow: a completion with the
  // code in `told`, or none, with `running` telling a download that keeps its slot from one that
  // gave it up.
  struct Case {
    Error::Code reported;
    std::optional<Error::Code> told;  // nullopt: no completion
    bool running = false;             // without completion: still in progress, else paused
  };
  const Case cases[] = {
      {Error::kNetworkRequestCancelled, std::nullopt, true},
      // A lost connection pauses the download until the network allows it again.
      {Error::kNetworkConnectionLost, std::nullopt, false},
      {Error::kPartialContentResponseFailed, Error::kNetworkRequestFailed},
      {Error::kThrottlingError, Error::kThrottlingError},
  };
  // The cancelled download keeps its slot to the end of the test; with a single slot the downloads
  // of the later cases would never start.
  mHostConfig.concurrentDownloadLimit = 10;
  makeEngine();
  // The listener is shared by all cases, so its calls add up and are compared with a running
  // count.
  size_t completions = 0;
  for (const Case& each : cases) {
    const std::string uri = "zeln://Code" + std::to_string(static_cast<int>(each.reported));
    SCOPED_TRACE(uri);
    request({{uri, DownloadReason::UserInitiated}});
    auto engine = mEngine;
    onSequence([&] {
      // Hands the code straight to the engine as if a transfer had just ended; no request is sent
      // in this test.
      engine->outcomes().onTransferFinished(URI(uri), StorageIdentifier("key"), each.reported);
    });
    settleAll();
    if (each.told) {
      ++completions;
      // Fatal, because back() on an empty list below would be undefined.
      ASSERT_EQ(mListener->calls().size(), completions);
      // The code told can differ from the one reported: a failed partial content answer reaches
      // the host as kNetworkRequestFailed, while a throttling error is passed on unchanged.
      EXPECT_EQ(mListener->calls().back(), OutcomeListener::completed(uri, *each.told, uri));
      EXPECT_EQ(mEngine->ledger().runningIds().count(uri), 0u);
    } else {
      EXPECT_EQ(mListener->calls().size(), completions);
      EXPECT_EQ(mEngine->ledger().runningIds().count(uri), each.running ? 1u : 0u);
    }
  }
}

TEST_F(DownloadOutcomesTest, FailedCompletedEntryStillSendsTrackDownloadedBeforeTheError) {
  makeEngine();
  request({{"zeln://Entry49", DownloadReason::UserInitiated}});
  // Closed after the download was admitted, so the write of the completed entry is what fails,
  // with kEngineNotInitialized.
  DownloadStorage::shutdown();
  auto engine = mEngine;
  // Storage answers inside the call, under the engine's lock.
  onSequence([&] {
    engine->outcomes().handleFinishedDownload(engine->ledger().runningCopy(URI("zeln://Entry49")),
                                              Error::kNoError);
  });
  settleAll();
  EXPECT_THAT(mListener->calls(),
              ElementsAre(OutcomeListener::completed("zeln://Entry49", Error::kEngineNotInitialized,
                                                     "zeln://Entry49")));
  // The event had been sent once when the host heard of the error: the transfer did finish, and it
  // was the entry that failed.
  EXPECT_THAT(mListener->trackDownloadedBefore(), ElementsAre(1u));
  // Even with the entry unwritten the download leaves the ledger and does not hold its slot.
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
}

TEST_F(DownloadOutcomesTest, ReplacedQualityIsRemovedExactlyAfterTheTransfer) {
  const PlayerAudioQuality recorded[] = {PlayerAudioQuality::Low, PlayerAudioQuality::HD44,
                                         PlayerAudioQuality::UHD192};
  mHostConfig.concurrentDownloadLimit = 10;
  makeEngine();
  for (PlayerAudioQuality quality : recorded) {
    const std::string uri = "zeln://Replace" + std::to_string(static_cast<int>(quality));
    SCOPED_TRACE(uri);
    // Picks a bystander copy that is neither the replaced quality nor High: Low goes with HD44,
    // HD44 with UHD192, and UHD192 with HD44. It must survive, which shows that the removal takes
    // the noted quality and not the others.
    const PlayerAudioQuality other =
        quality == PlayerAudioQuality::HD44 ? PlayerAudioQuality::UHD192 : PlayerAudioQuality::HD44;
    storeCompleted(uri, quality);
    storeCompleted(uri, other);
    mListener->watchQuality(uri, quality);
    request({{uri, DownloadReason::UserInitiated}});
    // Has to be noted before the transfer ends, as the finish looks up which stored copy to
    // remove.
    mEngine->removal().noteReplacedQuality(uri, quality);
    auto engine = mEngine;
    onSequence([&] {
      DownloadItem item = engine->ledger().runningCopy(URI(uri));
      item.mQuality = static_cast<int32_t>(PlayerAudioQuality::High);
      // No dispatch has set a quality on this download, so High is written into the ledger first;
      // the completed entry is then recorded under it.
      engine->ledger().replaceRunning(item);
      engine->outcomes().onTransferFinished(URI(uri), StorageIdentifier("key"), Error::kNoError);
    });
    // The entry's write and the replaced copy's removal each answer from
    // storage back to the download sequence before the host is told.
    settleAll();
    settleAll();
    EXPECT_TRUE(DownloadStorage::findTrack(TrackURI(uri), PlayerAudioQuality::High));
    EXPECT_FALSE(DownloadStorage::findTrack(TrackURI(uri), quality));
    EXPECT_TRUE(DownloadStorage::findTrack(TrackURI(uri), other));
    // The note is used up by the removal, so a later download of the same track does not remove
    // anything on its account.
    EXPECT_EQ(mEngine->removal().findReplacedQuality(URI(uri)), PlayerAudioQuality::Unknown);
    // Gone before the host heard of the new copy: a host that stops then
    // finds one copy at each quality it was told of.
    const std::map<std::string, bool> heard = mListener->watchedStoredBefore();
    // Fatal, because at() below throws when the completion was never noted.
    ASSERT_EQ(heard.count(uri), 1u) << "the completion was not heard";
    EXPECT_FALSE(heard.at(uri));
  }
}

// ---------------------------------------------------------------------------
// Progress

TEST_F(DownloadOutcomesTest, ProgressIsThrottledByTimeAndNeverFallsBackFromComplete) {
  // One progress report: the clock moves by `advanceMs` first and the percentage is reported
  // afterwards.
  struct Step {
    int64_t advanceMs;
    float percent;
  };
  struct Case {
    const char* name;
    int64_t intervalMs;
    std::vector<Step> steps;
    std::vector<float> told;
  };
  std::vector<Step> everyPercent;
  std::vector<float> allPercents;
  for (int percent = 0; percent <= 100; ++percent) {
    // 101 reports, from 0 to 100, all at the same moment; with no interval each of them must get
    // through.
    everyPercent.push_back({0, static_cast<float>(percent)});
    allPercents.push_back(static_cast<float>(percent));
  }
  std::vector<Step> every200Ms;
  // Thirteen reports 200 ms apart, from 0 % at the start to 60 % after 2400 ms.
  for (int i = 0; i <= 12; ++i) every200Ms.push_back({i == 0 ? 0 : 200, 5.0f * i});
  // With an interval of 1000 ms the notices fall at 0, 1000 and 2000 ms, which are the steps with
  // 0, 25 and 50 %; the last step at 2400 ms is too early for another. After 100 %, a 99 is
  // dropped with a warning, yet a second 100 is told again. 99.9 is cut to 99, so a track is not
  // called complete too soon, and 101 gives no notice and no warning.
  const Case cases[] = {
      {"NoInterval", 0, everyPercent, allPercents},
      {"OneSecond", 1000, every200Ms, {0.0f, 25.0f, 50.0f}},
      {"CompleteThenLess", 0, {{0, 100.0f}, {0, 99.0f}, {0, 100.0f}}, {100.0f, 100.0f}},
      {"Fraction", 0, {{0, 99.9f}, {0, 101.0f}}, {99.0f}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Replaced before makeEngine(), which passes it on, so that each case compares its own notices
    // alone.
    mListener = std::make_shared<OutcomeListener>(mEvents);
    makeEngine(each.intervalMs);
    const std::string uri = std::string("zeln://Progress") + each.name;
    request({{uri, DownloadReason::UserInitiated}});
    LogCapture log;
    auto engine = mEngine;
    for (const Step& step : each.steps) {
      mClock->advanceMs(step.advanceMs);
      onSequence([&] {
        engine->outcomes().reportProgress(URI(uri), DownloadOutcomes::wholePercent(step.percent),
                                          Http::Request());
      });
    }
    settleAll();
    EXPECT_EQ(mListener->percents(), each.told);
    const size_t warnings =
        log.containing("Trying to update progress for a complete track: " + uri).size();
    // The warning belongs to the one report of 99 after 100; the repeated 100 does not cause
    // another.
    EXPECT_EQ(warnings, std::string(each.name) == "CompleteThenLess" ? 1u : 0u);
    // Ends this case's engine and lets its remaining work run out before the next one is created
    // over the same stores.
    mEngine.reset();
    settleAll();
  }
}

// ---------------------------------------------------------------------------
// File downloads

class FileDownloadOutcomesTest : public DownloadOutcomesTest {
 protected:
  // A file download in progress, shaped as its start shapes it: the working
  // file under the content id, a parser over it and, when `url` is given,
  // its request sent with the engine's relays as the handler's callbacks.
  DownloadItem startFile(const std::string& uri, const std::string& fileName,
                         const std::string& url = "") {
    request({{uri, DownloadReason::UserInitiated}});
    DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
    EXPECT_FALSE(item.mTrackUri.isEmpty());
    item.mFileName = fileName;
    // State 0 goes with an empty name. When received names are in use, finishing such a download
    // fails with kFileWrite; otherwise the file keeps its working name.
    item.mFileNameState = fileName.empty() ? 0 : 1;
    // The time spent on the download is counted from here by the test's clock, so a later
    // advanceMs() shows up in the reported duration.
    item.mInitiatedTime = mClock->now();
    item.mInitiationPending = false;
    const fs::path working = item.mDownloadFolder / item.getTrackId();
    // Truncated, so a new start of the same track begins with an empty file and not with bytes
    // left by an earlier one.
    auto file = std::make_shared<std::ofstream>(working, std::ios::binary | std::ios::trunc);
    std::weak_ptr<DownloadCoordinatorEngine> weak = mEngine;
    const URI trackUri(uri);
    auto onSequencePool = [weak](std::function<void(DownloadCoordinatorEngine&)> call) {
      Dispatcher::post(Dispatcher::kDownloadThread, [weak, call] {
        if (auto engine = weak.lock()) call(*engine);
      });
    };
    // The parser writes the body to the file and reports back through two callbacks. Its
    // completion ends the download as a file; the end of the HTTP request is a separate relay, set
    // up with the handler further down.
    item.mProgressiveParser = std::make_shared<DownloadProgressiveDataParser>(
        trackUri, file,
        [onSequencePool](const URI& u, float percent, const Http::Request& r) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.outcomes().reportProgress(u, DownloadOutcomes::wholePercent(percent), r);
          });
        },
        [onSequencePool, trackUri](const Error& error) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.outcomes().onFileDownloadComplete(trackUri, error);
          });
        });
    // With no url nothing is sent: the download is in progress with an empty working file, and the
    // test writes the bytes and calls finish() itself.
    if (url.empty()) {
      mEngine->ledger().replaceRunning(item);
      return item;
    }
    item.mRequest = Http::Request(URI(url), working);
    auto parser = item.mProgressiveParser;
    const Http::Request sent = item.mRequest;
    // Set on the download sequence, where the relays use the parser, so the two cannot overlap.
    onSequence([parser, sent] { parser->setRequest(sent); });
    mEngine->ledger().replaceRunning(item);
    auto handler = std::make_shared<DownloadProgressiveResponseHandler>(
        trackUri, DownloadStorageConfig(mHostConfig), mVolume,
        [onSequencePool, trackUri](const Http::Request& r, float received, float total) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            // The handler gives both sizes as floats, which hold whole numbers exactly up to
            // 16777216; the files served here have at most 150000 bytes, so the casts lose
            // nothing.
            e.progressiveRoad().relayProgress(trackUri, r, static_cast<uint64_t>(received),
                                              static_cast<uint64_t>(total));
          });
        },
        [onSequencePool, trackUri](const Http::Request& r, const Error& error) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.progressiveRoad().relayRequestComplete(trackUri, r, error);
          });
        },
        [onSequencePool](std::chrono::steady_clock::time_point time, int64_t ms, int64_t bytes) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.outcomes().throughput().record(time, ms, static_cast<uint64_t>(bytes));
          });
        },
        [onSequencePool, trackUri](const Http::Request& r, const std::string& data) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.progressiveRoad().relayData(trackUri, r, data);
          });
        },
        [onSequencePool, trackUri](const Http::Request& r, int64_t start, int64_t total) {
          onSequencePool([=](DownloadCoordinatorEngine& e) {
            e.progressiveRoad().relayStart(trackUri, r, static_cast<uint64_t>(start),
                                           static_cast<uint64_t>(total));
          });
        });
    // Sent last: the parser knows its request and the ledger holds the item with its parser by
    // now, so the first relay finds both however fast the answer comes.
    Http::get(sent, handler, Http::kRequestIdHeader, std::make_unique<Http::DownloadRetryPolicy>());
    return item;
  }

  // Ends a download without parser or transfer. The copy is taken from the ledger on the sequence,
  // so it is the item as it stands when the finish runs.
  void finish(const std::string& uri, Error::Code code) {
    auto engine = mEngine;
    onSequence([&] {
      engine->outcomes().finishDownload(engine->ledger().runningCopy(URI(uri)), Error(code));
    });
    settleAll();
  }

  static std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted to be comparable with
    // ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FileDownloadOutcomesTest, FinishedFileTakesItsReceivedName) {
  makeEngine(0, true);
  test::ServedFiles files(service());
  const std::string source = outcomeNoise(150000);
  test::writeBytes(mTemp / "song.bin", source);
  files.add("song49.bin", mTemp / "song.bin");
  startFile("coid://Song49", "My Song.m4a", files.httpUrl("song49.bin"));
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                      "coid://Song49", Error::kNoError, "My Song.m4a")));
  // The received name is the sole entry, so the working file Song49 was renamed and not copied.
  EXPECT_THAT(filesIn(mTemp / "owned"), ElementsAre("My Song.m4a"));
  EXPECT_TRUE(test::readBytes(mTemp / "owned" / "My Song.m4a") == source);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
}

TEST_F(FileDownloadOutcomesTest, ReceivedNameThatIsNoPlainNameFailsAndLeavesNoFile) {
  // Two names with a path separator, the parent folder, no name at all, and a name with a line
  // break in it.
  const std::string names[] = {"../x", "a/b", "..", "", std::string("x\ny")};
  makeEngine(0, true);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    mListener = std::make_shared<OutcomeListener>(mEvents);
    makeEngine(0, true);
    startFile("coid://Escape49", name);
    // Gives the download a complete working file, so that the name is the one thing wrong with it.
    test::writeBytes(mTemp / "owned" / "Escape49", "finished bytes");
    finish("coid://Escape49", Error::kNoError);
    EXPECT_THAT(mListener->calls(), ElementsAre(OutcomeListener::completed(
                                        "coid://Escape49", Error::kFileWrite, name)));
    // The working file is removed along with the failure, unlike when a good name is already
    // taken, where it stays.
    EXPECT_THAT(filesIn(mTemp / "owned"), IsEmpty());
    // "../x" joined to the download folder would have landed here, one level above it.
    EXPECT_FALSE(fs::exists(mTemp / "x"));
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  }
}

TEST_F(FileDownloadOutcomesTest, ReceivedNameTakenByAnotherFileIsRefusedAndBothFilesStay) {
  // Running56 keeps a slot for the whole case, and the download under test needs another beside
  // it.
  mHostConfig.concurrentDownloadLimit = 3;
  struct Case {
    const char* uri;
    const char* name;
    const char* takenBy;  // the file already under that name
  };
  const Case cases[] = {
      // Another owned track the service gave the same name.
      {"coid://Second56", "Shared Song.m4a", "Shared Song.m4a"},
      // The working file of another download, still running.
      {"coid://Third56", "Running56", "Running56"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.uri);
    fs::remove_all(mTemp / "owned");
    fs::create_directories(mTemp / "owned");
    mListener = std::make_shared<OutcomeListener>(mEvents);
    makeEngine(0, true);
    startFile("coid://Running56", "");
    test::writeBytes(mTemp / "owned" / "Running56", "running bytes");
    if (std::string(each.takenBy) != "Running56") {
      test::writeBytes(mTemp / "owned" / each.takenBy, "the other track");
    }
    // Read once the file is in place and before the second download starts, so any later change to
    // it is noticed.
    const std::string before = test::readBytes(mTemp / "owned" / each.takenBy);
    const std::string workingName = URI(each.uri).getHost();
    startFile(each.uri, each.name);
    test::writeBytes(mTemp / "owned" / workingName, "finished bytes");
    finish(each.uri, Error::kNoError);
    EXPECT_THAT(mListener->calls(),
                ElementsAre(OutcomeListener::completed(each.uri, Error::kFileWrite, each.name)));
    EXPECT_TRUE(test::readBytes(mTemp / "owned" / each.takenBy) == before)
        << "the other file was replaced";
    // The finished bytes stay under the working name, so a refused rename loses neither file.
    EXPECT_TRUE(test::readBytes(mTemp / "owned" / workingName) == "finished bytes");
    // The finished download has left the ledger although it failed, and the other one was not
    // disturbed.
    EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("coid://Running56"));
    mEngine.reset();
    settleAll();
  }
}

// The same track downloaded again into its folder ends with the copy stored
// there under its name; a symbolic link planted under the name is neither
// followed nor replaced, and the download fails. Either way no working file
// is left behind.
TEST_F(FileDownloadOutcomesTest, SecondDownloadOfAStoredTrackEndsWithTheStoredCopy) {
  const std::string source = outcomeNoise(97000);
  test::writeBytes(mTemp / "twice.bin", source);
  const struct {
    const char* name;
    bool plantedLink;
    std::vector<Error::Code> outcomes;
  } cases[] = {
      {"downloaded twice", false, {Error::kNoError, Error::kNoError}},
      {"a planted link", true, {Error::kFileWrite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mTemp / "owned");
    fs::create_directories(mTemp / "owned");
    mListener = std::make_shared<OutcomeListener>(mEvents);
    makeEngine(0, true);
    test::ServedFiles files(service());
    files.add("twice.bin", mTemp / "twice.bin");
    const fs::path stored = mTemp / "owned" / "Twice.m4a";
    if (c.plantedLink) {
      test::writeBytes(mTemp / "elsewhere.bin", "not a track");
      // The link's target exists, so a rename or write that followed the link would change a real
      // file, which the checks below would notice.
      fs::create_symlink(mTemp / "elsewhere.bin", stored);
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      startFile("coid://Twice56", "Twice.m4a", files.httpUrl("twice.bin"));
      // The listener is kept for the whole case, so the second round waits for a total of two
      // completions.
      ASSERT_TRUE(mListener->waitForCompletions(i + 1));
      settleAll();
      expected.push_back(OutcomeListener::completed("coid://Twice56", c.outcomes[i], "Twice.m4a"));
    }
    EXPECT_EQ(mListener->calls(), expected);
    EXPECT_THAT(filesIn(mTemp / "owned"), ElementsAre("Twice.m4a"));
    if (c.plantedLink) {
      // symlink_status() looks at the link itself; status() would follow it and describe the
      // target.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(stored)));
      EXPECT_EQ(test::readBytes(mTemp / "elsewhere.bin"), "not a track");
    } else {
      EXPECT_TRUE(test::readBytes(stored) == source);
    }
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
    mEngine.reset();
    settleAll();
  }
}

TEST_F(FileDownloadOutcomesTest, FailureOnAFullVolumeIsStorageFull) {
  makeEngine();
  startFile("coid://Full49", "");
  test::writeBytes(mTemp / "owned" / "Full49", "partial");
  // Filled after the start, so the download was admitted while there was still room.
  mVolume.set(1ull << 30, 0, 0);
  // The reported code is a network failure, but the volume is looked at when the download ends and
  // the host is told kStorageFull instead.
  finish("coid://Full49", Error::kNetworkRequestFailed);
  mVolume.makeRoomy();
  EXPECT_THAT(mListener->calls(),
              ElementsAre(OutcomeListener::completed("coid://Full49", Error::kStorageFull, "")));
  // The partial file is removed, so a failure on a full volume gives its space back.
  EXPECT_THAT(filesIn(mTemp / "owned"), IsEmpty());
  const auto ended = mEvents->named("downloadTerminated");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(test::attributeOf(ended[0], "terminationReason"), "error");
  EXPECT_EQ(test::attributeOf(ended[0], "playbackEngineErrorCode"), "kStorageFull");
}

TEST_F(FileDownloadOutcomesTest, DownloadTimeAddsEarlierTransferTime) {
  makeEngine();
  DownloadItem item = startFile("coid://Timed49", "");
  item.mActiveDurationMs = 4000;
  // The item is a copy, so the changed duration has to be put back into the ledger before finish()
  // reads it there.
  mEngine->ledger().replaceRunning(item);
  test::writeBytes(mTemp / "owned" / "Timed49", "whole file");
  mClock->advanceMs(2500);
  finish("coid://Timed49", Error::kNoError);
  const auto downloaded = mEvents->named("trackDownloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  // 4000 ms from earlier transfers plus the 2500 ms since this start make 6500.
  EXPECT_EQ(test::attributeOf(downloaded[0], "durationMilliseconds"), "6500");
  // Received names are off in this engine, so the finished file keeps its working name, and the
  // host is told an empty name.
  EXPECT_THAT(filesIn(mTemp / "owned"), ElementsAre("Timed49"));
  EXPECT_THAT(mListener->calls(),
              ElementsAre(OutcomeListener::completed("coid://Timed49", Error::kNoError, "")));
}

}  // namespace
}  // namespace plenkor
