// Stopping downloads and the network policy, against the loopback service
// and real stores: pauses by the host and by the network, resumptions that
// continue from the first missing byte, the Wi-Fi-only rule, cancellation
// with the removal of what was written, and the removal of stored tracks
// and of whole download locations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoordinatorEngineFixture.h"
#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "metrics/Metrics.h"
#include "network/NetworkSourceChangedEvent.h"
#include "network/NetworkStatus.h"
#include "storage/CompletedIdentifier.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/LocalStorage.h"
#include "storage/SegmentIdentifier.h"
#include "storage/TrackAudioIdentifier.h"
#include "support/DamagedFile.h"
#include "support/LogCapture.h"

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::RecordingDownloadListener;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The tests compare whole strings with the listener's recorded calls, so the text must match to
// the character. The number in it is the EngineError code that the given Error maps to, not the
// value of the Error itself.
std::string pausedCall(const std::string& id, Error::Code code) {
  return "downloadPaused(" + id + "," + std::to_string(EngineError::fromError(code).code) + ")";
}
// A resumption carries the code for kNoError, so this helper takes no code of its own.
std::string resumedCall(const std::string& id) {
  return "downloadResumed(" + id + "," +
         std::to_string(EngineError::fromError(Error::kNoError).code) + ")";
}
// std::to_string turns the flag into 1 or 0, so a stall reads "downloadsStalled(1,..." and its
// release "downloadsStalled(0,..." with the code of the same cause.
std::string stalledCall(bool stalled, Error::Code code) {
  return "downloadsStalled(" + std::to_string(stalled) + "," +
         std::to_string(EngineError::fromError(code).code) + ")";
}
// The id is a track's URI when one download is removed and a folder's path when whole locations
// are removed.
std::string removedCall(const std::string& id, Error::Code code) {
  return "downloadRemoved(" + id + "," + std::to_string(EngineError::fromError(code).code) + ")";
}

// A steady clock the test moves.
class StopTestClock final : public Clock {
 public:
  // Goes through now(), so that the engine and the test read the same moved time.
  TimePoint monotonic() const override { return now(); }
  // Wall time stays the real one. Only the monotonic time stands still between calls of advance().
  int64_t wallMicros() const override { return systemClock().wallMicros(); }

  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mMs.load()));
  }
  void advance(int64_t ms) { mMs += ms; }

 private:
  // Milliseconds, starting well above zero so that a set time differs from a default time point.
  // Atomic because a test may advance the clock from the download sequence as well as from its own
  // thread.
  std::atomic<int64_t> mMs{1000000};
};

// SetUp prepares the content and the host configuration but builds no engine. Each test first
// adjusts mHostConfig where it needs to and then calls makeEngine, because the configuration is
// handed over when the engine is created.
class DownloadStopTest : public test::CoordinatorEngineFixture {
 protected:
  // The shared content is static and would outlive the suite, so it is replaced with an empty one
  // here, before the base class ends its own suite state.
  static void TearDownTestSuite() {
    sDash = test::RangedDash();
    CoordinatorEngineFixture::TearDownTestSuite();
  }

  void SetUp() override {
    CoordinatorEngineFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code below would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    // Built by the first test that gets here and kept for the later ones. A failed attempt leaves
    // the manifest null, so the next test tries again.
    if (!sDash.manifest) {
      sDash = test::makeRangedDash(service(), "stop51", "zeln://Probe51",
                                   "&bitrates=64k&seconds=6&segment=1");
      // Presented as a quality the service names, as a download chooses one.
      if (sDash.manifest) {
        for (const auto& stream : sDash.manifest->getRepresentations()) {
          stream->quality = static_cast<int32_t>(PlayerAudioQuality::High);
          for (size_t i = 0; i < stream->fragments.size(); ++i) {
            // The fragment is copied, changed and set back at its index, as the list is altered
            // through set(). Both the stream and its fragments need the quality, because quality()
            // below reads it from a fragment.
            FragmentLocator fragment = stream->fragments[i];
            fragment.quality = stream->quality;
            stream->fragments.set(i, fragment);
          }
        }
      }
    }
    ASSERT_TRUE(sDash.manifest) << "no DASH content";
    // Registered again, the media file forgets the requests of earlier tests.
    const std::string name = mediaName();
    test::writeBytes(mTemp / name, sDash.mediaBytes);
    test::ServedFiles(service()).add(name, mTemp / name);
    // Room for several downloads at once. Tests about the queue lower this to 1 before they call
    // makeEngine.
    mHostConfig.concurrentDownloadLimit = 3;
  }

  // The part of the URL after its last slash, under which the service counts requests: a URL
  // ending in "/a.mp4" gives "a.mp4". Without a slash, npos + 1 wraps to 0 and the whole URL is
  // returned.
  static std::string mediaName() { return sDash.mediaUrl.substr(sDash.mediaUrl.rfind('/') + 1); }
  // An engine whose services never answer: a download stays where its start
  // left it, for the test to shape. Its clock is the test's.
  void makeEngine(DownloadServices services = test::silentDownloadServices()) {
    // The old engine goes first and its outstanding work is drained, so that nothing of it runs
    // alongside the new one. This matters to the tests that make an engine per case.
    mEngine.reset();
    settleAll();
    // A new listener starts with no calls. mEvents is not renewed here, so tests that make several
    // engines must count metrics events from a baseline.
    mListener = std::make_shared<RecordingDownloadListener>();
    // The clock goes in by reference, since its atomic member makes it impossible to copy. A later
    // advance() is therefore seen by the engine at once.
    mEngine =
        DownloadCoordinatorEngine::create(mListener, mHostConfig, {}, *mClock, std::move(services));
    settleAll();
  }

