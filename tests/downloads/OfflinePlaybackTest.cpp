// Downloaded tracks read back from real stores: a protected FLAC track made
// by ffmpeg and the loopback service, written by the download writer's own
// parser, then served to playback by the download fragment loader, the
// download prebuffer controller (with its streaming fall-back against the
// service) and the download track builder.
#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"

#include "config/Config.h"
#include "core/Broker.h"
#include "core/TrackKey.h"
#include "decode/FragmentBuilder.h"
#include "decode/GaplessInfo.h"
#include "formats/DASHManifest.h"
#include "formats/DownloadManifestFetcher.h"
#include "network/NetworkStatus.h"
#include "storage/InitSegmentIdentifier.h"
#include "streaming/DownloadFragmentLoader.h"
#include "streaming/DownloadPrebufferController.h"
#include "streaming/PlayQueueEvents.h"
#include "support/CencTestSession.h"
#include "support/StoredDownloadTrack.h"
#include "tracks/DownloadTrackBuilder.h"
#include "tracks/TrackFactory.h"
#include "tracks/ZelnSubstitutedEvent.h"

#include <plenkor/NetworkStatusProvider.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The store is filled under the bare id and read back through the URI, so both must name the same
// track. File names in the store also start with the id.
constexpr char kOfflineTrackId[] = "B0OFFLINE";
constexpr char kOfflineTrackUri[] = "zeln_downloaded://B0OFFLINE";

// What one fragment load answered.
struct OfflineLoadResult {
  // Guards both lists: the callbacks fill them on pool threads while the test thread waits on
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Fragment::Ptr> loaded;
  std::vector<Error> failed;

  // The callback holds the shared result itself, so an answer that comes after the test has given
  // up waiting still writes to a live object.
  FragmentLoader::SuccessCallback onLoaded(const std::shared_ptr<OfflineLoadResult>& self) {
    return [self](const Http::Request&, Fragment::Ptr fragment) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->loaded.push_back(fragment);
      self->changed.notify_all();
    };
  }
  FragmentLoader::LocalFailureCallback onFailed(const std::shared_ptr<OfflineLoadResult>& self) {
    return [self](const Error& error) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->failed.push_back(error);
      self->changed.notify_all();
    };
  }
  // Wakes on a success or a failure, and returns false only if neither came within the timeout.
  // The predicate also covers an answer that arrived before the wait began.
  bool waitForAny() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPoolTimeout,
                            [this] { return !loaded.empty() || !failed.empty(); });
  }
};

// The outcome of one track build.
struct OfflineBuildOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  // Holding the controller here keeps it alive after the build, so a test that got one lets go of
  // it on the main pool.
  std::vector<std::shared_ptr<PrebufferController>> successes;
  std::vector<Error> failures;

  TrackBuilder::SuccessCallback onSuccess(const std::shared_ptr<OfflineBuildOutcome>& self) {
    return [self](Track::Ptr, std::shared_ptr<PrebufferController> controller) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->successes.push_back(controller);
      self->changed.notify_all();
    };
  }
  TrackBuilder::FailureCallback onFailure(const std::shared_ptr<OfflineBuildOutcome>& self) {
    return [self](const TrackKey&, const Error& error) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->failures.push_back(error);
      self->changed.notify_all();
    };
  }
  // As with a fragment load, either outcome ends the wait, so a build that fails is reported at
  // once instead of running into the timeout.
  bool waitForAny() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPoolTimeout,
                            [this] { return !successes.empty() || !failures.empty(); });
  }
};

// Gives each test a freshly stored four-fragment track and its parsed manifest. The ffmpeg content
// is shared by the suite, while the stored copy is written again per test because some tests
// delete or replace parts of it.
class OfflinePlaybackTest : public TransferFixture {
 protected:
  // The content names the service's port: made anew for each start of it.
  static void SetUpTestSuite() {
    TransferFixture::SetUpTestSuite();
    // An empty value has its made flag unset, which makes the first SetUp() build the content
    // against the service that is now running.
    sMedia = StoredDashMedia();
  }

  void SetUp() override {
    TransferFixture::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    // Decryption work needs this pool, and the tests drain it by name, so it must exist before any
    // loader does.
    createPool(Dispatcher::kDRMThread);
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    // Runs ffmpeg only when no content exists yet; later tests in the suite reuse what the first
    // one made.
    if (!sMedia.made) sMedia = makeFlacDash(service(), "offline-flac", 4, true);
    ASSERT_TRUE(sMedia.made) << "no protected FLAC content";
    // Registered again: what earlier tests asked of it is forgotten.
    ServedFiles(service()).add(sMedia.streamName, sMedia.streamPath);
    ASSERT_TRUE(storeDownloadedTrack(kOfflineTrackId, sMedia, mConfig.primaryDownloadStoragePath));
    mManifest = parseStoredManifest();
    ASSERT_TRUE(mManifest);
    // The tests rely on indices 0 to 3 being valid and 4 being the first one past the end.
    ASSERT_EQ(mManifest->getFragmentCount(), 4);
  }

