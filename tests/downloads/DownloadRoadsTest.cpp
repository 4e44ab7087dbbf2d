// The roads of a download up to its transfer, against the loopback services:
// owned content by its download URL into one file that takes the name the
// library service gives; catalogue content by offline manifest, offline
// licence and one ranged request into the stores; the quality check of a
// stored track; the continuation of interrupted transfers; and the start-up
// refresh of the persistent licence from a stored manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoordinatorEngineFixture.h"
#include "DownloadCoordinatorSupport.h"
#include "TransferTestSupport.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Log.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadScheduler.h"
#include "downloads/DownloadSequence.h"
#include "metrics/Metrics.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "storage/CompletedIdentifier.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/LocalStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"
#include "support/CencDashContent.h"
#include "support/DashPeriodText.h"
#include "support/DownloadedTrackWriter.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/QuietDownloadListener.h"
#include "support/ScriptedServiceFake.h"

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the offline-licence step was asked and how it answers: each call is
// answered once per entry of `answers`, as the DRM layer may answer twice.
struct RoadsLicence {
  std::mutex mutex;
  bool held = true;
  std::vector<Error::Code> answers{Error::kNoError};
  std::vector<size_t> psshCounts;
  // Download storage is shut down before the licence answers: the
  // download's writes from there on are refused.
  bool closesStorage = false;
  // The licence step of this track breaks: a task on the pool throws, and
  // the step never answers.
  std::string throwsFor;
  Dispatcher::PoolType throwsOn = Dispatcher::kDownloadThread;

  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return psshCounts.size();
  }
};

DownloadServices roadsServices(const std::shared_ptr<RoadsLicence>& licence) {
  DownloadServices services = DownloadServices::live();
  services.queryOfflineLicenses = [licence] {
    std::lock_guard<std::mutex> lock(licence->mutex);
    return licence->held;
  };
  services.refreshOfflineLicense = [licence](const TrackURI& uri, const std::vector<PSSH>& psshList,
                                             DownloadServices::LicenseCompletion done) {
    std::vector<Error::Code> answers;
    bool closesStorage = false;
    bool throws = false;
    Dispatcher::PoolType throwsOn = Dispatcher::kDownloadThread;
    {
      std::lock_guard<std::mutex> lock(licence->mutex);
      licence->psshCounts.push_back(psshList.size());
      answers = licence->answers;
      closesStorage = licence->closesStorage;
      throws = !licence->throwsFor.empty() && licence->throwsFor == uri.toString();
      throwsOn = licence->throwsOn;
    }
    if (throws) {
      const auto breaks = [] { throw std::runtime_error("the licence step broke"); };
      if (throwsOn == Dispatcher::kDownloadThread) breaks();
      Dispatcher::post(throwsOn, breaks);
      return;
    }
    if (closesStorage) {
      // On the IO pool, behind the writes the download has already handed
      // to storage (the manifest), as a licence layer answering there would.
      Dispatcher::post(Dispatcher::kIOThread, [answers, done] {
        DownloadStorage::shutdown();
        for (Error::Code code : answers) done(Error(code));
      });
      return;
    }
    for (Error::Code code : answers) done(Error(code));
  };
  return services;
}

// The locator service, except that the first offline-manifest request is
// never answered.
class RoadsFirstUnansweredLocator : public DashLocator {
 public:
  void getDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                          std::unique_ptr<Http::RetryPolicy> policy) override {
    mLive->getDashManifestsV2(uri, std::move(onSuccess), std::move(onFailure), std::move(policy));
  }
  void getOfflineDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                                 const DownloadItem* item,
                                 std::unique_ptr<Http::RetryPolicy> policy) override {
    if (mSwallowed++ == 0) return;
    mLive->getOfflineDashManifestsV2(uri, std::move(onSuccess), std::move(onFailure), item,
                                     std::move(policy));
  }
  void getOnDemandStreamingURLs(const TrackURI& uri, UrlSuccess onSuccess, Failure onFailure,
                                std::unique_ptr<Http::RetryPolicy> policy) override {
    mLive->getOnDemandStreamingURLs(uri, std::move(onSuccess), std::move(onFailure),
                                    std::move(policy));
  }
  int swallowed() const { return std::min(mSwallowed.load(), 1); }

 private:
  std::shared_ptr<DashLocator> mLive = DashLocator::service();
  std::atomic<int> mSwallowed{0};
};

using RoadsListener = test::CompletionListener;

// DASH content of the dash module, its MPD text and its manifest parsed for
// one track.
struct RoadsDash {
  std::string folder;
  std::string mpd;
  std::shared_ptr<DASHManifest> manifest;

  // The served name and bytes of the media of a quality index.
  std::string mediaName(int32_t index) const {
    const std::string url = manifest->getFragment(0, index).uri.toString();
    return url.substr(url.rfind('/') + 1);
  }
  std::string mediaBytes(int32_t index) const {
    return test::readFileBytes(folder + "/" + mediaName(index));
  }
};

void roadsReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

// `codecShift`: the two AAC representations (64 and 128 kb/s) are presented
// as the service's own kinds, so that each carries a quality: the first as
// opus of the highest ranking (High), the second as 16-bit FLAC at 44.1 kHz
// (HD44). Their bytes are not decoded on the download road.
RoadsDash makeRoadsDash(const test::TestService& service, const std::string& name,
                        const std::string& trackUri, const std::string& options,
                        bool codecShift = false) {
  RoadsDash dash;
  const std::string answer = service.fetch(
      "/_dash/make?name=" + name + "&base=" + test::percentEncode(service.httpUrl("")) + options);
  rapidjson::Document json;
  json.Parse(answer.c_str());
  if (!json.IsObject() || !json.HasMember("folder")) {
    ADD_FAILURE() << "the service made no DASH content: " << answer;
    return dash;
  }
  dash.folder = json["folder"].GetString();
  dash.mpd = test::readFileBytes(dash.folder + "/" + name + ".mpd");
  if (codecShift) {
    roadsReplaceFirst(dash.mpd, R"(codecs="mp4a.40.2" bandwidth="64000")",
                      R"(codecs="opus" qualityRanking="1" bandwidth="64000")");
    roadsReplaceFirst(dash.mpd, R"(codecs="mp4a.40.2" bandwidth="128000")",
                      R"(codecs="flac" bandwidth="128000")");
  }
  DASHParser::parseOnDemandManifest(
      dash.mpd, TrackURI(trackUri),
      [&](std::shared_ptr<TrackManifest> parsed) {
        dash.manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
      },
      [](const Error& error) { ADD_FAILURE() << "the MPD did not parse: " << error; },
      std::nullopt);
  return dash;
}

