#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Log.h"
#include "http/HttpTestSupport.h"
#include "services/Authenticator.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressiveManifestFetcher.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr std::chrono::seconds kLogWait{5};

const URI kTrack("coid://track-1");
const URI kStream("https://cdn.example.invalid/files/track-1.m4a?token=1");

std::shared_ptr<ProgressiveManifest> makeManifest() {
  return std::make_shared<ProgressiveManifest>(kTrack, kStream);
}

TEST(ProgressiveManifestTest, StartsEmptyAndMakesOneLocatorPerStartedFragment) {
  const struct {
    int64_t durationMs;
    int64_t fragmentMs;
    int32_t count;
  } cases[] = {
      // The short fragments of the start last 2000, 2800, 3920, 5488 and
      // 7683 ms (21891 in all), then 10000 each.
      {0, 10000, 0},
      {1, 10000, 1},
      {2000, 10000, 1},
      {2001, 10000, 2},
      {9999, 10000, 4},
      {10000, 10000, 4},
      {21891, 10000, 5},
      {21892, 10000, 6},
      {25000, 10000, 6},
      {31891, 10000, 6},
      {31892, 10000, 7},
      {-5, 10000, 0},
      // Fragments no longer than the first are all alike.
      {25000, 1000, 25},
      {2500, 2000, 2},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.durationMs);
    auto manifest = makeManifest();
    EXPECT_EQ(manifest->getDurationMs(), 0);
    EXPECT_TRUE(manifest->getFragments(0).empty());
    manifest->initFragmentLocators(each.durationMs, each.fragmentMs);
    EXPECT_EQ(manifest->getDurationMs(), each.durationMs);
    EXPECT_EQ(manifest->getFragmentCount(), each.count);
    const auto& locators = manifest->getFragments(0);
    ASSERT_EQ(locators.size(), static_cast<size_t>(each.count));
    for (size_t i = 0; i < locators.size(); ++i) {
      EXPECT_EQ(locators[i].index, i);
      EXPECT_EQ(locators[i].uri, kStream);
      EXPECT_EQ(locators[i].trackUri, kTrack);
      EXPECT_EQ(locators[i].startTimeMs, 0);
      EXPECT_EQ(locators[i].endTimeMs, 0);
      EXPECT_EQ(locators[i].rangeStart, 0u);
      EXPECT_EQ(locators[i].rangeEnd, 0u);
      EXPECT_EQ(locators[i].firstPacketPts, 0);
      EXPECT_EQ(locators[i].representationIndex, 0);
      EXPECT_EQ(locators[i].quality, 0);
      EXPECT_TRUE(locators[i].defaultKeyId.empty());
    }
  }
}

// A damaged file can state any duration: the locators it would need are
// refused instead of being reserved (billions of them would fail the
// allocation on the main thread).
TEST(ProgressiveManifestTest, RefusesMoreLocatorsThanAnyTrackNeeds) {
  const int64_t justTooLong = ProgressiveManifest::kMaxFragmentLocators * 10000 + 1;
  for (int64_t durationMs : {justTooLong, int64_t{1} << 50, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(durationMs);
    LogCapture log;
    auto manifest = makeManifest();
    manifest->initFragmentLocators(durationMs, 10000);
    EXPECT_EQ(manifest->getDurationMs(), 0);
    EXPECT_EQ(manifest->getFragmentCount(), 0);
    EXPECT_TRUE(manifest->getFragments(0).empty());
    EXPECT_TRUE(log.waitFor(
        "Refusing " + std::to_string(ProgressiveManifest::fragmentCountFor(durationMs, 10000)) +
            " fragment locators for a duration of " + std::to_string(durationMs),
        kLogWait));
    // A later, sound duration still makes the locators.
    manifest->initFragmentLocators(25000, 10000);
    EXPECT_EQ(manifest->getFragmentCount(), 6);
  }
}

// The first fragment alone decides how much must arrive before the first
// sound; the ones after it grow, each arriving before those before it have
// played on a link at 1.5 times the audio's rate.
TEST(ProgressiveManifestTest, FragmentsStartShortAndGrowToTheFragmentDuration) {
  const struct {
    int64_t fragmentMs;
    std::vector<int64_t> targets;
  } cases[] = {
      {10000, {2000, 2800, 3920, 5488, 7683, 10000, 10000}},
      {4000, {2000, 2800, 3920, 4000, 4000}},
      {2000, {2000, 2000}},
      {500, {500, 500}},
      {0, {2000, 2800, 3920, 5488, 7683, 10000}},  // the default
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.fragmentMs);
    std::vector<int64_t> targets;
    for (size_t i = 0; i < each.targets.size(); ++i) {
      targets.push_back(
          ProgressiveManifest::fragmentTargetMs(static_cast<int64_t>(i), each.fragmentMs));
    }
    EXPECT_EQ(targets, each.targets);
    // Every later fragment is the fragment duration, however far on.
    EXPECT_EQ(ProgressiveManifest::fragmentTargetMs(int64_t{1} << 40, each.fragmentMs),
              each.targets.back());
  }
  // Played from the moment the first fragment is in, with the bytes arriving
  // at 1.5 times the rate, each next fragment is in before the audio runs out.
  int64_t inMs = 0;
  for (int64_t index = 0; index < 12; ++index) {
    SCOPED_TRACE(index);
    const int64_t first = ProgressiveManifest::fragmentTargetMs(0, 10000);
    const int64_t next = ProgressiveManifest::fragmentTargetMs(index + 1, 10000);
    inMs += ProgressiveManifest::fragmentTargetMs(index, 10000);
    // Arrival of the next one (in audio ms × 2/3) against the start (the
    // first one's arrival) plus all that was played since.
    EXPECT_LE((inMs + next) * 2, first * 2 + inMs * 3);
  }
}