  void request(const std::string& uri, DownloadReason reason = DownloadReason::UserInitiated) {
    // Priority 0, unlike the priority 2 that a later test uses to keep requests waiting for Wi-Fi.
    // The call settles before returning, so callers can look at the ledger straight away.
    mEngine->downloadTracks({DownloadRequest{uri, 0, reason}});
    settleAll();
  }

  void networkBecomes(const std::string& type, bool connected) {
    // The status is set before the event is published. The event carries no state, so whoever
    // handles it has to find the new status already in place.
    mNetwork->set(type, connected);
    NetworkSourceChangedEvent::publish();
    settleAll();
  }

  // The first fragment speaks for the whole content, as SetUp gave the fragments the quality of
  // their stream.
  int32_t quality() const { return sDash.manifest->getFragment(0, 0).quality; }
  // The Range header of a transfer that continues at `first` and runs to the end of the media.
  // Both ends are inclusive: with a last byte of 49999, a start of 1000 gives "bytes=1000-49999".
  std::string wholeRangeFrom(uint64_t first) const {
    return "bytes=" + std::to_string(first) + "-" +
           std::to_string(sDash.manifest->getLastByte(quality()));
  }

  // A catalogue download in progress whose transfer delivered the first
  // `received` bytes of the media into the store of its reason, and whose
  // download-initiated event went out at the clock's present time.
  DownloadItem interrupted(const std::string& uri, size_t received,
                           DownloadReason reason = DownloadReason::UserInitiated) {
    // The engine starts the download itself, and its silent services leave it without a manifest
    // or request. The rest of this method supplies those by hand: it builds a parser, feeds it the
    // received bytes and puts the finished item back into the ledger.
    request(uri, reason);
    const auto q = static_cast<PlayerAudioQuality>(quality());
    // The manifest carries the track's own URI but shares the served content's representations, so
    // several tracks can be downloaded from one media file.
    auto manifest =
        std::make_shared<DASHManifest>(TrackURI(uri), sDash.manifest->getRepresentations(),
                                       std::nullopt, std::nullopt, std::nullopt);
    const TrackAudioIdentifier key(TrackURI(uri), q);
    const Http::Request first(manifest->getFragment(0, 0).uri,
                              mConfig.primaryDownloadStoragePath / key.getKey());
    // The ledger's item holds the parser and the engine holds the ledger. A strong pointer in the
    // parser's callbacks would close that circle and keep the engine alive after mEngine.reset().
    std::weak_ptr<DownloadCoordinatorEngine> weak = mEngine;
    auto parser = std::make_shared<DownloadDataParser>(
        URI(uri), q, static_cast<int32_t>(reason), manifest, StorageIdentifier(key.getKey()),
        [weak](const URI& u, float percent, const Http::Request& r) {
          if (auto engine = weak.lock()) {
            engine->outcomes().reportProgressAnswered(u, percent, r);
          }
        },
        [weak, uri](const StorageIdentifier& id, const Error& error) {
          if (auto engine = weak.lock())
            engine->outcomes().onTransferFinishedAnswered(URI(uri), id, error);
        });
    const std::string bytes = sDash.mediaBytes.substr(0, received);
    // The parser is used on the download sequence, as in a real transfer, and learns its request
    // before the first data arrives. The lambda borrows locals by reference, so it has to be
    // finished before this method returns.
    onSequence([&] {
      parser->setRequest(first);
      parser->handleRequestData(bytes, first);
    });
    settleAll();
    // This is a copy, so the changes below have no effect on the engine until replaceRunning
    // stores it. An item that is not running comes back with an empty URI, which the next line
    // reports.
    DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
    EXPECT_FALSE(item.mTrackUri.isEmpty()) << uri << " is not running";
    item.mQuality = quality();
    item.mDownloadInfoReceived = true;
    item.mRequest = first;
    item.mDashParser = parser;
    // Durations in the metrics are measured from here, so a test that advances the clock by 4000
    // before a pause expects exactly 4000 milliseconds.
    item.mInitiatedTime = mClock->now();
    item.mInitiationPending = false;
    mEngine->ledger().replaceRunning(item);
    return item;
  }

  // The keys of the track in the store at `folder`, read straight from the
  // database: a partial download has no completed entry by which download
  // storage would find them. Storage is opened again afterwards.
  std::vector<std::string> keysOf(const fs::path& folder, const std::string& trackId) {
    // Download storage is shut down first, so that the database is not open twice while it is read
    // directly. Callers may use this in the middle of a test, since storage is initialized again
    // before the method returns.
    DownloadStorage::shutdown();
    std::vector<std::string> keys;
    {
      LocalStorage storage(folder);
      // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
      // value, and after a failure the storage must still be initialized again below.
      EXPECT_EQ(storage.open(), Error::kNoError);
      std::string page;
      // The dot ends the id, so that "Net51" does not also match the keys of "Net512". Callers can
      // put "completed." before the id to list the completed entries instead.
      EXPECT_EQ(storage.getKeysPage(page, trackId + ".", 0, -1), Error::kNoError);
      keys = LocalStorage::getKeys(page);
      storage.close();
    }
    DownloadStorage::initialize(DownloadStorageConfig(mHostConfig));
    settle();
    return keys;
  }