std::string roadsNoise(size_t size) {
  std::mt19937 random(50);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// How a download of the track at HD44 fails.
enum class RoadsFailure {
  kNoRoom,            // the space guard finds no room for twice the track
  kMediaGone,         // the media answers 404
  kBrokenAfterParts,  // half the parts stored, then the transfer fails
};

class DownloadRoadsTest : public test::CoordinatorEngineFixture {
 protected:
  static void TearDownTestSuite() {
    sRanged = RoadsDash();
    CoordinatorEngineFixture::TearDownTestSuite();
  }

  void SetUp() override {
    CoordinatorEngineFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!sRanged.manifest) {
      sRanged = makeRoadsDash(service(), "roads50", "zeln://Probe50",
                              "&mode=ranges&bitrates=64k,128k&seconds=6&segment=1", true);
    }
    ASSERT_TRUE(sRanged.manifest && sRanged.manifest->getRepresentations().size() == 2)
        << "no DASH content with two representations";
    ASSERT_EQ(sRanged.manifest->getFragment(0, 0).quality,
              static_cast<int32_t>(PlayerAudioQuality::High));
    ASSERT_EQ(sRanged.manifest->getFragment(0, 1).quality,
              static_cast<int32_t>(PlayerAudioQuality::HD44));
    // Registered again, the media files forget the requests of earlier tests.
    for (int32_t index : {0, 1}) {
      test::ServedFiles(service()).add(sRanged.mediaName(index),
                                       fs::path(sRanged.folder) / sRanged.mediaName(index));
    }
    mLocator = std::make_unique<test::FakeLocator>(
        service(), "roads-" + std::to_string(::getpid()) + "-" + std::to_string(++sRuns));
    mLibrary =
        std::make_unique<test::ScriptedServiceFake>(service(), "nevrin", "library", "roads50");
    loadServiceSettings();
    Authenticator::initialize();
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-50", "device-type-50",
                                                        "device-50", "MKT-US", "US", "1.0", false))
                     .isError());
  }

  // Settings that point the library and locator endpoints at the fakes.
  void loadServiceSettings() {
    const std::string settings =
        R"({"zarnel":{"network":{"timeoutSeconds":10,"retryPolicy":{"failure":{"retryIntervalMS":20},)"
        R"("streaming":{"retryIntervalMS":20,"maxRetries":3},"download":{"maxTimeMS":20000}}},)"
        R"("nevrinV2":{"nevrinV2TargetValuePrefix":"test.V2."},)"
        R"("nevrinV3":{"nevrinV3TargetValuePrefix":"test.V3."},)"
        R"("endpoints":{"MKT-US":{"vexl":")" +
        mLocator->vexlEndpoint() + R"(","brivo":")" + mLocator->brivoEndpoint() +
        R"(","nevrinV2":")" + mLibrary->endpoint() + R"(","nevrinV3":")" + mLibrary->endpoint() +
        R"("}}}})";
    test::writeBytes(mTemp / "roads.json", settings);
    ASSERT_TRUE(Config::loadFromFile((mTemp / "roads.json").string()));
  }

  void TearDown() override {
    mEngine.reset();
    settleAll();
    Authenticator::shutdown();
    CoordinatorEngineFixture::TearDown();
  }

  // An engine on the stores of the configuration, with the loopback library
  // and locator services and the test's licence step.
  void makeEngine(bool receivedNames = false, int32_t quality = 0,
                  std::shared_ptr<DashLocator> locator = nullptr) {
    mEngine.reset();
    settleAll();
    mListener = std::make_shared<RoadsListener>();
    mHostConfig.storageFlag = receivedNames;
    mHostConfig.storageValue3 = quality;
    DownloadServices services = roadsServices(mLicence);
    if (locator) services.locator = locator;
    services.volume = &mVolume;
    mEngine =
        DownloadCoordinatorEngine::create(mListener, mHostConfig, {}, systemClock(), services);
    settleAll();
  }

  // An engine whose services never answer: a download stays as its start
  // left it, for the test to shape.
  void makeSilentEngine() {
    mListener = std::make_shared<RoadsListener>();
    DownloadServices services = test::silentDownloadServices();
    services.volume = &mVolume;
    mEngine =
        DownloadCoordinatorEngine::create(mListener, mHostConfig, {}, systemClock(), services);
    settleAll();
  }

  void request(const std::string& uri) {
    mEngine->downloadTracks({DownloadRequest{uri, 0, DownloadReason::UserInitiated}});
  }

  // Requests the track and waits for its one outcome.
  void download(const std::string& uri) {
    request(uri);
    ASSERT_TRUE(mListener->waitForCompletions(1)) << uri << " never ended";
    settleAll();
  }

  size_t manifestRequests() const {
    size_t count = 0;
    for (const auto& each : mLocator->requests()) count += each.op == "getDashManifestsV2";
    return count;
  }

  std::optional<std::string> read(
      const std::function<void(const DownloadStorage::Callback&)>& call) {
    test::Answers answers;
    call(answers.callback());
    settle();
    const auto got = answers.get();
    if (got.size() != 1 || got[0].second.isError()) return std::nullopt;
    return got[0].first;
  }

  // Every part of the track at the quality index stored as its source.
  void expectStoredAsSource(const std::string& uri, int32_t index) {
    const auto quality =
        static_cast<PlayerAudioQuality>(sRanged.manifest->getFragment(0, index).quality);
    const std::string source = sRanged.mediaBytes(index);
    uint64_t initEnd = 0;
    for (const auto& init : sRanged.manifest->getInitializationLocators()) {
      if (init.bandwidth == sRanged.manifest->getRepresentations()[index]->bandwidth) {
        initEnd = init.locator.rangeEnd;
      }
    }
    const auto init = read([&](const DownloadStorage::Callback& done) {
      DownloadStorage::getInitSegment(InitSegmentIdentifier(TrackURI(uri), quality), done);
    });
    ASSERT_TRUE(init);
    EXPECT_TRUE(*init == source.substr(0, initEnd + 1)) << "init segment differs";
    for (const FragmentLocator& fragment : sRanged.manifest->getFragments(index)) {
      const auto part = read([&](const DownloadStorage::Callback& done) {
        DownloadStorage::getSegment(SegmentIdentifier(TrackURI(uri), quality, fragment.index),
                                    done);
      });
      ASSERT_TRUE(part) << "fragment " << fragment.index;
      EXPECT_TRUE(*part ==
                  source.substr(fragment.rangeStart, fragment.rangeEnd - fragment.rangeStart + 1))
          << "fragment " << fragment.index << " differs";
    }
  }

  // A catalogue download in progress whose first request, at quality index
  // `index`, delivered the first `received` bytes of its media before it
  // stopped; without `confirmWrites` the stores never answer a write and the
  // parser reports no progress of its own.
  DownloadItem interruptedDash(const std::string& uri, int32_t index, size_t received,
                               bool confirmWrites) {
    request(uri);
    settleAll();
    const int32_t quality = sRanged.manifest->getFragment(0, index).quality;
    auto manifest =
        std::make_shared<DASHManifest>(TrackURI(uri), sRanged.manifest->getRepresentations(),
                                       std::nullopt, std::nullopt, std::nullopt);
    const TrackAudioIdentifier key(TrackURI(uri), static_cast<PlayerAudioQuality>(quality));
    const Http::Request first(manifest->getFragment(0, index).uri,
                              mConfig.primaryDownloadStoragePath / key.getKey());
    std::weak_ptr<DownloadCoordinatorEngine> weak = mEngine;
    DownloadDataParser::SegmentWriter writer;
    DownloadDataParser::ProgressCallback progress;
    if (confirmWrites) {
      progress = [weak](const URI& u, float percent, const Http::Request& r) {
        if (auto engine = weak.lock()) {
          engine->outcomes().reportProgressAnswered(u, percent, r);
        }
      };
    } else {
      writer = [](const TrackAudioIdentifier&, int32_t, const std::string&,
                  const DownloadStorage::Callback&) {};
    }
    auto parser = std::make_shared<DownloadDataParser>(
        URI(uri), static_cast<PlayerAudioQuality>(quality), 0, manifest,
        StorageIdentifier(key.getKey()), progress,
        [weak, uri](const StorageIdentifier& id, const Error& error) {
          if (auto engine = weak.lock())
            engine->outcomes().onTransferFinishedAnswered(URI(uri), id, error);
        },
        writer);
    const std::string bytes = sRanged.mediaBytes(index).substr(0, received);
    onSequence([&] {
      parser->setRequest(first);
      parser->handleRequestData(bytes, first);
    });
    DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
    item.mQuality = quality;
    item.mDownloadInfoReceived = true;
    item.mRequest = first;
    item.mDashParser = parser;
    mEngine->ledger().replaceRunning(item);
    return item;
  }

  // The keys of the primary store that begin with the text, read straight
  // from the database (a partial download has no completed entry by which
  // download storage would find them); storage is opened again afterwards,
  // as by a restart of the host.
  std::vector<std::string> storedKeys(const std::string& prefix) {
    settleAll();
    DownloadStorage::shutdown();
    std::vector<std::string> keys;
    {
      LocalStorage storage(mConfig.primaryDownloadStoragePath);
      EXPECT_EQ(storage.open(), Error::kNoError);
      std::string page;
      EXPECT_EQ(storage.getKeysPage(page, prefix, 0, -1), Error::kNoError);
      keys = LocalStorage::getKeys(page);
      storage.close();
    }
    DownloadStorage::initialize(mConfig);
    settle();
    return keys;
  }

  // The files under the primary store whose names begin with the text.
  std::vector<std::string> storedFiles(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(mConfig.primaryDownloadStoragePath)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The manifest without its second representation: High is its best.
  static std::string highOnlyManifest() {
    std::string highOnly = sRanged.mpd;
    const size_t second = highOnly.find(R"(<Representation id="1")");
    const std::string closing = "</Representation>";
    if (second == std::string::npos) return highOnly;
    highOnly.erase(second, highOnly.find(closing, second) + closing.size() - second);
    return highOnly;
  }

  static PlayerAudioQuality qualityAt(int32_t index) {
    return static_cast<PlayerAudioQuality>(sRanged.manifest->getFragment(0, index).quality);
  }

  // The track stored at High by a download of its own, as the host asked for
  // it earlier.
  void storeAtHigh(const std::string& uri) {
    mLocator->setManifest(URI(uri).getHost(), highOnlyManifest());
    mListener = std::make_shared<RoadsListener>();
    makeEngine(false, 1);
    download(uri);
    ASSERT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(uri, Error::kNoError, uri)));
    ASSERT_EQ(DownloadStorage::getTrackQuality(TrackURI(uri)), PlayerAudioQuality::High);
  }

  // Downloads the track (its manifest offering HD44) with the failure, to
  // the one outcome the host hears.
  void downloadFailing(const std::string& uri, RoadsFailure failure) {
    const fs::path bestMedia = fs::path(sRanged.folder) / sRanged.mediaName(1);
    test::ServedFiles files(service());
    files.add(sRanged.mediaName(1), bestMedia,
              test::withSteps({failure == RoadsFailure::kMediaGone ? "404" : "pass"}));
    mListener = std::make_shared<RoadsListener>();
    if (failure != RoadsFailure::kBrokenAfterParts) {
      const uint64_t bestBytes = sRanged.manifest->getLastByte(static_cast<int32_t>(qualityAt(1)));
      // Exactly twice the track: not more than twice, so refused.
      if (failure == RoadsFailure::kNoRoom) mVolume.set(1ull << 30, 2 * bestBytes, 2 * bestBytes);
      makeEngine(false, 1);
      download(uri);
      mVolume.makeRoomy();
      return;
    }
    makeSilentEngine();
    interruptedDash(uri, 1, sRanged.mediaBytes(1).size() / 2, true);
    settleAll();
    ASSERT_FALSE(
        storedFiles(TrackAudioIdentifier(TrackURI(uri), qualityAt(1)).getKey() + ".").empty())
        << "no part was stored before the failure";
    const PlayerAudioQuality stored = DownloadStorage::getTrackQuality(TrackURI(uri));
    if (stored != PlayerAudioQuality::Unknown) mEngine->removal().noteReplacedQuality(uri, stored);
    auto engine = mEngine;
    onSequence([&] {
      engine->outcomes().onTransferFinished(URI(uri), StorageIdentifier("key"),
                                            Error(Error::kNetworkRequestFailed));
    });
    ASSERT_TRUE(mListener->waitForCompletions(1));
    settleAll();
  }

  // The range of the whole track at a quality index.
  static std::string wholeRange(int32_t index) {
    const int32_t quality = sRanged.manifest->getFragment(0, index).quality;
    return "bytes=0-" + std::to_string(sRanged.manifest->getLastByte(quality));
  }

  inline static RoadsDash sRanged;
  inline static int sRuns = 0;
  std::unique_ptr<test::FakeLocator> mLocator;
  std::unique_ptr<test::ScriptedServiceFake> mLibrary;
  std::shared_ptr<RoadsLicence> mLicence = std::make_shared<RoadsLicence>();
  std::shared_ptr<RoadsListener> mListener = std::make_shared<RoadsListener>();
};