TEST(ProgressiveManifestTest, UnusableFragmentDurationFallsBackToTheDefault) {
  for (int64_t fragmentMs : {int64_t(0), int64_t(-1), int64_t(-10000)}) {
    SCOPED_TRACE(fragmentMs);
    LogCapture log;
    auto manifest = makeManifest();
    manifest->initFragmentLocators(25000, fragmentMs);
    EXPECT_EQ(manifest->getFragmentCount(), 6);  // ending in 10000 ms fragments
    EXPECT_EQ(manifest->getFragments(0).size(), 6u);
    EXPECT_TRUE(log.waitFor(
        "Fragment duration of " + std::to_string(fragmentMs) + " ms is not usable, using 10000 ms",
        kLogWait));
  }
}

TEST(ProgressiveManifestTest, UpdatesALocatorOnceAndIgnoresIndexesPastTheList) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  auto manifest = makeManifest();
  manifest->initFragmentLocators(25000, 10000);

  manifest->updateFragmentLocator(1, 10000, 20000, 5000, 9999, 441000);
  const FragmentLocator& second = manifest->getFragments(0)[1];
  EXPECT_EQ(second.startTimeMs, 10000);
  EXPECT_EQ(second.endTimeMs, 20000);
  EXPECT_EQ(second.rangeStart, 5000u);
  EXPECT_EQ(second.rangeEnd, 9999u);
  EXPECT_EQ(second.firstPacketPts, 441000);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.uri, kStream);

  // A filled locator keeps its first values.
  manifest->updateFragmentLocator(1, 11000, 21000, 6000, 12000, 1);
  EXPECT_EQ(manifest->getFragments(0)[1].startTimeMs, 10000);
  EXPECT_EQ(manifest->getFragments(0)[1].rangeEnd, 9999u);
  EXPECT_TRUE(
      log.waitFor("Not updating fragment locator at index 1; already up to date", kLogWait));

  // Past the end: a warning and no change.
  manifest->updateFragmentLocator(6, 30000, 40000, 1, 2, 3);
  EXPECT_EQ(manifest->getFragments(0).size(), 6u);
  EXPECT_TRUE(log.waitFor(
      "Could not update fragment locator at index 6 because there are only 6 locators", kLogWait));

  // Not yet filled: an empty time range or an empty byte range is written over.
  manifest->updateFragmentLocator(0, 0, 0, 0, 100, 0);
  manifest->updateFragmentLocator(0, 0, 10000, 0, 4999, 0);
  EXPECT_EQ(manifest->getFragments(0)[0].endTimeMs, 10000);
  EXPECT_EQ(manifest->getFragments(0)[0].rangeEnd, 4999u);
  manifest->updateFragmentLocator(2, 20000, 25000, 7, 7, 0);
  manifest->updateFragmentLocator(2, 20000, 25000, 10000, 14999, 0);
  EXPECT_EQ(manifest->getFragments(0)[2].rangeStart, 10000u);
}