  // Every stored part of the track equals its source bytes.
  void expectStoredAsSource(const std::string& uri) {
    const auto q = static_cast<PlayerAudioQuality>(quality());
    // Range ends are inclusive, so the length is the end plus one here and end - start + 1 below:
    // a fragment from 500 to 799 has 300 bytes.
    const uint64_t initEnd = sDash.manifest->getRepresentations()[0]->initialization.rangeEnd;
    const auto init = readStored(
        InitSegmentIdentifier(TrackURI(uri), q),
        [](const auto& id, const auto& done) { DownloadStorage::getInitSegment(id, done); });
    ASSERT_TRUE(init);
    EXPECT_TRUE(*init == sDash.mediaBytes.substr(0, initEnd + 1)) << "init segment differs";
    for (const FragmentLocator& fragment : sDash.manifest->getFragments(0)) {
      const auto part = readStored(
          SegmentIdentifier(TrackURI(uri), q, fragment.index),
          [](const auto& id, const auto& done) { DownloadStorage::getSegment(id, done); });
      ASSERT_TRUE(part) << "fragment " << fragment.index;
      // Compared inside EXPECT_TRUE, so that a mismatch prints the fragment's index and not the
      // binary contents of both strings.
      EXPECT_TRUE(*part == sDash.mediaBytes.substr(fragment.rangeStart,
                                                   fragment.rangeEnd - fragment.rangeStart + 1))
          << "fragment " << fragment.index << " differs";
    }
  }

  // The reasons in the order in which the events were recorded. Tests with several cases use the
  // length of this list as a baseline and look at what follows it.
  std::vector<std::string> terminationReasons() const {
    std::vector<std::string> reasons;
    for (const auto& event : mEvents->named("downloadTerminated")) {
      reasons.push_back(test::attributeOf(event, "terminationReason"));
    }
    return reasons;
  }

  // Static because googletest creates a new fixture object for each test, and the content would
  // otherwise be made anew each time.
  inline static test::RangedDash sDash;
  std::shared_ptr<StopTestClock> mClock = std::make_shared<StopTestClock>();
  std::shared_ptr<RecordingDownloadListener> mListener =
      std::make_shared<RecordingDownloadListener>();
};

// ---------------------------------------------------------------------------
// The network policy

TEST_F(DownloadStopTest, WiFiOnlyDownloadWaitsOffWiFiAndContinuesFromItsFirstMissingByte) {
  makeEngine();
  const std::string uri = "zeln://Net51";
  // Bytes 0 to 999 are in the store, so the first missing byte is number 1000. That is where the
  // single range request at the end of this test has to start.
  interrupted(uri, 1000);
  test::ServedFiles files(service());

  LogCapture log;
  // Losing the connection pauses the download in the name of the system. The termination reason is
  // therefore "systemStop", where a pause by the user gives "UserStop".
  networkBecomes("UNKNOWN", false);
  EXPECT_EQ(log.containing("Pausing all downloads - NetworkReachability false ").size(), 1u);
  EXPECT_THAT(mListener->calls(), ElementsAre(pausedCall(uri, Error::kNoError)));
  EXPECT_THAT(terminationReasons(), ElementsAre("systemStop"));
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  // Turned on while disconnected: nothing to stall yet.
  mEngine->setDownloadOnWifiOnly(true);
  settleAll();
  EXPECT_EQ(mListener->calls().size(), 1u);

  // There is a connection again but not the required one. The host hears of the stall, without a
  // second pause for a download that is already paused, and no request reaches the service.
  networkBecomes("4G", true);
  EXPECT_THAT(mListener->calls(), ElementsAre(pausedCall(uri, Error::kNoError),
                                              stalledCall(true, Error::kWiFiRequired)));
  EXPECT_THAT(files.ranges(mediaName()), IsEmpty());
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  // Wi-Fi lifts the stall first and then resumes the download. The order of the calls is part of
  // what is checked below.
  networkBecomes("WIFI", true);
  ASSERT_TRUE(mListener->waitForCall(RecordingDownloadListener::completed(uri, Error::kNoError)));
  settleAll();
  // Progress calls are left out, because their number depends on how the transfer is cut into
  // pieces. progressInOrder checks them separately.
  EXPECT_THAT(mListener->callsBesidesProgress(),
              ElementsAre(pausedCall(uri, Error::kNoError), stalledCall(true, Error::kWiFiRequired),
                          stalledCall(false, Error::kWiFiRequired), resumedCall(uri),
                          RecordingDownloadListener::completed(uri, Error::kNoError)));
  EXPECT_TRUE(mListener->progressInOrder(uri));
  // Exactly one request, from byte 1000 to the end: nothing received before the pause is fetched
  // again.
  EXPECT_THAT(files.ranges(mediaName()), ElementsAre(wholeRangeFrom(1000)));
  expectStoredAsSource(uri);
  EXPECT_TRUE(mListener->allOnCallbackPool());
}