// ---------------------------------------------------------------------------
// Catalogue content

TEST_F(DownloadRoadsTest, CatalogueTrackIsStoredFromItsManifestLicenceAndOneRangedRequest) {
  mLocator->setManifest("Cat50", sRanged.mpd);
  mLocator->setSubstitute("Cat50", "B0SUBST50");
  // The licence answers twice; the second answer finds the transfer running.
  mLicence->answers = {Error::kNoError, Error::kNoError};
  makeEngine();
  LogCapture log;
  download("zeln://Cat50");

  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(
                                      "zeln://Cat50", Error::kNoError, "zeln://Cat50")));
  EXPECT_EQ(manifestRequests(), 1u);
  EXPECT_EQ(mLicence->calls(), 1u);
  EXPECT_EQ(log.containing("A download is already running for track: zeln://Cat50 ignoring this "
                           "download request part of the license fetch.")
                .size(),
            1u);
  // The best of the two representations, in one request, the other untouched.
  test::ServedFiles files(service());
  EXPECT_THAT(files.ranges(sRanged.mediaName(1)), ElementsAre(wholeRange(1)));
  EXPECT_THAT(files.ranges(sRanged.mediaName(0)), IsEmpty());
  expectStoredAsSource("zeln://Cat50", 1);
  const auto best = static_cast<PlayerAudioQuality>(sRanged.manifest->getFragment(0, 1).quality);
  EXPECT_TRUE(DownloadStorage::findTrack(TrackURI("zeln://Cat50"), best));

  std::string withoutLineFeeds = sRanged.mpd;
  withoutLineFeeds.erase(std::remove(withoutLineFeeds.begin(), withoutLineFeeds.end(), '\n'),
                         withoutLineFeeds.end());
  const auto manifest = read([](const DownloadStorage::Callback& done) {
    DownloadStorage::getManifest(ManifestIdentifier(TrackURI("zeln://Cat50")), done);
  });
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(*manifest == withoutLineFeeds) << "the stored manifest is not the service's text";
  const auto substitute = read([](const DownloadStorage::Callback& done) {
    DownloadStorage::getSubstituteZeln(SubstituteIdentifier(TrackURI("zeln://Cat50")), done);
  });
  EXPECT_EQ(substitute, std::optional<std::string>("B0SUBST50"));
  EXPECT_EQ(mEvents->named("downloadInitiated").size(), 1u);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
}

// Two healthy tracks downloaded at info level, under each quality rule, from
// a manifest that offers High and HD44 and from one whose single AAC
// representation names no quality (stored and recorded as High): both are
// stored and nothing warns.
TEST_F(DownloadRoadsTest, HealthyDownloadsLogNoWarning) {
  const RoadsDash aacOnly = makeRoadsDash(service(), "roads50aac", "zeln://Probe50",
                                          "&mode=ranges&bitrates=64k&seconds=3&segment=1");
  ASSERT_TRUE(aacOnly.manifest && aacOnly.manifest->getRepresentations().size() == 1);
  ASSERT_EQ(aacOnly.manifest->getFragment(0, 0).quality, 0);
  test::ServedFiles(service()).add(aacOnly.mediaName(0),
                                   fs::path(aacOnly.folder) / aacOnly.mediaName(0));
  const struct {
    const char* name;
    const RoadsDash& dash;
    int32_t setting;
    PlayerAudioQuality stored;
  } cases[] = {
      {"High and HD44, best available", sRanged, 0, PlayerAudioQuality::HD44},
      {"High and HD44, standard", sRanged, 2, PlayerAudioQuality::High},
      {"High and HD44, saver", sRanged, 3, PlayerAudioQuality::High},
      {"AAC alone, best available", aacOnly, 0, PlayerAudioQuality::High},
      {"AAC alone, standard", aacOnly, 2, PlayerAudioQuality::High},
  };
  // A whole configuration, its quickplay location included.
  mHostConfig.extraDownloadStoragePath = (mTemp / "quickplay").string();
  fs::create_directories(mTemp / "quickplay");
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = "Healthy" + std::to_string(++run) + "a";
    const std::string second = "Healthy" + std::to_string(run) + "b";
    for (const std::string& id : {first, second}) mLocator->setManifest(id, c.dash.mpd);
    makeEngine(false, c.setting);
    LogCapture log;
    mEngine->downloadTracks(
        {DownloadRequest{"zeln://" + first, 0, DownloadReason::UserInitiated},
         DownloadRequest{"zeln://" + second, 0, DownloadReason::UserInitiated}});
    ASSERT_TRUE(mListener->waitForCompletions(2));
    settleAll();
    EXPECT_THAT(
        mListener->calls(),
        ::testing::UnorderedElementsAre(
            RoadsListener::completed("zeln://" + first, Error::kNoError, "zeln://" + first),
            RoadsListener::completed("zeln://" + second, Error::kNoError, "zeln://" + second)));
    for (const std::string& id : {first, second}) {
      EXPECT_TRUE(DownloadStorage::findTrack(TrackURI("zeln://" + id), c.stored)) << id;
    }
    // The fixture gives the services no subscription record; that is no
    // download's line.
    std::vector<std::string> warnings;
    for (const CapturedRecord& record : log.records()) {
      if (record.level >= PlayerLogLevel::Warning &&
          textOf(record).rfind("Unknown subscription status", 0) != 0) {
        warnings.push_back(record.message);
      }
    }
    EXPECT_THAT(warnings, IsEmpty());
  }
}