  void TearDown() override {
    // The objects are released on the pool that made them, the controller before the loader it
    // reads through. Any later reference held by a running task is waited for by the drains below.
    runOn(Dispatcher::kMainThread, [this] {
      mController.reset();
      mLoader.reset();
      mTrack.reset();
    });
    settle();
    drain(Dispatcher::kDRMThread);
    drain(Dispatcher::kMainThread);
    // Comes after the drains, so tasks still finishing can ask for the network state.
    NetworkStatus::shutdown();
    TransferFixture::TearDown();
  }

  // The callbacks write to a local by reference, so this depends on the parser answering before
  // the call returns. A parse error or a manifest of another type leaves the result null, which
  // SetUp() turns into a failure.
  std::shared_ptr<DASHManifest> parseStoredManifest() const {
    std::shared_ptr<DASHManifest> parsed;
    DASHParser::parseOnDemandManifest(
        sMedia.mpd, TrackURI(kOfflineTrackUri),
        [&parsed](std::shared_ptr<TrackManifest> manifest) {
          parsed = std::dynamic_pointer_cast<DASHManifest>(manifest);
        },
        [](const Error& error) { ADD_FAILURE() << "the MPD did not parse: " << error; },
        std::nullopt);
    return parsed;
  }

  // Makes a new session on each call, so its count of decrypt calls starts afresh. The keys are
  // announced before anyone receives it, so no caller has to wait for them.
  std::shared_ptr<CencTestSession> keyedSession() const {
    auto session = std::make_shared<CencTestSession>(kCencTestKeyHex, URI(kOfflineTrackUri));
    session->announceKeys();
    return session;
  }

  // A failed read and a stored empty segment both come back as an empty string; callers that need
  // a real segment must check for that.
  std::string storedInitSegment() {
    return readStored(
               InitSegmentIdentifier(TrackURI(kOfflineTrackUri), PlayerAudioQuality::High),
               [](const InitSegmentIdentifier& key, const DownloadStorage::Callback& callback) {
                 DownloadStorage::getInitSegment(key, callback);
               })
        .value_or(std::string());
  }

  // Removes the segment file that holds stored fragment `index`.
  bool deleteStoredFragment(uint32_t index) {
    // Index 2 gives the file name "B0OFFLINE.High.2". The search is recursive, so the test need
    // not know which folder the store chose.
    const std::string name = std::string(kOfflineTrackId) + ".High." + std::to_string(index);
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(mConfig.primaryDownloadStoragePath)) {
      // Returns straight after the removal, so the iterator is never advanced over a directory
      // that has just changed. False means that no such file was found or that it could not be
      // removed.
      if (entry.path().filename() == name) return std::filesystem::remove(entry.path());
    }
    return false;
  }

  // A loader with the stored initialisation segment and a controller over
  // it, started, as the builder makes them (main pool).
  // With `initSegmentNow` false no stored fragment can finish loading until
  // supplyInitSegment(): a test can then ask for one and be sure it is not
  // there yet, however fast the pools run.
  void makeController(std::shared_ptr<DRMSession> session, bool initSegmentNow = true) {
    DownloadPrebufferController::DrmSessions sessions;
    // Sessions are looked up by key id, so the entry uses the manifest's own default key id.
    // Without a session the map stays empty.
    if (session) sessions.emplace(mManifest->getDefaultKeyId(), session);
    // Capturing by reference is sound because runOn() waits for the task to finish. Both objects
    // are made on the main pool, where getFragment() later uses the controller.
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
      mLoader = std::make_shared<DownloadFragmentLoader>(
          session, static_cast<int32_t>(PlayerAudioQuality::High));
      mController = std::make_shared<DownloadPrebufferController>(
          TrackURI(kOfflineTrackUri), mManifest, mLoader, sessions,
          static_cast<int32_t>(PlayerAudioQuality::High));
      mController->start();
    }));
    if (initSegmentNow) supplyInitSegment();
  }

  // An ASSERT here ends only this helper, so tests look at HasFatalFailure() after calling it or
  // makeController().
  void supplyInitSegment() {
    const std::string init = storedInitSegment();
    ASSERT_FALSE(init.empty());
    // The task gets its own reference to the loader, so it does not read the fixture's member from
    // the IO thread.
    auto loader = mLoader;
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, [loader, init] {
      // The segment must be added before the loader is told that loading is done, since that call
      // releases the waiting fragments to be parsed with it.
      loader->addFragmentInfo(init, 64000, std::make_shared<GaplessInfo>());
      loader->setInitSegmentLoaded();
    }));
  }

  // getFragment on the main pool.
  Error getFragment(int32_t index, Fragment::Ptr* out = nullptr) {
    // Starts as an error that no test expects, so a task that never ran cannot pass for an answer
    // from the controller.
    Error result(Error::kInternalError);
    Fragment::Ptr fragment;
    runOn(Dispatcher::kMainThread, [&] { result = mController->getFragment(index, fragment); });
    if (out) *out = fragment;
    return result;
  }

  static StoredDashMedia sMedia;
  std::shared_ptr<SettableNetworkProvider> mNetwork = std::make_shared<SettableNetworkProvider>();
  std::shared_ptr<DASHManifest> mManifest;
  std::shared_ptr<DownloadFragmentLoader> mLoader;
  std::shared_ptr<DownloadPrebufferController> mController;
  Track::Ptr mTrack;
  // Lives as long as the fixture and so gathers lines from the whole test. Tests that loop over
  // cases use a local capture, or a line from one case could satisfy the next.
  LogCapture mLog;
};