TEST_F(DownloadStopTest, OnMobileDataOnlyUserInitiatedDownloadsTheUserDidNotPauseResume) {
  makeEngine();
  // Without a request yet, a resumed download goes back to the queue, so
  // that the resumptions show without transfers.
  request("zeln://User51");
  request("zeln://Quick51", DownloadReason::QuickPlay);
  request("zeln://Held51");
  // Paused by the user before the connection is lost, while the other two are paused by the
  // network. That difference decides below which of them a network change may resume.
  mEngine->pauseDownload({"zeln://Held51"});
  settleAll();
  networkBecomes("UNKNOWN", false);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  // Marks the end of the calls heard so far, so that the comparison below covers just what the
  // change to mobile data adds.
  const size_t before = mListener->calls().size();

  LogCapture log;
  networkBecomes("4G", true);
  EXPECT_EQ(log.containing("on OTA, resuming all user-initiated downloads, pausing all quickplay "
                           "downloads")
                .size(),
            1u);
  const auto calls = mListener->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre(resumedCall("zeln://User51")));
  // The quickplay download stays stopped on mobile data even though the Wi-Fi-only setting was
  // never turned on. The rule comes from its reason, not from the setting.
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://User51"));

  // Back on Wi-Fi the quickplay download resumes too; the one the user
  // paused stays paused until the host resumes it.
  networkBecomes("WIFI", true);
  EXPECT_THAT(mEngine->ledger().runningIds(),
              UnorderedElementsAre("zeln://User51", "zeln://Quick51"));
  EXPECT_THAT(mListener->calls(), Not(Contains(resumedCall("zeln://Held51"))));
  // Without its request it waits in the queue for the next start.
  mEngine->resumeDownload("zeln://Held51");
  settleAll();
  EXPECT_THAT(mListener->calls(), Contains(resumedCall("zeln://Held51")));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 1u);
}

TEST_F(DownloadStopTest, WiFiOnlySettingStallsOnMobileDataAndReleasesWhenTurnedOff) {
  makeEngine();
  // Only the status is set and no event is published, so the request simply starts on mobile data,
  // which is allowed while the setting is off.
  mNetwork->set("4G", true);
  request("zeln://Set51");
  ASSERT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Set51"));

  // Turning the setting on acts at once on what is running: first the stall is announced, then the
  // pause of each running download.
  mEngine->setDownloadOnWifiOnly(true);
  settleAll();
  EXPECT_THAT(mListener->calls(), ElementsAre(stalledCall(true, Error::kWiFiRequired),
                                              pausedCall("zeln://Set51", Error::kNoError)));
  EXPECT_TRUE(mEngine->isDownloadOnWifiOnly());
  // A single resume off Wi-Fi only repeats the stall.
  mEngine->resumeDownload("zeln://Set51");
  settleAll();
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  EXPECT_EQ(mListener->calls().back(), stalledCall(true, Error::kWiFiRequired));

  // Turning the setting off is enough to resume the download. The network has not changed, and no
  // further call by the host is needed.
  mEngine->setDownloadOnWifiOnly(false);
  settleAll();
  EXPECT_THAT(mListener->calls(), Contains(stalledCall(false, Error::kWiFiRequired)));
  EXPECT_EQ(mListener->calls().back(), resumedCall("zeln://Set51"));
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Set51"));
}

TEST_F(DownloadStopTest, UnauthorisedDeviceStallsEveryDownloadUntilItIsAuthorisedAgain) {
  // The library service refuses the first download URL request, then no
  // longer answers.
  DownloadServices services = test::silentDownloadServices();
  // The services hold this lambda in a copyable function object, while an atomic cannot be copied,
  // so the counter is shared through a pointer and its copies count together.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  services.getDownloadUrls = [refusals](const std::string&, DownloadServices::ValueCallback,
                                        DownloadServices::FailureCallback onFailure,
                                        std::unique_ptr<Http::RetryPolicy>) {
    // The decrement yields the old value: the first request sees 1 and is refused, the second sees
    // 0 and is left unanswered, as are those after it.
    if ((*refusals)-- > 0) onFailure(Error(Error::kDeviceNotAuthorized));
  };
  makeEngine(services);
  request("coid://Auth51");
  EXPECT_THAT(mListener->calls(), ElementsAre(stalledCall(true, Error::kDeviceNotAuthorized),
                                              pausedCall("coid://Auth51", Error::kNoError)));
  // A new request only repeats the stall and is dropped.
  request("coid://New51");
  EXPECT_EQ(mListener->calls().back(), stalledCall(true, Error::kDeviceNotAuthorized));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  const size_t before = mListener->calls().size();
  // The stall is lifted before the paused download resumes. The request made during the stall was
  // dropped, so Auth51 alone comes back.
  mEngine->onDeviceAuthorized();
  settleAll();
  const auto calls = mListener->calls();
  EXPECT_THAT(
      std::vector<std::string>(calls.begin() + before, calls.end()),
      ElementsAre(stalledCall(false, Error::kDeviceNotAuthorized), resumedCall("coid://Auth51")));
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("coid://Auth51"));
}

// ---------------------------------------------------------------------------
// Pause and resume by the host