// Work done for a download throws, on the download pool or on another pool
// it handed work to: that download fails once with kInternalError and the
// host hears it; nothing of it stays, and the download queued behind it
// takes the slot and completes.
TEST_F(DownloadRoadsTest, AnExceptionInADownloadsWorkFailsThatDownloadOnce) {
  const Dispatcher::PoolType pools[] = {Dispatcher::kDownloadThread, Dispatcher::kIOThread,
                                        Dispatcher::kMainThread,
                                        Dispatcher::kApplicationCallbackThread};
  int run = 0;
  for (const Dispatcher::PoolType pool : pools) {
    SCOPED_TRACE("throws on pool " + std::to_string(pool));
    const std::string broken = "zeln://Thrown" + std::to_string(++run);
    const std::string next = "zeln://AfterThrown" + std::to_string(run);
    mLocator->setManifest(broken.substr(7), sRanged.mpd);
    mLocator->setManifest(next.substr(7), sRanged.mpd);
    makeEngine();
    {
      std::lock_guard<std::mutex> lock(mLicence->mutex);
      mLicence->throwsFor = broken;
      mLicence->throwsOn = pool;
    }
    mEngine->downloadTracks({DownloadRequest{broken, 0, DownloadReason::UserInitiated},
                             DownloadRequest{next, 1, DownloadReason::UserInitiated}});
    ASSERT_TRUE(mListener->waitForCompletions(2)) << "a download never ended";
    settleAll();
    EXPECT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(broken, Error::kInternalError, broken),
                            RoadsListener::completed(next, Error::kNoError, next)));
    EXPECT_THAT(storedKeys(broken.substr(7) + "."), IsEmpty());
    EXPECT_FALSE(DownloadStorage::findTrack(TrackURI(broken), PlayerAudioQuality::Unknown));
    EXPECT_TRUE(DownloadStorage::findTrack(TrackURI(next), PlayerAudioQuality::Unknown));
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  }
}

// Work done for a host command throws, on the download pool where the
// command runs or on another pool the command handed work to, and that work
// never answers: the command is answered once, through its own listener
// call, with kInternalError. The host's call neither throws nor waits out
// the sequence's answer time, and the next command is answered as ever.
TEST_F(DownloadRoadsTest, AThrowInTheWorkOfAHostCommandAnswersThatCommandOnce) {
  const Dispatcher::PoolType pools[] = {Dispatcher::kDownloadThread, Dispatcher::kIOThread,
                                        Dispatcher::kMainThread,
                                        Dispatcher::kApplicationCallbackThread};
  for (const Dispatcher::PoolType pool : pools) {
    SCOPED_TRACE("throws on pool " + Dispatcher::poolTypeName(pool));
    auto breaks = std::make_shared<std::atomic<bool>>(true);
    DownloadServices services = roadsServices(mLicence);
    // The configuration update asks whether a merge runs; that question
    // breaks on the pool: a task there throws, and no answer comes.
    services.isMergeInProgress = [breaks, pool]() -> bool {
      if (!breaks->load()) return false;
      if (pool == Dispatcher::kDownloadThread) throw std::runtime_error("the merge query broke");
      auto ran = std::make_shared<std::promise<void>>();
      std::future<void> done = ran->get_future();
      Dispatcher::post(pool, [ran] {
        // Told as the task ends, thrown or not.
        const std::shared_ptr<void> told(nullptr, [ran](void*) { ran->set_value(); });
        throw std::runtime_error("the merge query broke");
      });
      done.wait_for(test::kPoolTimeout);
      throw std::runtime_error("no answer came from the pool");
    };
    mEngine.reset();
    settleAll();
    auto listener = std::make_shared<test::RecordingDownloadListener>();
    mEngine = DownloadCoordinatorEngine::create(listener, mHostConfig, {}, systemClock(), services);
    settleAll();

    DownloadCoordinatorConfig changed = mHostConfig;
    changed.maximumStorageSizeMB -= 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(mEngine->updateConfig(changed));
    EXPECT_LT(std::chrono::steady_clock::now() - start, download_sequence::kAnswerWait);
    ASSERT_TRUE(listener->waitForCall(
        test::RecordingDownloadListener::configAnswer(Error::kInternalError)));
    settleAll();
    EXPECT_THAT(listener->calls(),
                ElementsAre(test::RecordingDownloadListener::configAnswer(Error::kInternalError)));

    breaks->store(false);
    changed.maximumStorageSizeMB -= 1;
    mEngine->updateConfig(changed);
    ASSERT_TRUE(
        listener->waitForCall(test::RecordingDownloadListener::configAnswer(Error::kNoError)));
    settleAll();
    EXPECT_THAT(listener->calls(),
                ElementsAre(test::RecordingDownloadListener::configAnswer(Error::kInternalError),
                            test::RecordingDownloadListener::configAnswer(Error::kNoError)));
  }
}

TEST_F(DownloadRoadsTest, CatalogueDownloadsThatCannotGoOnEndWithTheirErrorAndFreeTheirSlot) {
  const RoadsDash listed = makeRoadsDash(service(), "roads50list", "zeln://Probe50",
                                         "&mode=list&bitrates=64k&seconds=4");
  ASSERT_TRUE(listed.manifest);
  // Two Periods that are separate encodes (44.1 then 48 kHz), each with its
  // own initialisation segment: they can only be addressed by URL, which a
  // download cannot cut from one body; no part of either is fetched.
  const RoadsDash second = makeRoadsDash(service(), "roads50list48", "zeln://Probe50",
                                         "&mode=list&bitrates=64k&seconds=4&rate=48000");
  ASSERT_TRUE(second.manifest);
  std::vector<std::string> periodFiles;
  std::string periods;
  for (const RoadsDash* part : {&listed, &second}) {
    std::vector<std::string> files = {
        part->manifest->getInitializationLocators().at(0).locator.uri.toString()};
    for (const FragmentLocator& fragment : part->manifest->getFragments(0))
      files.push_back(fragment.uri.toString());
    const std::string base = files.front().substr(0, files.front().rfind('/'));
    for (std::string& file : files) {
      file = file.substr(base.size() + 1);
      periodFiles.push_back(file);
    }
    periods += test::dashSegmentListPeriod(periods.empty() ? 0 : 1, 4, "mp4a.40.2",
                                           part == &listed ? 44100 : 48000, base, files);
  }
  const std::string separateEncodes =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
      "type=\"static\" mediaPresentationDuration=\"PT8S\" maxSegmentDuration=\"PT2S\">\n" +
      periods + "</MPD>\n";
  struct Case {
    const char* id;
    std::optional<std::string> manifest;  // nullopt: the locator's manifest without audio
    std::vector<Error::Code> licence;
    Error::Code told;
  };
  const Case cases[] = {
      // Segments addressed by URL: no Initialization range to cut.
      {"List50", listed.mpd, {Error::kNoError}, Error::kContentNotAvailable},
      {"Periods50", separateEncodes, {Error::kNoError}, Error::kContentNotAvailable},
      // The DRM layer's answer for clear content without an entitlement header.
      {"Refused50", sRanged.mpd, {Error::kInternalError}, Error::kInternalError},
      {"Empty50", std::nullopt, {Error::kNoError}, Error::kManifestParsingFailed},
  };
  for (const Case& each : cases) {
    const std::string uri = std::string("zeln://") + each.id;
    SCOPED_TRACE(uri);
    if (each.manifest) mLocator->setManifest(each.id, *each.manifest);
    mLicence->answers = each.licence;
    makeEngine();
    download(uri);
    EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, each.told, uri)));
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
    EXPECT_FALSE(DownloadStorage::findTrack(TrackURI(uri), PlayerAudioQuality::Unknown));
  }
  test::ServedFiles files(service());
  EXPECT_THAT(files.ranges(sRanged.mediaName(1)), IsEmpty());
  for (const std::string& file : periodFiles) EXPECT_THAT(files.requests(file), IsEmpty()) << file;
}