StoredDashMedia OfflinePlaybackTest::sMedia;

// ---------------------------------------------------------------------------
// The download fragment loader

TEST_F(OfflinePlaybackTest, LoaderDecryptsAStoredFragmentAndWaitsForTheInitSegment) {
  auto session = keyedSession();
  auto loader = std::make_shared<DownloadFragmentLoader>(
      session, static_cast<int32_t>(PlayerAudioQuality::High));
  auto result = std::make_shared<OfflineLoadResult>();
  const FragmentLocator locator = mManifest->getFragment(1, 0);
  // The load is started before any initialisation segment is known, which is the order that makes
  // the loader hold the fragment back.
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    loader->loadLocal(locator, result->onLoaded(result), result->onFailed(result));
  }));
  // Proving that nothing happened needs quiet pools: the read may pass work to the DRM pool, which
  // may post more in turn, hence a second settle.
  settle();
  drain(Dispatcher::kDRMThread);
  settle();
  // Read, it waits for the initialisation segment, which alone says how it
  // is encrypted.
  EXPECT_TRUE(result->loaded.empty());
  EXPECT_TRUE(result->failed.empty());
  // No decrypt call yet shows that the fragment was held back before parsing, not merely answered
  // late.
  EXPECT_EQ(session->decryptCalls(), 0);

  // Two segments, the higher first: the lower one, the real one, parses it.
  const std::string init = storedInitSegment();
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    // This text would fail to parse, so a fragment that loads proves that the 128000 entry was
    // used and not the 256000 one, although that was added first.
    loader->addFragmentInfo("not an initialisation segment", 256000,
                            std::make_shared<GaplessInfo>());
    loader->addFragmentInfo(init, 128000, std::make_shared<GaplessInfo>());
    loader->setInitSegmentLoaded();
  }));
  ASSERT_TRUE(result->waitForAny());
  ASSERT_EQ(result->failed.size(), 0u) << result->failed[0];
  ASSERT_EQ(result->loaded.size(), 1u);
  const Fragment::Ptr fragment = result->loaded[0];
  EXPECT_EQ(fragment->getIndex(), 1);
  EXPECT_FALSE(fragment->getPackets().empty());
  // No HTTP response stands behind a stored fragment, so there is no cache status to report.
  EXPECT_EQ(fragment->getFetchResults().getCacheStatusName(), "UNKNOWN");
  const std::vector<DASHFragmentInfo> infos = loader->getFragmentInfos();
  ASSERT_EQ(infos.size(), 2u);
  // The list is ordered by bitrate and not by arrival: 128000 was added second but stands first.
  EXPECT_EQ(infos[0].initSegment, init);
  // Nothing was asked of the network.
  EXPECT_TRUE(ServedFiles(service()).requests(sMedia.streamName).empty());
}