TEST_F(DownloadStopTest, UserPauseKeepsTheDownloadThroughNetworkChangesAndCountsOnlyTransferTime) {
  makeEngine();
  const std::string uri = "zeln://Timed51";
  // The transfer's first stretch holds 1500 bytes and lasts 4000 milliseconds on the test's clock.
  // The second stretch below adds 2500.
  interrupted(uri, 1500);
  test::ServedFiles files(service());
  mClock->advance(4000);
  mEngine->pauseDownload({uri});
  settleAll();
  EXPECT_THAT(mListener->calls(), ElementsAre(pausedCall(uri, Error::kNoError)));
  EXPECT_THAT(terminationReasons(), ElementsAre("UserStop"));
  ASSERT_EQ(mEvents->named("downloadTerminated").size(), 1u);
  EXPECT_EQ(test::attributeOf(mEvents->named("downloadTerminated")[0], "durationMilliseconds"),
            "4000");

  // Paused time does not count.
  mClock->advance(60000);
  // A lost and regained connection would resume a download that the network had paused. Here the
  // listener's count stays at 1, because the pause belongs to the user.
  networkBecomes("UNKNOWN", false);
  networkBecomes("WIFI", true);
  EXPECT_EQ(mListener->calls().size(), 1u);
  EXPECT_THAT(files.ranges(mediaName()), IsEmpty());

  // The transfer's callbacks run on the download sequence, after this task.
  auto engine = mEngine;
  auto clock = mClock;
  // Resuming and advancing happen in one task, so the 2500 milliseconds lie between the restart
  // and the first callback of the transfer. Advancing from the test's thread would race with the
  // completion.
  onSequence([&] {
    engine->resumeDownload(uri);
    clock->advance(2500);
  });
  ASSERT_TRUE(mListener->waitForCall(RecordingDownloadListener::completed(uri, Error::kNoError)));
  settleAll();
  EXPECT_THAT(mListener->callsBesidesProgress(),
              ElementsAre(pausedCall(uri, Error::kNoError), resumedCall(uri),
                          RecordingDownloadListener::completed(uri, Error::kNoError)));
  EXPECT_TRUE(mListener->progressInOrder(uri));
  EXPECT_THAT(files.ranges(mediaName()), ElementsAre(wholeRangeFrom(1500)));
  const auto downloaded = mEvents->named("trackDownloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  // 4000 before the pause and 2500 after the resumption make 6500. The 60000 in between are
  // missing from the sum, as intended.
  EXPECT_EQ(test::attributeOf(downloaded[0], "durationMilliseconds"), "6500");
  expectStoredAsSource(uri);
}

TEST_F(DownloadStopTest, PausedOwnedDownloadContinuesItsFileFromEveryByteItReceived) {
  const std::string source = sDash.mediaBytes;
  test::ServedFiles files(service());
  // The same bytes under a second name, so that the ranges requested for this download are
  // recorded apart from those of the DASH media file.
  files.add("owned51.bin", mTemp / mediaName());
  makeEngine();
  const std::string uri = "coid://Own51";
  request(uri);
  DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
  const fs::path working = mTemp / "owned" / "Own51";
  item.mRequest = Http::Request(URI(files.httpUrl("owned51.bin")), working);
  item.mDownloadInfoReceived = true;
  // The first transfer's 5000 bytes still sit in its stream's buffer.
  auto stream = std::make_shared<std::ofstream>(working, std::ios::binary | std::ios::trunc);
  stream->write(source.data(), 5000);
  // The parser shares the stream with this test, which still holds it. The pause must therefore
  // get the bytes into the file itself and cannot rely on the stream being destroyed.
  item.mProgressiveParser =
      std::make_shared<DownloadProgressiveDataParser>(URI(uri), stream, nullptr, nullptr);
  mEngine->ledger().replaceRunning(item);

  mEngine->pauseDownload({uri});
  settleAll();
  // The resumption continues from what was received, so the file has to hold all 5000 bytes by the
  // time the pause is done. With fewer, the next bytes would be appended at the wrong place or
  // fetched twice.
  EXPECT_EQ(fs::file_size(working), 5000u) << "the paused file lacks bytes it received";
  mEngine->resumeDownload(uri);
  const std::string completed = "downloadCompleted(" + uri + "," +
                                std::to_string(EngineError::fromError(Error::kNoError).code) + ",)";
  ASSERT_TRUE(mListener->waitForCall(completed));
  settleAll();
  EXPECT_THAT(mListener->callsBesidesProgress(),
              ElementsAre(pausedCall(uri, Error::kNoError), resumedCall(uri), completed));
  EXPECT_TRUE(mListener->progressInOrder(uri));
  // The range is open-ended, unlike the one wholeRangeFrom builds from a manifest. Bytes 0 to 4999
  // are kept, so it starts at 5000.
  EXPECT_THAT(files.ranges("owned51.bin"), ElementsAre("bytes=5000-"));
  EXPECT_TRUE(test::readBytes(working) == source) << "the continued file differs from its source";
}

TEST_F(DownloadStopTest, PausesOfDownloadsInEachPlace) {
  storeCompleted("zeln://Stored51", PlayerAudioQuality::High);
  // With room for one download, the first request runs and the second stays in the queue, which
  // gives the cases below one download in each place.
  mHostConfig.concurrentDownloadLimit = 1;
  makeEngine();
  request("zeln://Running51");
  request("zeln://Queued51");
  ASSERT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Running51"));
  struct Case {
    const char* id;
    std::vector<std::string> told;  // the listener calls this pause adds
    const char* line;               // the log line it writes
  };
  // The cases run in this order against one engine and build on each other: the second entry finds
  // Queued51 already paused by the first. An empty line means that no log text is checked for that
  // case.
  const Case cases[] = {
      {"zeln://Queued51", {pausedCall("zeln://Queued51", Error::kNoError)}, ""},
      {"zeln://Queued51",
       {},
       "Trying to pause a download :zeln://Queued51 which has already been paused."},
      {"zeln://Running51",
       {pausedCall("zeln://Running51", Error::kNoError)},
       "Download pause called for trackId: zeln://Running51"},
      {"zeln://Stored51", {}, "The zeln you want to pause zeln://Stored51 has finished."},
      {"coid://Gone51", {}, "Trying to pause progressive download when the download is gone."},
      {"zeln://Nowhere51",
       {pausedCall("zeln://Nowhere51", Error::kContentNotFound)},
       "No pending download for zeln id: zeln://Nowhere51"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.id);
    const size_t before = mListener->calls().size();
    LogCapture log;
    mEngine->pauseDownload({each.id});
    settleAll();
    const auto calls = mListener->calls();
    // Compares the added calls as a whole, so a pause that should be silent fails if it tells the
    // host anything.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), each.told);
    if (*each.line) {
      EXPECT_EQ(log.containing(each.line).size(), 1u);
    }
  }
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  // A transfer that never started sends no terminal event.
  EXPECT_THAT(terminationReasons(), IsEmpty());
}

TEST_F(DownloadStopTest, ResumeAtTheLimitQueuesTheDownloadAndTellsTheHostAtOnce) {
  mHostConfig.concurrentDownloadLimit = 1;
  makeEngine();
  const std::string uri = "zeln://Waits51";
  interrupted(uri, 800);
  mEngine->pauseDownload({uri});
  settleAll();
  // The pause freed the only slot, and this request takes it, so the resumption below finds the
  // limit reached.
  request("zeln://Other51");
  ASSERT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Other51"));
  mEngine->resumeDownload(uri);
  settleAll();
  EXPECT_THAT(mListener->calls(), ElementsAre(pausedCall(uri, Error::kNoError), resumedCall(uri)));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 1u);
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Other51"));
  test::ServedFiles files(service());
  // SetUp registered the media file anew, so an empty list means that this test caused no request:
  // the resumed download was announced but its transfer has not begun.
  EXPECT_THAT(files.ranges(mediaName()), IsEmpty());
}