// Closed download storage refuses every write at once, inside the step on
// the download sequence that asked: the manifest (alone or with its
// substitute) while the manifest is taken in, and the first segment inside
// the relay of the transfer's data. Each ends the download once, with
// storage's answer, and frees its slot.
TEST_F(DownloadRoadsTest, WritesThatStorageRefusesAtOnceEndTheDownloadOnce) {
  struct Case {
    const char* id;
    bool substitute;
    bool closedAtLicence;  // else closed before the download starts
    const char* refusal;   // the line of the write refused first
  };
  const Case cases[] = {
      {"Refused55a", false, false, "Saving manifest for zeln://Refused55a to local storage failed"},
      {"Refused55b", true, false, "Saving manifest for zeln://Refused55b to local storage failed"},
      {"Refused55c", false, true, "Failed writing data to file for download: zeln://Refused55c"},
  };
  for (const Case& each : cases) {
    const std::string uri = std::string("zeln://") + each.id;
    SCOPED_TRACE(uri);
    mLocator->setManifest(each.id, sRanged.mpd);
    if (each.substitute) mLocator->setSubstitute(each.id, "B0SUBST55");
    {
      std::lock_guard<std::mutex> lock(mLicence->mutex);
      mLicence->closesStorage = each.closedAtLicence;
    }
    makeEngine();
    if (!each.closedAtLicence) DownloadStorage::shutdown();
    LogCapture log;
    download(uri);
    EXPECT_EQ(log.containing(each.refusal).size(), 1u);
    EXPECT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(uri, Error::kEngineNotInitialized, uri)));
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  }
}

TEST_F(DownloadRoadsTest, StoredQualityDecidesWhetherTheTrackIsFetchedAgain) {
  const auto best = static_cast<PlayerAudioQuality>(sRanged.manifest->getFragment(0, 1).quality);
  // The manifest without its second representation: High is its best.
  std::string highOnly = sRanged.mpd;
  const size_t second = highOnly.find(R"(<Representation id="1")");
  const std::string closing = "</Representation>";
  ASSERT_NE(second, std::string::npos);
  highOnly.erase(second, highOnly.find(closing, second) + closing.size() - second);
  struct Case {
    const char* id;
    int32_t setting;
    PlayerAudioQuality stored;
    bool onlyHigh;            // the manifest offers High at best
    size_t manifests;         // manifest requests
    size_t transfers;         // media requests
    PlayerAudioQuality kept;  // the one quality stored afterwards
    const char* line;
  };
  const Case cases[] = {
      {"Standard50", 2, PlayerAudioQuality::High, false, 0, 0, PlayerAudioQuality::High,
       "Correct quality for settings already downloaded for 'zeln://Standard50'. Skipping..."},
      {"Best50", 1, PlayerAudioQuality::High, false, 1, 1, best,
       "will remove original after download"},
      {"Stored50", 0, best, false, 1, 0, best,
       "Best available quality already downloaded. Skipping..."},
      // The best on offer is the quality stored: not fetched again, as a new
      // copy would write over the stored one's parts.
      {"Same50", 1, PlayerAudioQuality::High, true, 1, 0, PlayerAudioQuality::High,
       "Best available quality already downloaded. Skipping..."},
  };
  test::ServedFiles files(service());
  for (const Case& each : cases) {
    const std::string uri = std::string("zeln://") + each.id;
    SCOPED_TRACE(uri);
    mLocator->setManifest(each.id, each.onlyHigh ? highOnly : sRanged.mpd);
    storeCompleted(uri, each.stored);
    makeEngine(false, each.setting);
    const std::string media = sRanged.mediaName(each.onlyHigh ? 0 : 1);
    const size_t manifestsBefore = manifestRequests();
    const size_t transfersBefore = files.ranges(media).size();
    LogCapture log;
    download(uri);
    EXPECT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(uri, Error::kNoError, uri)));
    EXPECT_EQ(manifestRequests() - manifestsBefore, each.manifests);
    EXPECT_EQ(files.ranges(media).size() - transfersBefore, each.transfers);
    EXPECT_EQ(DownloadStorage::getTrackQuality(TrackURI(uri)), each.kept);
    for (PlayerAudioQuality other : {PlayerAudioQuality::High, best}) {
      EXPECT_EQ(DownloadStorage::findTrack(TrackURI(uri), other), other == each.kept);
    }
    EXPECT_FALSE(log.containing(each.line).empty()) << each.line;
  }
}

// ---------------------------------------------------------------------------
// Failed downloads

struct RoadsFailureCase {
  const char* id;
  RoadsFailure failure;
  Error::Code told;
};

TEST_F(DownloadRoadsTest, FailedRedownloadKeepsTheStoredCopyAndLeavesNothingOfItsOwn) {
  const RoadsFailureCase cases[] = {
      {"Full52", RoadsFailure::kNoRoom, Error::kStorageFull},
      {"Gone52", RoadsFailure::kMediaGone, Error::kContentNotFound},
      {"Broken52", RoadsFailure::kBrokenAfterParts, Error::kNetworkRequestFailed},
  };
  for (const RoadsFailureCase& each : cases) {
    const std::string uri = std::string("zeln://") + each.id;
    SCOPED_TRACE(uri);
    storeAtHigh(uri);
    ASSERT_FALSE(HasFatalFailure());

    // Asked again with HD44 on offer: it would replace High once complete.
    mLocator->setManifest(each.id, sRanged.mpd);
    downloadFailing(uri, each.failure);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, each.told, uri)));
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

    // Nothing of HD44 stays, and the stored copy is whole and found, after a
    // restart too.
    const std::string bestPrefix = TrackAudioIdentifier(TrackURI(uri), qualityAt(1)).getKey() + ".";
    EXPECT_THAT(storedFiles(bestPrefix), IsEmpty());
    for (const std::string& key : storedKeys(URI(uri).getHost() + ".")) {
      EXPECT_NE(key.rfind(bestPrefix, 0), 0u) << key << " stayed";
    }
    EXPECT_EQ(DownloadStorage::getTrackQuality(TrackURI(uri)), PlayerAudioQuality::High);
    EXPECT_FALSE(DownloadStorage::findTrack(TrackURI(uri), qualityAt(1)));
    expectStoredAsSource(uri, 0);
    mEngine.reset();
    settleAll();
  }
}