TEST_F(OfflinePlaybackTest, LoaderFailuresAnswerOnceWithTheirError) {
  // Each row fails at a different step: the first after the fragment was read, for want of a
  // session, the second while looking up the track in the stores.
  struct Case {
    const char* name;
    bool withSession;
    const char* track;
    Error::Code expected;
    const char* line;
  };
  const Case cases[] = {
      {"encrypted without a session", false, kOfflineTrackUri, Error::kFragmentBuilderFailed,
       "Received encrypted fragment with no DRM session provided"},
      {"track in no store", true, "zeln_downloaded://B0ELSEWHERE", Error::kContentNotFound,
       "Could not find track "},
  };
  const std::string init = storedInitSegment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto session = c.withSession ? keyedSession() : nullptr;
    auto loader = std::make_shared<DownloadFragmentLoader>(
        session, static_cast<int32_t>(PlayerAudioQuality::High));
    // The segment is supplied before the load here, so a missing one cannot be what holds up the
    // answer.
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
      loader->addFragmentInfo(init, 64000, std::make_shared<GaplessInfo>());
      loader->setInitSegmentLoaded();
    }));
    auto result = std::make_shared<OfflineLoadResult>();
    FragmentLocator locator = mManifest->getFragment(0, 0);
    // Only the track is changed; index and byte range stay valid, so the failure can come only
    // from looking up the track.
    locator.trackUri = URI(c.track);
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
      loader->loadLocal(locator, result->onLoaded(result), result->onFailed(result));
    }));
    ASSERT_TRUE(result->waitForAny());
    // Waiting on after the first answer gives a second one time to arrive, which the count of
    // exactly one would then catch.
    settle();
    EXPECT_TRUE(result->loaded.empty());
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0].getCode(), c.expected);
    EXPECT_FALSE(log.containing(c.line).empty());
    if (session) {
      // A session was given in the second row only, and it is not used because no stored bytes
      // were found to decrypt.
      EXPECT_EQ(session->decryptCalls(), 0);
    }
  }
  // The network-only operation answers nothing.
  auto loader = std::make_shared<DownloadFragmentLoader>(nullptr, 3);
  bool called = false;
  // Checked directly after the call, on the test thread, so this covers an answer given during
  // load() itself. The loader needs neither a session nor a segment for it.
  loader->load(
      mManifest->getFragment(0, 0),
      [&called](const Http::Request&, Fragment::Ptr) { called = true; },
      [&called](const Http::Request&, const Error&, uint16_t) { called = true; }, nullptr);
  EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------
// The download prebuffer controller

TEST_F(OfflinePlaybackTest, ControllerReadsAheadInOrderAndHandsOutBufferedFragments) {
  LogCapture playLines;
  // Holding the segment back makes both stalling answers below certain: fragment 0 cannot be ready
  // by then, however fast it is read.
  makeController(keyedSession(), false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(getFragment(0).getCode(), Error::kStalling);
  // The second ask for the same missing index starts no second load.
  EXPECT_EQ(getFragment(0).getCode(), Error::kStalling);
  supplyInitSegment();
  ASSERT_FALSE(HasFatalFailure());
  // Only fragment 0 was asked for, so a line for #3 shows that the controller went on by itself.
  // Reading ahead goes in order, which makes this the last load.
  ASSERT_TRUE(mLog.waitFor("Successfully loaded fragment #3", kPoolTimeout));
  settle();
  drain(Dispatcher::kMainThread);
  bool bufferedToEnd = false;
  // Begins at a value the controller would not report, so the 0 expected below must come from the
  // call.
  int64_t reported = -1;
  runOn(Dispatcher::kMainThread, [&] {
    bufferedToEnd = mController->isBufferedToEnd();
    reported = mController->getBufferedDurationMs();
  });
  EXPECT_TRUE(bufferedToEnd);
  // Once everything is buffered the duration reads 0 although four fragments are held, so it must
  // not be taken as a measure of what is in the buffer.
  EXPECT_EQ(reported, 0);
  // A second load of fragment 0, started by the repeated ask, would have made this five.
  EXPECT_EQ(mLog.containing("Successfully loaded fragment #").size(), 4u);
  // Asked for in playing order: a jump to another index would count as a seek and empty the
  // buffer.
  for (int32_t index = 0; index < 4; ++index) {
    Fragment::Ptr fragment;
    EXPECT_EQ(getFragment(index, &fragment).getCode(), Error::kNoError) << index;
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->getIndex(), index);
  }
  // Past the end: one line, nothing loaded.
  EXPECT_EQ(getFragment(4).getCode(), Error::kStalling);
  EXPECT_EQ(mLog.containing("Request for fragment past end of Manifest ( 4)").size(), 1u);
  EXPECT_TRUE(ServedFiles(service()).requests(sMedia.streamName).empty());
  // The stored manifest's one representation is the download: no quality is
  // looked for in it.
  EXPECT_TRUE(playLines.containing("Unable to find requested quality in manifest").empty());
}