TEST_F(DownloadStopTest, ResumingARunningDownloadStopsItsTransferAndRequestsItAgain) {
  makeEngine();
  const std::string uri = "zeln://Twice51";
  interrupted(uri, 600);
  LogCapture log;
  mEngine->resumeDownload(uri);
  settleAll();
  EXPECT_EQ(log.containing("No pause download for id: zeln://Twice51. Will call downloadResumed "
                           "and then restart the download from here")
                .size(),
            1u);
  // The old transfer is stopped without telling the host of a pause. The resumption is the one
  // call it hears.
  EXPECT_THAT(mListener->calls(), ElementsAre(resumedCall(uri)));
  // Requested anew: a new item, without the old one's request.
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre(uri));
  EXPECT_FALSE(mEngine->ledger().runningCopy(URI(uri)).hasRequest());
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(DownloadStopTest, CancelStopsTheTransferAndRemovesWhatItWrote) {
  mHostConfig.extraDownloadStoragePath = (mTemp / "quickplay").string();
  fs::create_directories(mTemp / "quickplay");
  struct Case {
    const char* id;
    DownloadReason reason;
    bool pausedFirst;
  };
  const Case cases[] = {
      {"zeln://Cancel51", DownloadReason::UserInitiated, false},
      {"zeln://CancelPaused51", DownloadReason::UserInitiated, true},
      // Written into the quickplay store, and removed from there.
      {"zeln://CancelQuick51", DownloadReason::QuickPlay, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.id);
    // A new engine and listener for each case, while the metrics events go on accumulating across
    // the cases.
    makeEngine();
    interrupted(each.id, sDash.mediaBytes.size() / 2, each.reason);
    const std::string trackId = URI(each.id).getHost();
    const fs::path store = each.reason == DownloadReason::QuickPlay
                               ? fs::path(*mHostConfig.extraDownloadStoragePath)
                               : mConfig.primaryDownloadStoragePath;
    // Without this check, the empty store after the cancellation would prove nothing, as it might
    // have been empty all along.
    ASSERT_THAT(keysOf(store, trackId), Not(IsEmpty())) << "nothing was written";
    if (each.pausedFirst) mEngine->pauseDownload({each.id});
    settleAll();
    // Baselines for both records: earlier cases have left termination events behind, and a
    // download paused first has already told the listener of its pause.
    const size_t terminations = terminationReasons().size();
    const size_t calls = mListener->calls().size();
    mEngine->cancelDownloads({each.id});
    settleAll();
    EXPECT_THAT(keysOf(store, trackId), IsEmpty());
    const auto heard = mListener->calls();
    EXPECT_THAT(
        std::vector<std::string>(heard.begin() + static_cast<std::ptrdiff_t>(calls), heard.end()),
        ElementsAre(RecordingDownloadListener::completed(each.id, Error::kNetworkRequestCancelled)))
        << "the host hears of the end of a cancelled download once";
    const auto reasons = terminationReasons();
    // A download that was paused first sent its terminal event at the pause, so its cancellation
    // adds none. A running one ends here with "CANCEL".
    EXPECT_EQ(std::vector<std::string>(reasons.begin() + terminations, reasons.end()),
              each.pausedFirst ? std::vector<std::string>{} : std::vector<std::string>{"CANCEL"});
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

    LogCapture log;
    mEngine->cancelDownloads({each.id});
    settleAll();
    EXPECT_EQ(log.containing(std::string("Cancellation of download ID ") + each.id +
                             " already pending. Ignoring duplicate request.")
                  .size(),
              1u);
    // The count before the first cancel plus its single completion. The repeated cancel is logged
    // and otherwise ignored.
    EXPECT_EQ(mListener->calls().size(), calls + 1) << "a second cancel announces nothing more";
  }
}