TEST_F(DownloadRoadsTest, FailedFirstDownloadLeavesNoPartAndNoRecord) {
  const RoadsFailureCase cases[] = {
      {"Gone53", RoadsFailure::kMediaGone, Error::kContentNotFound},
      {"Broken53", RoadsFailure::kBrokenAfterParts, Error::kNetworkRequestFailed},
  };
  for (const RoadsFailureCase& each : cases) {
    const std::string uri = std::string("zeln://") + each.id;
    SCOPED_TRACE(uri);
    mLocator->setManifest(each.id, sRanged.mpd);
    mLocator->setSubstitute(each.id, std::string("B0SUB") + each.id);
    downloadFailing(uri, each.failure);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, each.told, uri)));
    const std::string trackId = URI(uri).getHost();
    EXPECT_THAT(storedFiles(trackId + "."), IsEmpty());
    EXPECT_THAT(storedKeys(trackId + "."), IsEmpty());
    EXPECT_THAT(storedKeys(std::string("completed.") + trackId + "."), IsEmpty());
    EXPECT_THAT(storedKeys(std::string("substitute.") + trackId), IsEmpty());
    EXPECT_FALSE(DownloadStorage::findTrack(TrackURI(uri), PlayerAudioQuality::Unknown));
    mEngine.reset();
    settleAll();
  }
}

TEST_F(DownloadRoadsTest, SmallVolumeStoresATrackWithRoomForTwiceItsSizeAndRefusesOneWithout) {
  // Exactly twice the High track and one byte more: stored.
  const uint64_t highBytes = sRanged.manifest->getLastByte(static_cast<int32_t>(qualityAt(0)));
  mVolume.set(1ull << 30, 2 * highBytes + 1, 2 * highBytes + 1);
  storeAtHigh("zeln://Room54");
  ASSERT_FALSE(HasFatalFailure());

  // Exactly twice the HD44 track: refused before its first part.
  mVolume.makeRoomy();
  mLocator->setManifest("NoRoom54", sRanged.mpd);
  LogCapture log;
  downloadFailing("zeln://NoRoom54", RoadsFailure::kNoRoom);
  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(
                                      "zeln://NoRoom54", Error::kStorageFull, "zeln://NoRoom54")));
  EXPECT_EQ(
      log.containing("Unable to write file due to insufficient storage for download: ").size(), 1u);
  // One error record, naming the volume; the fixture's services have no
  // subscription record, which is no download's line.
  std::vector<std::string> errors;
  for (const CapturedRecord& record : log.records()) {
    if (record.level >= PlayerLogLevel::Error &&
        textOf(record).rfind("Unknown subscription status", 0) != 0) {
      errors.push_back(textOf(record));
    }
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "Track failed download for NoRoom54.HD44 with error " +
                           ::testing::PrintToString(Error(Error::kStorageFull)) +
                           ": no room for it on the volume of " +
                           mConfig.primaryDownloadStoragePath.string());
  EXPECT_TRUE(log.containing("was paused").empty());
  EXPECT_THAT(storedFiles("NoRoom54."), IsEmpty());
  EXPECT_THAT(storedKeys("NoRoom54."), IsEmpty());
  EXPECT_FALSE(
      DownloadStorage::findTrack(TrackURI("zeln://NoRoom54"), PlayerAudioQuality::Unknown));
  // The earlier download is intact.
  EXPECT_EQ(DownloadStorage::getTrackQuality(TrackURI("zeln://Room54")), PlayerAudioQuality::High);
  expectStoredAsSource("zeln://Room54", 0);
}

// ---------------------------------------------------------------------------
// Owned content

TEST_F(DownloadRoadsTest, OwnedTrackIsFetchedIntoOneFileThatTakesItsName) {
  const std::string source = roadsNoise(300000);
  test::writeBytes(mTemp / "song.bin", source);
  test::ServedFiles files(service());
  struct Case {
    const char* id;
    bool names;
    enum { kAnswered, kAfterTransfer, kFailsAfterTransfer } name;
    Error::Code told;
    const char* text;      // the completion's text
    const char* fileLeft;  // the one file in the folder afterwards, "" for none
  };
  const Case cases[] = {
      {"Named50", true, Case::kAnswered, Error::kNoError, "Named 50.m4a", "Named 50.m4a"},
      {"Late50", true, Case::kAfterTransfer, Error::kNoError, "Late 50.m4a", "Late 50.m4a"},
      {"Nameless50", true, Case::kFailsAfterTransfer, Error::kFileWrite, "", ""},
      {"Plain50", false, Case::kAnswered, Error::kNoError, "", "Plain50"},
  };
  for (const Case& each : cases) {
    const std::string uri = std::string("coid://") + each.id;
    SCOPED_TRACE(uri);
    fs::remove_all(mTemp / "owned");
    fs::create_directories(mTemp / "owned");
    // A library of its own: a released tag lets every later held answer go.
    mLibrary = std::make_unique<test::ScriptedServiceFake>(service(), "nevrin", "library", each.id);
    loadServiceSettings();
    const std::string served = std::string(each.id) + ".bin";
    files.add(served, mTemp / "song.bin");
    mLibrary->control("value?id=" + std::string(each.id) +
                      "&url=" + test::percentEncode(files.httpUrl(served)) +
                      "&fileName=" + test::percentEncode(each.text));
    if (each.name == Case::kAfterTransfer) {
      mLibrary->push(
          "getTracksById", 200,
          R"({"trackList":[{"metadata":{"fileName":")" + std::string(each.text) + R"("}}]})", true);
    } else if (each.name == Case::kFailsAfterTransfer) {
      mLibrary->push("getTracksById", 200, R"({"trackList":[]})", true);
    }
    makeEngine(each.names);
    request(uri);
    if (each.name != Case::kAnswered) {
      // The finished transfer waits for the name, which comes only now.
      const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
      while (mEngine->ledger().runningCopy(URI(uri)).mFileNameState !=
                 DownloadItem::kFileNameAwaitedAfterTransfer &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(mEngine->ledger().runningCopy(URI(uri)).mFileNameState,
                DownloadItem::kFileNameAwaitedAfterTransfer);
      EXPECT_TRUE(mListener->calls().empty());
      mLibrary->release();
    }
    ASSERT_TRUE(mListener->waitForCompletions(1));
    settleAll();
    EXPECT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(uri, each.told, each.text)));
    EXPECT_THAT(files.ranges(served), ElementsAre(""));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(mTemp / "owned")) {
      left.push_back(entry.path().filename().string());
    }
    if (std::string(each.fileLeft).empty()) {
      EXPECT_THAT(left, IsEmpty());
    } else {
      ASSERT_THAT(left, ElementsAre(each.fileLeft));
      EXPECT_TRUE(test::readBytes(mTemp / "owned" / each.fileLeft) == source);
    }
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  }
}

TEST_F(DownloadRoadsTest, OwnedDownloadsThatCannotStartEndOnceWithTheirErrorAndLeaveNoFile) {
  test::ServedFiles files(service());
  test::writeBytes(mTemp / "small.bin", roadsNoise(1000));
  files.add("small50.bin", mTemp / "small.bin");
  struct Case {
    const char* id;
    bool urlListEmpty;
    bool volumeFull;
    Error::Code told;
  };
  const Case cases[] = {
      {"NoUrl50", true, false, Error::kVexlUnknownError},
      {"Full50", false, true, Error::kStorageFull},
  };
  for (const Case& each : cases) {
    const std::string uri = std::string("coid://") + each.id;
    SCOPED_TRACE(uri);
    mEvents = std::make_shared<test::ActionRecordingReporter>();
    Metrics::shutdown();
    Metrics::setReporter(mEvents);
    mLibrary->control("value?id=" + std::string(each.id) +
                      "&url=" + test::percentEncode(files.httpUrl("small50.bin")));
    if (each.urlListEmpty) mLibrary->push("getDownloadUrls", 200, R"({"trackDownloadUrlList":[]})");
    if (each.volumeFull) mVolume.set(1ull << 30, 0, 0);
    makeEngine(true);
    download(uri);
    mVolume.makeRoomy();
    EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, each.told, "")));
    EXPECT_EQ(mEvents->named("downloadInitiationFailed").size(), 1u);
    EXPECT_THAT(mEvents->named("downloadInitiated"), IsEmpty());
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
    EXPECT_TRUE(fs::is_empty(mTemp / "owned"));
  }
  EXPECT_THAT(files.ranges("small50.bin"), IsEmpty());
}