TEST_F(OfflinePlaybackTest, ControllerStopsReadingAheadAtItsTarget) {
  const std::string settingsPath = (mTemp / "target.json").string();
  // With fragments of 1000 ms, the buffer stands at 1000 after #0, below 1500, so #1 is read; it
  // then stands at 2000 and reading stops.
  std::ofstream(settingsPath, std::ios::binary | std::ios::trunc)
      << R"({"zarnel":{"prebuffer":{"default":{"initialTargetDurationMS":1500}}}})";
  // Loaded before the controller is made, so the new target is in place when it starts.
  ASSERT_TRUE(Config::loadFromFile(settingsPath));
  makeController(keyedSession(), false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(getFragment(0).getCode(), Error::kStalling);
  supplyInitSegment();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(mLog.waitFor("Successfully loaded fragment #1", kPoolTimeout));
  // A third read would be started by the second one's completion, so all pools must run dry before
  // its absence means anything.
  settle();
  drain(Dispatcher::kDRMThread);
  settle();
  drain(Dispatcher::kMainThread);
  // Two 1 s fragments reach 1.5 s: the third is not read.
  EXPECT_EQ(mLog.containing("Successfully loaded fragment #").size(), 2u);
  EXPECT_TRUE(mLog.containing("Successfully loaded fragment #2").empty());
}

TEST_F(OfflinePlaybackTest, ASeekEmptiesTheBufferAndDropsTheLateAnswer) {
  makeController(keyedSession());
  ASSERT_FALSE(HasFatalFailure());
  {
    // Fragment 0's read waits behind the gate while the reader seeks to 3.
    Gate gate;
    Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
    // The gate must be holding the IO thread before the first ask, or fragment 0 could be read
    // before the seek happens.
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_EQ(getFragment(0).getCode(), Error::kStalling);
    // The jump from 0 to 3 makes 3 the pending fragment while the read of 0 is still queued; its
    // answer then no longer matches and is dropped.
    EXPECT_EQ(getFragment(3).getCode(), Error::kStalling);
    gate.open();
  }
  ASSERT_TRUE(mLog.waitFor(
      " The fetched fragment is unexpected. Fragment : #0 Pending fragment : #3", kPoolTimeout));
  ASSERT_TRUE(mLog.waitFor("Successfully loaded fragment #3", kPoolTimeout));
  settle();
  drain(Dispatcher::kMainThread);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(3, &fragment).getCode(), Error::kNoError);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 3);
  // Fragment 0 never entered the buffer.
  uint32_t buffered = 99;
  runOn(Dispatcher::kMainThread, [&] { buffered = mController->getBufferedFragmentCount(); });
  // Fragment 3 left the buffer when it was handed out just above. Had the late fragment 0 been
  // kept, the count would be 1.
  EXPECT_EQ(buffered, 0u);
}

TEST_F(OfflinePlaybackTest, AFailureNoLongerWantedIsDroppedWithoutStreaming) {
  // Deleted before the controller exists, so no read ahead can pick the fragment up first.
  ASSERT_TRUE(deleteStoredFragment(2));
  makeController(keyedSession());
  ASSERT_FALSE(HasFatalFailure());
  {
    // The read of the missing fragment 2 waits while the reader seeks to 3.
    Gate gate;
    Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());
    EXPECT_EQ(getFragment(2).getCode(), Error::kStalling);
    // By the time the read of 2 fails, 3 is pending, so the failure concerns a fragment nobody is
    // waiting for and must not set off streaming.
    EXPECT_EQ(getFragment(3).getCode(), Error::kStalling);
    gate.open();
  }
  ASSERT_TRUE(mLog.waitFor("Successfully loaded fragment #3", kPoolTimeout));
  settle();
  drain(Dispatcher::kMainThread);
  EXPECT_EQ(mLog.containing("Stored fragment #2 failed with error").size(), 1u);
  Fragment::Ptr fragment;
  EXPECT_EQ(getFragment(3, &fragment).getCode(), Error::kNoError);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->getIndex(), 3);

  // A failure while nothing is pending names no fragment: it changes nothing.
  uint32_t buffered = 99;
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    // Fragment 3 is the last one and has loaded, so nothing is pending when this failure is handed
    // in directly.
    mController->onStoredFragmentFailed(Error(Error::kContentNotFound));
    buffered = mController->getBufferedFragmentCount();
  }));
  EXPECT_EQ(buffered, 0u);
  EXPECT_EQ(mLog.containing("while no fragment is pending, ignoring this error.").size(), 1u);
  EXPECT_TRUE(mLog.containing("Attempting to stream instead").empty());
  // The service would have answered a request, so the empty list shows that neither failure led to
  // one.
  EXPECT_TRUE(ServedFiles(service()).requests(sMedia.streamName).empty());
}