TEST(ProgressiveManifestTest, TruncatesOnlyDownward) {
  const struct {
    uint32_t count;
    uint32_t kept;
  } cases[] = {{8, 7}, {7, 7}, {3, 3}, {1, 1}, {0, 0}};  // 40 s makes 7 locators
  for (const auto& each : cases) {
    SCOPED_TRACE(each.count);
    auto manifest = makeManifest();
    manifest->initFragmentLocators(40000, 10000);
    EXPECT_EQ(manifest->truncateFragmentLocators(each.count), each.kept);
    EXPECT_EQ(manifest->getFragments(0).size(), each.kept);
    EXPECT_EQ(manifest->getFragmentCount(), static_cast<int32_t>(each.kept));
    EXPECT_EQ(manifest->getDurationMs(), 40000);
  }
}

// The fetcher: direct URLs, library URLs through a stand-in locator, refresh.
class ProgressiveManifestFetcherTest : public ::testing::Test {
 protected:
  // Runs one fetch (or a refresh of `current`) and records the outcome.
  // Library URLs come from a stand-in locator: it records the track and keeps
  // the callbacks to answer later.
  void run(const URI& uri, const std::shared_ptr<TrackManifest>& current = nullptr) {
    auto fetcher = std::make_shared<ProgressiveManifestFetcher>(
        uri, [this](std::shared_ptr<TrackManifest> manifest) { delivered.push_back(manifest); },
        [this](const Error& error) { failures.push_back(error); },
        [this](const URI& track, ProgressiveManifestFetcher::UrlCallback onUrl,
               TrackManifestFetcher::FailureCallback onFailure) {
          asked.push_back(track);
          pendingUrl = std::move(onUrl);
          pendingFailure = std::move(onFailure);
        });
    if (current) {
      fetcher->refetch(current);
    } else {
      fetcher->fetch();
    }
  }

  std::vector<std::shared_ptr<TrackManifest>> delivered;
  std::vector<Error> failures;
  std::vector<URI> asked;
  ProgressiveManifestFetcher::UrlCallback pendingUrl;
  TrackManifestFetcher::FailureCallback pendingFailure;
};

TEST_F(ProgressiveManifestFetcherTest, DirectUrlsAreTheirOwnStreamingUrlAtOnce) {
  for (const char* text : {"https://127.0.0.1:8443/a/track.m4a?x=1", "http://127.0.0.1/b.mp3"}) {
    SCOPED_TRACE(text);
    delivered.clear();
    run(URI(text));
    ASSERT_EQ(delivered.size(), 1u);  // before fetch() returned
    auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(delivered[0]);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->getUri(), URI(text));
    EXPECT_EQ(manifest->getStreamingURI(), URI(text));
    EXPECT_EQ(manifest->getDurationMs(), 0);
    EXPECT_TRUE(manifest->getFragments(0).empty());
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(failures.empty());
}

TEST_F(ProgressiveManifestFetcherTest, LibraryTracksWaitForTheLocator) {
  for (const char* text : {"coid://A1B2C3", "owned://D4E5F6"}) {
    SCOPED_TRACE(text);
    delivered.clear();
    asked.clear();
    run(URI(text));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], URI(text));
    EXPECT_TRUE(delivered.empty());
    // The fetcher lives on through the callback it handed out.
    const URI answer("https://cdn.example.invalid/library/file.m4a?sig=abc");
    pendingUrl(answer);
    pendingUrl = nullptr;
    ASSERT_EQ(delivered.size(), 1u);
    auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(delivered[0]);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->getUri(), URI(text));
    EXPECT_EQ(manifest->getStreamingURI(), answer);
  }
  EXPECT_TRUE(failures.empty());
}