// A damaged copy is downloaded again into the primary store. When that
// download ends without a copy, cancelled or failed, the parts it wrote there
// go, as a first download's do, and a copy kept in another location stays as
// it was. A copy in the primary store itself, written over in place, stays
// for a play online to mend.
TEST_F(DownloadStopTest, ARedownloadThatEndsWithoutACopyLeavesNothingInThePrimaryStore) {
  const fs::path extra = mTemp / "extra";
  const fs::path primary = mConfig.primaryDownloadStoragePath;
  // Makes the second folder a known location, so that a copy kept there counts as stored although
  // new downloads go to the primary one.
  mHostConfig.additionalDownloadStoragePaths = std::vector<std::string>{extra.string()};
  const struct {
    const char* id;
    bool cancelled;  // else the transfer fails
    bool inPlace;    // the damaged copy is in the primary store
  } cases[] = {{"zeln://RedoCancel51", true, false},
               {"zeln://RedoFail51", false, false},
               {"zeln://RedoInPlaceCancel51", true, true},
               {"zeln://RedoInPlaceFail51", false, true}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.id);
    const std::string trackId = URI(each.id).getHost();
    const auto q = static_cast<PlayerAudioQuality>(quality());
    const std::string completedKey = CompletedIdentifier(TrackURI(each.id), q).getKey();
    // Seeded while no store is open on the folder, then damaged: its
    // fragment file is cut, so the copy is fetched again.
    mEngine.reset();
    // The order matters: the engine goes, its work drains, and then storage closes. Only after
    // that may the folders be deleted, seeded and damaged on disk.
    settleAll();
    DownloadStorage::shutdown();
    fs::remove_all(extra);
    const fs::path copy = each.inPlace ? primary : extra;
    seedWholeTracks(copy, {completedKey});
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a starts-with test. The length check comes before size() - 2,
      // which would wrap around for a shorter name.
      if (name.rfind(trackId, 0) == 0 && name.size() > 2 && name.substr(name.size() - 2) == ".0") {
        ASSERT_TRUE(test::damageFile(entry.path(), test::Damage::kCut));
      }
    }
    // Taken after the damage and before the new download, as the state that has to survive. keysOf
    // also opens download storage again, which was shut down above.
    const std::vector<std::string> keptKeys = keysOf(copy, trackId);
    ASSERT_THAT(keptKeys, Not(IsEmpty()));

    makeEngine();
    const DownloadItem item = interrupted(each.id, sDash.mediaBytes.size() / 2);
    // In place, the store already holds the seeded keys, so only a larger number shows that the
    // download wrote something. Otherwise the primary store starts without the track and one key
    // is enough.
    ASSERT_GT(keysOf(primary, trackId).size(), each.inPlace ? keptKeys.size() : 0u)
        << "nothing was written";
    if (each.cancelled) {
      mEngine->cancelDownloads({each.id});
    } else {
      // The failure is delivered directly as the outcome of the running item, since no real
      // transfer is under way that could fail.
      mEngine->outcomes().handleFinishedDownloadAnswered(item, Error(Error::kNetworkRequestFailed));
    }
    settleAll();
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
    // The completed entry outlives the failed attempt in either location, so the track still
    // counts as downloaded.
    EXPECT_THAT(keysOf(copy, "completed." + trackId), ElementsAre(completedKey));
    if (each.inPlace) {
      // Its parts with what the download wrote over them.
      const std::vector<std::string> left = keysOf(primary, trackId);
      for (const std::string& key : keptKeys) EXPECT_THAT(left, Contains(key));
    } else {
      EXPECT_THAT(keysOf(primary, trackId), IsEmpty());
      EXPECT_THAT(keysOf(primary, "completed." + trackId), IsEmpty());
      // Compares the full list of keys, so the copy in the other location may neither lose a part
      // nor gain one.
      EXPECT_EQ(keysOf(extra, trackId), keptKeys);
    }
  }
}

TEST_F(DownloadStopTest,
       CancelOfAnOwnedDownloadDeletesItsFileAndEveryCancelledDownloadIsAnnounced) {
  // One slot, so that the first request runs and the second waits in the queue. The cancellation
  // below then meets both states in one call.
  mHostConfig.concurrentDownloadLimit = 1;
  makeEngine();
  request("coid://File51");
  request("zeln://Queue51");
  ASSERT_THAT(mEngine->ledger().runningIds(), ElementsAre("coid://File51"));
  const fs::path file = mTemp / "owned" / "File51";
  // The silent services start no transfer, so the partial file is put where the engine would have
  // written it.
  test::writeBytes(file, "partial bytes");

  LogCapture log;
  // The list mixes a queued, a running and an unknown download. The unknown one neither stops the
  // others from being handled nor gets a call of its own.
  mEngine->cancelDownloads({"zeln://Queue51", "coid://File51", "zeln://NeverRequested51"});
  settleAll();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log.containing("No pending download for: zeln://Queue51").size(), 1u);
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  // The queued and the running one ended; the one never asked for did not.
  EXPECT_THAT(
      mListener->calls(),
      ElementsAre(
          RecordingDownloadListener::completed("zeln://Queue51", Error::kNetworkRequestCancelled),
          RecordingDownloadListener::completed("coid://File51", Error::kNetworkRequestCancelled)));
}