TEST_F(OfflinePlaybackTest, AMissingStoredFragmentIsStreamedOnlyWhenQueueAndNetworkAllow) {
  // The two flags are the queue's settings and the network type is what the provider reports. The
  // served step is how the service answers if asked, and requested tells whether it should be
  // asked at all.
  struct Case {
    const char* name;
    bool offlineMode;
    bool wifiOnly;
    const char* networkType;
    const char* servedStep;
    Error::Code expected;
    bool requested;
    bool notAllowedLines;
  };
  const Case cases[] = {
      {"allowed", false, false, "WIRED", "pass", Error::kNoError, true, false},
      {"offline mode", true, false, "WIRED", "pass", Error::kContentNotFound, false, true},
      {"Wi-Fi only on OTA", false, true, "CELLULAR", "pass", Error::kContentNotFound, false, true},
      {"Wi-Fi only on Wi-Fi", false, true, "WIFI", "pass", Error::kNoError, true, false},
      // The stored copy is gone and could not be mended: its own cause.
      {"streamed 404", false, false, "WIRED", "404", Error::kContentNotFound, true, false},
  };
  constexpr uint32_t kDeleted = 2;
  ASSERT_TRUE(deleteStoredFragment(kDeleted));
  const FragmentLocator deleted = mManifest->getFragment(kDeleted, 0);
  // The service must be asked for exactly the bytes the manifest gives for the fragment, not for
  // the whole stream.
  const std::string range =
      "bytes=" + std::to_string(deleted.rangeStart) + "-" + std::to_string(deleted.rangeEnd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const ServedFiles files(service());
    // Adding the file again clears the requests seen in the previous case and sets how this one is
    // answered.
    files.add(sMedia.streamName, sMedia.streamPath, withSteps({c.servedStep}));
    mNetwork->set(c.networkType, true);
    makeController(keyedSession());
    ASSERT_FALSE(HasFatalFailure());
    // Published after the controller is made, since it learns of the queue's settings through
    // these events. The drain below lets them arrive before the first ask, which would otherwise
    // be judged by old settings.
    PlayQueueOfflineModeChangedEvent::publish(c.offlineMode);
    PlayQueueStreamOnWifiOnlyChangedEvent::publish(c.wifiOnly);
    drain(Dispatcher::kMainThread);

    EXPECT_EQ(getFragment(kDeleted).getCode(), Error::kStalling);
    // Each outcome ends with a different log line, and waiting for the right one means the
    // controller has settled the fragment before it is asked for again.
    const char* last = c.expected == Error::kNoError ? "Successfully loaded fragment #2"
                       : c.notAllowedLines           ? "Network reachability is: 1"
                                                     : "Could not fetch fragment #2 again";
    ASSERT_TRUE(log.waitFor(last, kPoolTimeout));
    drain(Dispatcher::kMainThread);
    EXPECT_FALSE(log.containing("Error loading fragment with error:  ").empty());
    EXPECT_EQ(log.containing("We were not allowed to stream. Reporting fragment failed rather than "
                             "trying to stream")
                  .size(),
              c.notAllowedLines ? 1u : 0u);
    Fragment::Ptr fragment;
    // The second ask gives the final outcome. A failure also hands out a fragment, one that
    // carries its index, so the caller can tell which one failed.
    EXPECT_EQ(getFragment(kDeleted, &fragment).getCode(), c.expected);
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->getIndex(), static_cast<int32_t>(kDeleted));
    if (c.expected == Error::kNoError) {
      EXPECT_FALSE(fragment->getPackets().empty());
      // What was fetched is stored again in place of the lost copy; the
      // next case starts without it once more.
      EXPECT_TRUE(log.waitFor("Stored fragment #2 again", kPoolTimeout));
      // The write back to the store must be finished, or the file could appear after the deletion
      // and give the next case a stored copy.
      drain(Dispatcher::kIOThread);
      EXPECT_TRUE(deleteStoredFragment(kDeleted));
    }

    const std::vector<std::string> ranges = files.ranges(sMedia.streamName);
    if (!c.requested) {
      EXPECT_TRUE(ranges.empty());
    } else if (c.expected == Error::kNoError) {
      EXPECT_EQ(ranges, std::vector<std::string>{range});
    } else {
      // Only the first range is compared for a failed stream, so further attempts at the same
      // fragment do not matter. A successful one must take a single request.
      ASSERT_FALSE(ranges.empty());
      EXPECT_EQ(ranges.front(), range);
    }
    // The controller goes before the next case publishes its settings, so only the new one acts on
    // them.
    runOn(Dispatcher::kMainThread, [this] {
      mController.reset();
      mLoader.reset();
    });
  }
}