TEST_F(ProgressiveManifestFetcherTest, LocatorFailuresReachTheFailureCallback) {
  LogCapture log;
  run(URI("owned://X"));
  pendingUrl(URI());  // an empty URL
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].getCode(), Error::kManifestFetchFailed);
  EXPECT_TRUE(log.waitFor("Invalid url from Vexl : ", kLogWait));

  run(URI("coid://Y"));
  pendingFailure(Error(Error::kNetworkRequestFailed));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].getCode(), Error::kNetworkRequestFailed);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(ProgressiveManifestFetcherTest, RefreshRenewsTheUrlOfTheSameManifest) {
  auto current =
      std::make_shared<ProgressiveManifest>(URI("coid://R"), URI("https://old.invalid/f"));
  current->initFragmentLocators(25000, 10000);
  current->updateFragmentLocator(0, 0, 10000, 0, 999, 0);

  // The fetcher lives on through the callback it handed out.
  run(URI("coid://R"), current);
  ASSERT_EQ(asked.size(), 1u);
  pendingUrl(URI("https://new.invalid/f?token=2"));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], current);
  EXPECT_EQ(current->getStreamingURI(), URI("https://new.invalid/f?token=2"));
  EXPECT_EQ(current->getDurationMs(), 25000);
  ASSERT_EQ(current->getFragments(0).size(), 6u);
  EXPECT_EQ(current->getFragments(0)[0].rangeEnd, 999u);
  // Locators keep the URL they were made with.
  EXPECT_EQ(current->getFragments(0)[0].uri, URI("https://old.invalid/f"));

  // A direct URL refreshes in place too, at once.
  auto direct = std::make_shared<ProgressiveManifest>(URI("https://h.invalid/t.m4a"),
                                                      URI("https://h.invalid/t.m4a"));
  run(URI("https://h.invalid/t.m4a"), direct);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], direct);
}

// Without a stand-in, the fetcher asks the locator service itself.
class ProgressiveLocatorFetchTest : public test::LoopbackClientFixture {
 protected:
  std::string settingsJson() const override {
    return "{\"zarnel\": {\"endpoints\": {" + locator().endpointSettings("MKT-US") + "}}}";
  }
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false))
                     .isError());
    Authenticator::initialize();
  }
  void TearDown() override {
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }
  static test::FakeLocator locator() { return test::FakeLocator(service(), "progressive-fetch"); }
};

TEST_F(ProgressiveLocatorFetchTest, ALibraryTracksUrlComesFromTheLocatorService) {
  locator().setUrl("Z", "https://media.plenkor.invalid/z.m4a");
  std::promise<std::shared_ptr<TrackManifest>> delivered;
  auto fetcher = std::make_shared<ProgressiveManifestFetcher>(
      URI("coid://Z"),
      [&delivered](std::shared_ptr<TrackManifest> manifest) { delivered.set_value(manifest); },
      [&delivered](const Error& error) {
        ADD_FAILURE() << error;
        delivered.set_value(nullptr);
      });
  fetcher->fetch();
  fetcher.reset();
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(test::kPoolTimeout), std::future_status::ready);
  const auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(future.get());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->getStreamingURI().toString(), "https://media.plenkor.invalid/z.m4a");
  const std::vector<test::LocatorRequest> requests = locator().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(
      requests[0].body.find(R"("contentIdList":[{"identifier":"Z","identifierType":"COID"}])"),
      std::string::npos);
}

// The refresh a track makes through its manifest renews the URL from the
// locator service, in the manifest it already has.
TEST_F(ProgressiveLocatorFetchTest, ARefreshThroughTheManifestAsksTheLocatorServiceAgain) {
  locator().setUrl("R", "https://media.plenkor.invalid/r-renewed.m4a");
  const size_t asked = locator().requests().size();
  auto current = std::make_shared<ProgressiveManifest>(
      URI("coid://R"), URI("https://media.plenkor.invalid/r-expired.m4a"));
  std::promise<std::shared_ptr<TrackManifest>> delivered;
  auto fetcher = current->createFetcher(
      URI("coid://R"),
      [&delivered](std::shared_ptr<TrackManifest> manifest) { delivered.set_value(manifest); },
      [&delivered](const Error& error) {
        ADD_FAILURE() << error;
        delivered.set_value(nullptr);
      });
  ASSERT_TRUE(std::dynamic_pointer_cast<ProgressiveManifestFetcher>(fetcher));
  fetcher->refetch(current);
  fetcher.reset();
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(future.get(), current);
  EXPECT_EQ(current->getStreamingURI().toString(), "https://media.plenkor.invalid/r-renewed.m4a");
  EXPECT_EQ(locator().requests().size(), asked + 1);
}

}  // namespace
}  // namespace plenkor