// Resumed downloads queued one behind another, each of whose partial files
// cannot be opened (a folder stands in its place): every start ends its
// download at once, which starts the next, until the queue is empty. Each
// is told once, in the order of the queue, and none keeps a slot.
TEST_F(DownloadRoadsTest, QueuedResumptionsThatEachFailAtOnceEndInQueueOrder) {
  makeSilentEngine();
  const std::vector<std::string> ids = {"Stuck50a", "Stuck50b", "Stuck50c", "Stuck50d", "Stuck50e"};
  const DownloadStorageConfig config = mEngine->configuration().current();
  const auto queuedAt = std::chrono::steady_clock::now();
  auto engine = mEngine;
  onSequence([&] {
    for (size_t i = 0; i < ids.size(); ++i) {
      fs::create_directories(mTemp / "owned" / ids[i]);
      DownloadItem item("coid://" + ids[i], 0, static_cast<int32_t>(DownloadReason::UserInitiated),
                        config);
      item.mDownloadInfoReceived = true;
      item.mQueuedTime = queuedAt + std::chrono::milliseconds(i);
      engine->ledger().queue().push(item);
    }
  });
  onSequence([&] { engine->scheduler().startNextDownload(); });
  ASSERT_TRUE(mListener->waitForCompletions(ids.size()));
  settleAll();
  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    expected.push_back(RoadsListener::completed("coid://" + id, Error::kFileWrite, ""));
  }
  EXPECT_EQ(mListener->calls(), expected);
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
}

TEST_F(DownloadRoadsTest, DeviceNotAuthorizedKeepsTheOwnedDownloadPending) {
  makeEngine();
  mLibrary->push("getDownloadUrls", 200,
                 R"({"__type":"com.test#DeviceNotAuthorizedException","message":"no"})");
  request("coid://Device50");
  ASSERT_TRUE(mLibrary->waitForRequests(1));
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  while (mEvents->named("downloadInitiationFailed").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  settleAll();
  EXPECT_EQ(mEvents->named("downloadInitiationFailed").size(), 1u);
  // Kept, paused with every other download until the device is authorised.
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  EXPECT_THAT(mListener->calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Launches of downloads that already have their URL or manifest

TEST_F(DownloadRoadsTest, InterruptedCatalogueDownloadContinuesFromItsFirstMissingByte) {
  makeSilentEngine();
  const std::string uri = "zeln://Again50";
  const DownloadItem item = interruptedDash(uri, 1, 1000, true);
  test::ServedFiles files(service());
  auto engine = mEngine;
  onSequence([&] { engine->dashRoad().restartDownload(item, false); });
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  EXPECT_THAT(
      files.ranges(sRanged.mediaName(1)),
      ElementsAre("bytes=1000-" + std::to_string(sRanged.manifest->getLastByte(item.mQuality))));
  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, Error::kNoError, uri)));
  expectStoredAsSource(uri, 1);
  // One initiated event, for the transfer period the restart opened.
  EXPECT_EQ(mEvents->named("downloadInitiated").size(), 1u);
}

TEST_F(DownloadRoadsTest, CatalogueDownloadWithEveryByteFinishesWithoutARequest) {
  makeSilentEngine();
  const std::string uri = "zeln://Whole50";
  // Every byte arrived; the stores never confirmed the writes, so nothing ended.
  const DownloadItem item = interruptedDash(uri, 0, sRanged.mediaBytes(0).size(), false);
  test::ServedFiles files(service());
  auto engine = mEngine;
  onSequence([&] { engine->dashRoad().restartDownload(item, false); });
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  EXPECT_THAT(files.ranges(sRanged.mediaName(0)), IsEmpty());
  EXPECT_THAT(mListener->percents(), ElementsAre(100.0f));
  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, Error::kNoError, uri)));
  EXPECT_TRUE(
      DownloadStorage::findTrack(TrackURI(uri), static_cast<PlayerAudioQuality>(item.mQuality)));
}

TEST_F(DownloadRoadsTest, CatalogueDownloadWithoutATransferStartsOverFromItsQualityCheck) {
  mLocator->setManifest("Over50", sRanged.mpd);
  // The first manifest request goes unanswered: the download was stopped
  // after its manifest was accepted and before any transfer.
  auto locator = std::make_shared<RoadsFirstUnansweredLocator>();
  makeEngine(false, 0, locator);
  const std::string uri = "zeln://Over50";
  request(uri);
  settleAll();
  ASSERT_EQ(locator->swallowed(), 1);
  DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
  item.mDownloadInfoReceived = true;
  mEngine->ledger().replaceRunning(item);

  LogCapture log;
  auto engine = mEngine;
  onSequence([&] { engine->dashRoad().restartDownload(item, false); });
  ASSERT_TRUE(mListener->waitForCompletions(1));
  settleAll();
  EXPECT_EQ(log.containing("The download of track: zeln://Over50 seems not started yet. Restarting "
                           "the download for this track.")
                .size(),
            1u);
  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(uri, Error::kNoError, uri)));
  EXPECT_EQ(manifestRequests(), 1u);
  expectStoredAsSource(uri, 1);
}

TEST_F(DownloadRoadsTest, InterruptedOwnedDownloadContinuesItsFileFromTheBytesWritten) {
  const std::string source = roadsNoise(200000);
  test::writeBytes(mTemp / "part.bin", source);
  test::ServedFiles files(service());
  files.add("part50.bin", mTemp / "part.bin");
  struct Case {
    const char* id;
    bool partialFile;
    const char* range;
  };
  const Case cases[] = {{"Part50", true, "bytes=5000-"}, {"Deleted50", false, ""}};
  for (const Case& each : cases) {
    const std::string uri = std::string("coid://") + each.id;
    SCOPED_TRACE(uri);
    files.add("part50.bin", mTemp / "part.bin");
    makeSilentEngine();
    request(uri);
    settleAll();
    DownloadItem item = mEngine->ledger().runningCopy(URI(uri));
    const fs::path working = mTemp / "owned" / each.id;
    fs::remove(working);
    item.mRequest = Http::Request(URI(files.httpUrl("part50.bin")), working);
    item.mDownloadInfoReceived = true;
    const Http::RequestId firstId = item.mRequest.id();
    if (each.partialFile) {
      // The first transfer's 5000 bytes still sit in its stream's buffer.
      auto stream = std::make_shared<std::ofstream>(working, std::ios::binary | std::ios::trunc);
      stream->write(source.data(), 5000);
      item.mProgressiveParser =
          std::make_shared<DownloadProgressiveDataParser>(URI(uri), stream, nullptr, nullptr);
    }
    mEngine->ledger().replaceRunning(item);
    auto engine = mEngine;
    onSequence([&] { engine->progressiveRoad().resumePartialDownload(item, false); });
    EXPECT_FALSE(mEngine->ledger().runningCopy(URI(uri)).mRequest.id() == firstId)
        << "no new request id";
    ASSERT_TRUE(mListener->waitForCompletions(1));
    settleAll();
    EXPECT_THAT(files.ranges("part50.bin"), ElementsAre(each.range));
    EXPECT_THAT(mListener->calls(),
                ElementsAre(RoadsListener::completed(uri, Error::kNoError, "")));
    EXPECT_TRUE(test::readBytes(working) == source) << "the continued file differs from its source";
    fs::remove(working);
  }
}

// ---------------------------------------------------------------------------
// The persistent licence at start-up