// ---------------------------------------------------------------------------
// The downloaded manifest fetcher and the download track builder

TEST_F(OfflinePlaybackTest, FetcherReadsTheStoreOnlyForDownloadedTracks) {
  // When answers is false neither callback may be called. Otherwise a failure of kNoError stands
  // for a manifest being delivered.
  struct Case {
    const char* name;
    const char* uri;
    bool answers;
    Error::Code failure;
    // A track in no store is logged twice but reported once: the fetcher's two reads both miss,
    // and one failure reaches the caller.
    size_t notFoundLines;
  };
  const Case cases[] = {
      {"stored", kOfflineTrackUri, true, Error::kNoError, 0},
      {"in no store", "zeln_downloaded://B0ELSEWHERE", true, Error::kContentNotFound, 2},
      {"not a downloaded track", "zeln://B0OFFLINE", false, Error::kNoError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The callbacks share ownership of these, so a late answer cannot write to something the loop
    // has already destroyed.
    auto manifests = std::make_shared<std::atomic<int>>(0);
    auto failures = std::make_shared<std::vector<Error>>();
    auto mutex = std::make_shared<std::mutex>();
    auto fetcher = std::make_shared<DownloadManifestFetcher>(
        TrackURI(c.uri), [manifests](std::shared_ptr<TrackManifest>) { ++*manifests; },
        [failures, mutex](const Error& error) {
          std::lock_guard<std::mutex> lock(*mutex);
          failures->push_back(error);
        });
    fetcher->fetch();
    // Let go at once: the reads keep it until they have answered.
    fetcher.reset();
    // Settled twice because one read may start another, and the checks below count answers that
    // must not come as well as those that must.
    settle();
    settle();
    std::lock_guard<std::mutex> lock(*mutex);
    if (!c.answers) {
      EXPECT_EQ(*manifests, 0);
      EXPECT_TRUE(failures->empty());
      EXPECT_EQ(
          log.containing(
                 "Trying to fetch manifest with type that doesn't conform to a downloaded track.")
              .size(),
          1u);
    } else if (c.failure == Error::kNoError) {
      EXPECT_EQ(*manifests, 1);
      EXPECT_TRUE(failures->empty());
    } else {
      EXPECT_EQ(*manifests, 0);
      ASSERT_EQ(failures->size(), 1u);
      EXPECT_EQ((*failures)[0].getCode(), c.failure);
    }
    EXPECT_EQ(log.containing("Could not find track ").size(), c.notFoundLines);
  }
}

TEST_F(OfflinePlaybackTest, BuilderAnnouncesTheSubstituteOnceAndBuildsFromTheStore) {
  // The same track stored again, now with a substitute catalogue id.
  ASSERT_TRUE(storeDownloadedTrack(kOfflineTrackId, sMedia, mConfig.primaryDownloadStoragePath,
                                   std::string("B0SUBSTITUTE")));
  auto announced = std::make_shared<std::vector<std::optional<std::string>>>();
  auto announcedMutex = std::make_shared<std::mutex>();
  // Subscribed before the build starts, so the announcement cannot be missed.
  auto connection = Broker::subscribe(
      ZelnSubstitutedEvent::kName,
      [announced, announcedMutex](const AnyArgs& args) {
        std::lock_guard<std::mutex> lock(*announcedMutex);
        // The second argument of the event is the substitute id, which is optional.
        announced->push_back(std::get<1>(ZelnSubstitutedEvent::read(args)));
      },
      Dispatcher::kIOThread);
  auto session = keyedSession();
  auto outcome = std::make_shared<OfflineBuildOutcome>();
  std::shared_ptr<DownloadTrackBuilder> builder;
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    TrackConfig config;
    builder = std::make_shared<DownloadTrackBuilder>(
        config, outcome->onSuccess(outcome), outcome->onFailure(outcome),
        [session](const TrackURI&, const std::vector<PSSH>&, const std::string&,
                  DRMSession::FailureCallback) { return std::shared_ptr<DRMSession>(session); });
    mTrack = builder->createTrack(TrackURI(kOfflineTrackUri));
  }));
  // Dropped while the build is still running: the build has to keep what it needs alive until it
  // answers.
  builder.reset();
  ASSERT_TRUE(outcome->waitForAny());
  ASSERT_TRUE(outcome->failures.empty()) << outcome->failures[0];
  ASSERT_EQ(outcome->successes.size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<DownloadPrebufferController>(outcome->successes[0]));
  // The build reports success only after stored data has been decrypted, so a controller that has
  // read nothing yet would fail here.
  EXPECT_GT(session->decryptCalls(), 0);
  EXPECT_FALSE(
      mLog.containing(
              "Initialization segment for track uri zeln_downloaded://B0OFFLINE with bitrate ")
          .empty());
  // The subscriber runs on the IO pool, so draining it makes sure that a second announcement would
  // be in the list before it is compared.
  drain(Dispatcher::kIOThread);
  {
    std::lock_guard<std::mutex> lock(*announcedMutex);
    EXPECT_EQ(*announced, (std::vector<std::optional<std::string>>{std::string("B0SUBSTITUTE")}));
  }
  EXPECT_TRUE(ServedFiles(service()).requests(sMedia.streamName).empty());
  // Lets go of the controller on the main pool; otherwise its reference would be dropped on the
  // test thread when the outcome goes.
  runOn(Dispatcher::kMainThread, [&] { outcome->successes.clear(); });
}