TEST_F(DownloadStopTest, CancelAndPauseOfRequestsWaitingForWiFiHoldOnMobileData) {
  makeEngine();
  networkBecomes("4G", true);
  // Priority 2 waits for Wi-Fi: both stay queued on mobile data.
  mEngine->downloadTracks({DownloadRequest{"zeln://Cancel55", 2, DownloadReason::UserInitiated},
                           DownloadRequest{"zeln://Pause55", 2, DownloadReason::UserInitiated}});
  settleAll();
  ASSERT_EQ(mEngine->ledger().queuedCount(), 2u);
  ASSERT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  mEngine->cancelDownloads({"zeln://Cancel55"});
  mEngine->pauseDownload({"zeln://Pause55"});
  settleAll();
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
  // One matcher for both checks: after the change to Wi-Fi the list has to be the same as before,
  // with nothing added.
  const auto heard = ElementsAre(
      RecordingDownloadListener::completed("zeln://Cancel55", Error::kNetworkRequestCancelled),
      pausedCall("zeln://Pause55", Error::kNoError));
  EXPECT_THAT(mListener->calls(), heard);

  // On Wi-Fi neither starts: one was cancelled, the user paused the other.
  networkBecomes("WIFI", true);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
  EXPECT_THAT(mListener->calls(), heard);
  // The paused one starts when the host resumes it.
  mEngine->resumeDownload("zeln://Pause55");
  // The pause took the request out of the queue, yet the engine still knows it: resuming starts it
  // without a new request from the host.
  settleAll();
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Pause55"));
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(DownloadStopTest, RemovalOfOneTrackReportsItsOutcome) {
  makeEngine();
  storeCompleted("zeln://Gone51", PlayerAudioQuality::High);
  const fs::path owned = mTemp / "owned" / "Mine51";
  test::writeBytes(owned, "owned bytes");
  struct Case {
    const char* id;
    Error::Code told;
    size_t events;  // download-removed metrics events
  };
  // Run in order against the same stores: the first entry removes Gone51, so the second, with the
  // same id, finds nothing. An owned file is refused, and ids without a usable track name, empty
  // or "..", are rejected as bad requests. A metrics event goes out for the successful removal
  // alone.
  const Case cases[] = {
      {"zeln://Gone51", Error::kNoError, 1},       {"zeln://Gone51", Error::kContentNotFound, 0},
      {"coid://Mine51", Error::kFileException, 0}, {"zeln://", Error::kBadRequest, 0},
      {"zeln://..", Error::kBadRequest, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.id);
    const size_t calls = mListener->calls().size();
    const size_t events = mEvents->named("downloadRemoved").size();
    mEngine->removeDownload(each.id, DownloadReason::UserInitiated);
    settleAll();
    const auto after = mListener->calls();
    EXPECT_THAT(std::vector<std::string>(after.begin() + calls, after.end()),
                ElementsAre(removedCall(each.id, each.told)));
    EXPECT_EQ(mEvents->named("downloadRemoved").size() - events, each.events);
  }
  EXPECT_FALSE(DownloadStorage::findTrack(TrackURI("zeln://Gone51"), PlayerAudioQuality::Unknown));
  // The refusal left the file untouched: removal by this call does not extend to owned downloads.
  EXPECT_TRUE(fs::exists(owned));
  ASSERT_EQ(mEvents->named("downloadRemoved").size(), 1u);
  EXPECT_EQ(test::attributeOf(mEvents->named("downloadRemoved")[0], "downloadRemovedReason"),
            "UserInitiated");
}

TEST_F(DownloadStopTest, RemovingEverythingClearsEachLocationAndRetiresTheEngine) {
  mHostConfig.extraDownloadStoragePath = (mTemp / "quickplay").string();
  mHostConfig.additionalDownloadStoragePaths = std::vector<std::string>{(mTemp / "extra").string()};
  fs::create_directories(mTemp / "quickplay");
  fs::create_directories(mTemp / "extra");
  makeEngine();
  storeCompleted("zeln://Kept51", PlayerAudioQuality::High);
  const fs::path owned = mTemp / "owned" / "Mine51";
  test::writeBytes(owned, "owned bytes");
  // Leaves one download running, which the removal counts as "PendingDownloads: 1" in the log and
  // clears from the ledger.
  request("zeln://Running51");

  LogCapture log;
  // Without a list of paths the removal covers each configured location. The host hears of the
  // primary one first, then the quickplay one, then the additional ones.
  mEngine->removeAllDownloads(std::nullopt);
  settleAll();
  const std::string primary = mHostConfig.primaryDownloadStoragePath;
  const std::string quickplay = *mHostConfig.extraDownloadStoragePath;
  const std::string extra = (mTemp / "extra").string();
  EXPECT_THAT(mListener->calls(), ElementsAre(removedCall(primary, Error::kNoError),
                                              removedCall(quickplay, Error::kNoError),
                                              removedCall(extra, Error::kNoError)));
  EXPECT_EQ(log.containing("PendingDownloads: 1").size(), 1u);
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_FALSE(fs::exists(extra));
  // Owned files lie outside the removed locations and stay.
  EXPECT_TRUE(fs::exists(owned));
  // The engine does not become valid again after this, as the check at the end of the test
  // confirms. It still answers calls, but with errors.
  EXPECT_FALSE(mEngine->isValid());
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  const size_t calls = mListener->calls().size();
  request("zeln://Late51");
  // A path that is not one of the configured locations is reported as not found, even on an engine
  // that is already retired.
  mEngine->removeAllDownloads(std::vector<std::string>{(mTemp / "elsewhere").string()});
  settleAll();
  const auto after = mListener->calls();
  EXPECT_THAT(
      std::vector<std::string>(after.begin() + calls, after.end()),
      ElementsAre(RecordingDownloadListener::completed("zeln://Late51", Error::kRemovalInProgress),
                  removedCall((mTemp / "elsewhere").string(), Error::kContentNotFound)));
  EXPECT_FALSE(mEngine->isValid());
}

}  // namespace
}  // namespace plenkor