TEST_F(DownloadRoadsTest, MissingPersistentLicenceIsRefreshedFromAStoredManifest) {
  const test::CencDashContent content = test::makeCencDashContent(service(), "roads50cenc", 4, "");
  ASSERT_TRUE(content.made);
  const std::string protectedMpd =
      test::readFileBytes(content.protectedContent.folder + "/" + content.protectedContent.mpdName);
  size_t psshCount = 0;
  DASHParser::parseOnDemandManifest(
      protectedMpd, TrackURI("zeln://Licence50"),
      [&](std::shared_ptr<TrackManifest> parsed) {
        psshCount = std::dynamic_pointer_cast<DASHManifest>(parsed)->getPsshList().size();
      },
      [](const Error& error) { ADD_FAILURE() << error; }, std::nullopt);
  ASSERT_GT(psshCount, 0u);

  struct Case {
    const char* name;
    bool held;
    bool completed;
    bool manifestStored;
    std::vector<size_t> refreshes;  // the PSSH counts the refreshes carried
    const char* line;
  };
  const Case cases[] = {
      {"HeldLicence", true, true, true, {}, ""},
      {"NothingStored",
       false,
       false,
       false,
       {},
       "Can't refresh the persistent DRM license as there's no complete zeln tracks downloaded."},
      {"StoredManifest",
       false,
       true,
       true,
       {psshCount},
       "Found download manifests for: zeln://Licence50, will use it to refresh persistent DRM "
       "license"},
      {"NoManifest",
       false,
       true,
       false,
       {},
       "Trying to refreshing persistent DRM license with manifest of track : zeln://Licence50 but "
       "failed"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    DownloadStorage::shutdown();
    fs::remove_all(mConfig.primaryDownloadStoragePath);
    fs::create_directories(mConfig.primaryDownloadStoragePath);
    DownloadStorage::initialize(mConfig);
    if (each.completed) storeCompleted("zeln://Licence50", PlayerAudioQuality::Low);
    if (each.manifestStored) {
      test::Answers answers;
      DownloadStorage::setManifest(ManifestIdentifier(TrackURI("zeln://Licence50")), 0,
                                   protectedMpd, answers.callback());
      settle();
    }
    mLicence = std::make_shared<RoadsLicence>();
    mLicence->held = each.held;
    mLicence->answers = {Error::kInternalError};
    LogCapture log;
    makeEngine();
    // The refresh is a chain of tasks on the IO pool.
    for (int round = 0; round < 4; ++round) settleAll();
    {
      std::lock_guard<std::mutex> lock(mLicence->mutex);
      EXPECT_EQ(mLicence->psshCounts, each.refreshes);
    }
    EXPECT_EQ(log.containing("We don't have persistent DRM license on device right now.").size(),
              each.held ? 0u : 1u);
    if (*each.line) {
      EXPECT_EQ(log.containing(each.line).size(), 1u) << each.line;
    }
    if (!each.refreshes.empty()) {
      EXPECT_EQ(log.containing("Refresh persistent DRM license failed with error").size(), 1u);
    }
    mEngine.reset();
    settleAll();
  }
}

// ---------------------------------------------------------------------------
// Tracks the quickplay store already holds

// The roads with a quickplay location beside the primary one.
class DownloadRoadsQuickplayTest : public DownloadRoadsTest {
 protected:
  void SetUp() override {
    DownloadRoadsTest::SetUp();
    if (HasFatalFailure()) return;
    mConfig.quickplayStoragePath = mTemp / "quickplay";
    fs::create_directories(mConfig.quickplayStoragePath);
    DownloadStorage::initialize(mConfig);
    mHostConfig.extraDownloadStoragePath = mConfig.quickplayStoragePath.string();
  }

  // The track at High (quality index 0) as a QuickPlay download leaves it.
  void storeQuickplayCopy(const std::string& id) {
    const std::string problem = test::writeDownloadedTrack(
        id, sRanged.mpd, sRanged.mediaBytes(0), mConfig.quickplayStoragePath, std::nullopt, 8);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(DownloadStorage::isTrackInQuickplayStore(TrackURI("zeln://" + id),
                                                         PlayerAudioQuality::High));
  }
  // An engine whose listener keeps every call in order.
  void makeRecordingEngine() {
    mEngine = DownloadCoordinatorEngine::create(mRecording, mHostConfig, {}, systemClock(),
                                                roadsServices(mLicence));
    settleAll();
  }
  std::shared_ptr<test::RecordingDownloadListener> mRecording =
      std::make_shared<test::RecordingDownloadListener>();
};

TEST_F(DownloadRoadsQuickplayTest, ACopyAtTheWantedQualityMovesWithoutARequest) {
  storeQuickplayCopy("Quick52");
  makeRecordingEngine();
  request("zeln://Quick52");
  const std::string done =
      test::RecordingDownloadListener::completed("zeln://Quick52", Error::kNoError);
  ASSERT_TRUE(mRecording->waitForCall(done));
  settleAll();

  EXPECT_THAT(mRecording->calls(),
              ElementsAre("downloadProgressUpdated(zeln://Quick52,100)", done));
  EXPECT_TRUE(mRecording->allOnCallbackPool());
  EXPECT_THAT(mLocator->requests(), IsEmpty());
  EXPECT_EQ(mLicence->calls(), 0u);
  test::ServedFiles files(service());
  EXPECT_THAT(files.ranges(sRanged.mediaName(0)), IsEmpty());
  EXPECT_THAT(files.ranges(sRanged.mediaName(1)), IsEmpty());
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  // Now a download of the primary store, at the quality it had.
  EXPECT_FALSE(DownloadStorage::isTrackInQuickplayStore(TrackURI("zeln://Quick52"),
                                                        PlayerAudioQuality::Unknown));
  EXPECT_THAT(DownloadStorage::getQuickplayTracks(0), IsEmpty());
  EXPECT_EQ(DownloadStorage::getTrackQuality(TrackURI("zeln://Quick52")), PlayerAudioQuality::High);
  expectStoredAsSource("zeln://Quick52", 0);
}

TEST_F(DownloadRoadsQuickplayTest, RequestsQueuedBehindAMovedCopyStartOnceItIsMoved) {
  storeQuickplayCopy("Quick52b");
  mLocator->setManifest("Cat52b", sRanged.mpd);
  makeRecordingEngine();
  mEngine->downloadTracks({DownloadRequest{"zeln://Quick52b", 0, DownloadReason::UserInitiated},
                           DownloadRequest{"zeln://Cat52b", 0, DownloadReason::UserInitiated}});
  ASSERT_TRUE(mRecording->waitForCall(
      test::RecordingDownloadListener::completed("zeln://Cat52b", Error::kNoError)));
  settleAll();
  const auto calls = mRecording->calls();
  EXPECT_EQ(
      std::count(calls.begin(), calls.end(),
                 test::RecordingDownloadListener::completed("zeln://Quick52b", Error::kNoError)),
      1);
  EXPECT_EQ(manifestRequests(), 1u);
  expectStoredAsSource("zeln://Cat52b", 1);
}

TEST_F(DownloadRoadsQuickplayTest, ACopyAtAnotherQualityIsDownloadedAgainThenRemoved) {
  // The quickplay copy is at Low; the request wants High or better.
  const TrackURI uri("zeln://Other52");
  for (uint32_t part = 0; part < 2; ++part) {
    test::StoreAnswer written;
    DownloadStorage::setSegment(SegmentIdentifier(uri, PlayerAudioQuality::Low, part), 8,
                                "saver bytes", written.callback());
    ASSERT_EQ(written.wait(), Error::kNoError);
  }
  test::StoreAnswer completed;
  DownloadStorage::setCompletedTracks(CompletedIdentifier(uri, PlayerAudioQuality::Low), 8,
                                      completed.callback());
  ASSERT_EQ(completed.wait(), Error::kNoError);
  mLocator->setManifest("Other52", sRanged.mpd);
  makeEngine();
  download("zeln://Other52");

  EXPECT_THAT(mListener->calls(), ElementsAre(RoadsListener::completed(
                                      "zeln://Other52", Error::kNoError, "zeln://Other52")));
  test::ServedFiles files(service());
  EXPECT_THAT(files.ranges(sRanged.mediaName(1)), ElementsAre(wholeRange(1)));
  expectStoredAsSource("zeln://Other52", 1);
  EXPECT_FALSE(DownloadStorage::isTrackInQuickplayStore(uri, PlayerAudioQuality::Unknown));
  EXPECT_THAT(DownloadStorage::getQuickplayTracks(0), IsEmpty());
  EXPECT_FALSE(DownloadStorage::findTrack(uri, PlayerAudioQuality::Low));
}

}  // namespace
}  // namespace plenkor