TEST_F(OfflinePlaybackTest, BuilderFailuresReachTheTrack) {
  // The rows differ in what the build lacks: a session, the track itself, or the content of its
  // initialisation segment. The last row spoils the stored segment, so a row added after it would
  // start without a usable one.
  struct Case {
    const char* name;
    const char* uri;
    bool withSession;
    // Stores an empty initialisation segment first.
    bool emptyInitSegment;
    Error::Code expected;
    const char* line;
  };
  const Case cases[] = {
      {"no session for the stored key id", kOfflineTrackUri, false, false,
       Error::kDRMSessionNotInitialized, "DRM sessions available for the following key IDs:\\n"},
      {"track in no store", "zeln_downloaded://B0ELSEWHERE", true, false, Error::kContentNotFound,
       "Could not find track "},
      {"empty initialisation segment read without error", kOfflineTrackUri, true, true,
       Error::kFileReadFailed,
       "Offline initialization segment loading failed for track uri: zeln_downloaded://B0OFFLINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.emptyInitSegment) {
      StoreAnswer emptied;
      DownloadStorage::setSegment(
          InitSegmentIdentifier(TrackURI(kOfflineTrackUri), PlayerAudioQuality::High), 0,
          std::string(), emptied.callback());
      // The write must be complete before the build reads the segment, or the build could still
      // find the good one.
      ASSERT_FALSE(emptied.wait().isError());
      ASSERT_EQ(storedInitSegment(), std::string());
    }
    LogCapture log;
    auto outcome = std::make_shared<OfflineBuildOutcome>();
    // The session maker may run after this iteration's task has returned, so it captures copies
    // and not the loop variable.
    const bool withSession = c.withSession;
    auto session = keyedSession();
    ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
      // The factory's own maker for the scheme, with the test's sessions.
      auto builder = std::make_shared<DownloadTrackBuilder>(
          TrackConfig(), outcome->onSuccess(outcome), outcome->onFailure(outcome),
          [withSession, session](const TrackURI&, const std::vector<PSSH>&, const std::string&,
                                 DRMSession::FailureCallback) -> std::shared_ptr<DRMSession> {
            // A null session is a valid answer from the maker; the build goes on and fails when it
            // finds no session for the stored key id.
            return withSession ? session : nullptr;
          });
      mTrack = builder->createTrack(TrackURI(c.uri));
    }));
    ASSERT_TRUE(outcome->waitForAny());
    settle();
    drain(Dispatcher::kMainThread);
    EXPECT_TRUE(outcome->successes.empty());
    // At least one failure is required and only the first is compared, so a later one following
    // from it does not break the case.
    ASSERT_FALSE(outcome->failures.empty());
    EXPECT_EQ(outcome->failures[0].getCode(), c.expected);
    EXPECT_FALSE(log.containing(c.line).empty());
    // Released on the main pool, where it was made, before the next case puts a new track in the
    // member.
    runOn(Dispatcher::kMainThread, [this] { mTrack.reset(); });
  }
}

TEST_F(OfflinePlaybackTest, TheFactoryHasABuilderForDownloadedTracks) {
  TrackFactory factory;
  std::shared_ptr<TrackBuilder> builder;
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    // The callbacks can be empty because the builder is only made here, never asked to create a
    // track.
    builder = factory.createTrackBuilder(
        TrackURI(kOfflineTrackUri), TrackConfig(),
        [](Track::Ptr, std::shared_ptr<PrebufferController>) {},
        [](const TrackKey&, const Error&) {});
  }));
  // The cast succeeds only for the download builder, so a general streaming builder returned for
  // this scheme would fail the test.
  EXPECT_TRUE(std::dynamic_pointer_cast<DownloadTrackBuilder>(builder));
}

}  // namespace
}  // namespace test
}  // namespace plenkor
