// The live manifest fetcher and the server-time reader against the loopback
// service: its files module for fixed time bodies and statuses, its live
// origin for live manifests.
#include "DashServiceFixture.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "formats/LiveManifest.h"
#include "formats/LiveManifestFetcher.h"
#include "formats/LiveTimeSynchronizer.h"
#include "network/HttpFunctions.h"
#include "services/Authenticator.h"
#include "support/FakeLocator.h"
#include "support/ServedFiles.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

namespace plenkor {
namespace test {
namespace {

// Holds what one synchronize() call reported. Both callbacks fill localMs; on success error keeps
// its no-error default, and on failure deltaMs stays 0, so a test has to check succeeded before it
// trusts deltaMs.
struct LiveSyncOutcome {
  bool succeeded = false;
  int64_t deltaMs = 0;
  int64_t localMs = 0;
  Error error = Error(Error::kNoError);
};

// Holds either the manifest or the error of one fetch. A manifest that is not a LiveManifest
// leaves both fields at their defaults.
struct LiveFetchOutcome {
  std::shared_ptr<LiveManifest> manifest;
  Error error = Error(Error::kNoError);
};

// Turns the callback interfaces of the synchronizer and the fetcher into blocking calls: each
// helper hands out callbacks that fulfil a promise, then waits on its future, so a test body reads
// from top to bottom.
class LiveServiceTest : public DashServiceFixture {
 protected:
  // A test that served no text never made the folder; remove_all on a missing path just removes
  // nothing.
  void TearDown() override {
    DashServiceFixture::TearDown();
    std::filesystem::remove_all(mFolder);
  }

  // Serves the text at "/<name>" over https.
  std::string serveText(const std::string& name, const std::string& text,
                        const ServedFileOptions& options = {}) {
    // Does nothing when the folder exists, so one test can serve several texts.
    std::filesystem::create_directories(mFolder);
    const std::filesystem::path file = mFolder / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the file is registered with the service.
    std::ofstream(file) << text;
    ServedFiles(service()).add(name, file, options);
    return service().httpsUrl("/" + name);
  }

  // Local times come from mClock.
  LiveSyncOutcome synchronize(const std::string& url) {
    // The promise is shared because std::function needs copyable callbacks and a promise can only
    // be moved. Sharing also keeps it alive for a callback that runs late. Only one of the two
    // callbacks may run, and only once: a second set_value would throw.
    auto done = std::make_shared<std::promise<LiveSyncOutcome>>();
    std::future<LiveSyncOutcome> outcome = done->get_future();
    // The fixture keeps no pointer to the synchronizer: this temporary is gone when the statement
    // ends, so an answer that comes later relies on the object having been kept alive elsewhere.
    std::make_shared<LiveTimeSynchronizer>(mClock)->synchronize(
        URI(url),
        [done](int64_t delta, int64_t local) {
          LiveSyncOutcome result;
          result.succeeded = true;
          result.deltaMs = delta;
          result.localMs = local;
          done->set_value(result);
        },
        [done](const Error& error, int64_t local) {
          LiveSyncOutcome result;
          result.error = error;
          result.localMs = local;
          done->set_value(result);
        });
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a result.
    EXPECT_EQ(outcome.wait_for(kPoolTimeout), std::future_status::ready);
    return outcome.get();
  }

  // Runs one fetch in two steps: make builds the fetcher around the promise's callbacks, then
  // start sets it going. This lets a test choose both the constructor and the way in, fetch() or
  // onStreamingUrl(), while the waiting stays in one place.
  static LiveFetchOutcome fetchWith(
      const std::function<void(std::shared_ptr<LiveManifestFetcher>)>& start,
      const std::function<std::shared_ptr<LiveManifestFetcher>(
          TrackManifest::ManifestCallback, TrackManifest::FailureCallback)>& make) {
    auto done = std::make_shared<std::promise<LiveFetchOutcome>>();
    std::future<LiveFetchOutcome> outcome = done->get_future();
    auto fetcher = make(
        [done](std::shared_ptr<TrackManifest> manifest) {
          LiveFetchOutcome result;
          // The cast gives null for any other manifest type, so a test's ASSERT_TRUE on the
          // manifest checks its type too.
          result.manifest = std::dynamic_pointer_cast<LiveManifest>(manifest);
          done->set_value(result);
        },
        [done](const Error& error) {
          LiveFetchOutcome result;
          result.error = error;
          done->set_value(result);
        });
    start(fetcher);
    EXPECT_EQ(outcome.wait_for(kPoolTimeout), std::future_status::ready);
    return outcome.get();
  }

  // A live origin stream; answers the MPD's path.
  static std::string makeLive(const std::string& name, const std::string& options = "") {
    // The base is itself a URL, so it is encoded to pass as one query value. The options are
    // appended as they are: they must begin with "&" and already be encoded.
    const std::string answer = service().fetch(
        "/_live/make?name=" + name + "&base=" + percentEncode(service().httpsUrl("")) + options);
    EXPECT_NE(answer.find("\"mpd\""), std::string::npos) << answer;
    return "/live/" + name + ".mpd";
  }

  // The process id keeps test processes running side by side from deleting each other's files.
  std::filesystem::path mFolder =
      std::filesystem::temp_directory_path() / ("plenkor-live-" + std::to_string(::getpid()));
  TestClock mClock;
};

TEST_F(LiveServiceTest, ServerTimeGivesLocalMinusServer) {
  const std::string url = serveText("time.txt", "2019-06-01 12:00:00");
  // The served time is 1559390400000 ms in UTC. A local clock at 1559390400500 is 500 ms ahead and
  // gives 500; one at 1559390398000 is two seconds behind and gives -2000.
  const struct {
    int64_t localMs;
    int64_t delta;
  } cases[] = {{1559390400500, 500}, {1559390398000, -2000}};
  for (const auto& each : cases) {
    mClock.setWallMillis(each.localMs);
    const LiveSyncOutcome outcome = synchronize(url);
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.deltaMs, each.delta);
    EXPECT_EQ(outcome.localMs, each.localMs);
  }
}

TEST_F(LiveServiceTest, ServerTimeFailuresReadAsFailures) {
  LogCapture log;
  const struct {
    const char* name;
    std::string url;
    Error::Code code;
  } cases[] = {
      {"not found", serveText("missing.txt", "2019-06-01 12:00:00", withSteps({"404"})),
       Http::errorFromStatus(404).getCode()},
      {"empty body", serveText("empty.txt", ""), Http::errorFromStatus(200).getCode()},
      {"not a time", serveText("words.txt", "half past noon"),
       Http::errorFromStatus(200).getCode()},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const LiveSyncOutcome outcome = synchronize(each.url);
    EXPECT_FALSE(outcome.succeeded);
    // Checked apart from the code, since comparing codes alone does not show that an error made
    // from status 200 counts as one.
    EXPECT_TRUE(outcome.error.isError());
    EXPECT_EQ(outcome.error.getCode(), each.code);
  }
  // Exactly one record may carry the 404 text, although three requests failed.
  EXPECT_EQ(
      log.containing("Fail to get server time. http_status=404, Response=[HTTP Status: 404").size(),
      1u);
}

// Every body names 2019-06-01 12:00:00.250 UTC, in its own zone.
TEST_F(LiveServiceTest, ServerTimeInAnyZoneReadsAsUtc) {
  // The local clock stands at .750 and the bodies name .250, so each delta must be 500. A zone
  // offset that was ignored would put it off by hours.
  const int64_t localMs = 1559390400000 + 750;
  mClock.setWallMillis(localMs);
  // The offsets come as +02:00, -0530 and +01: 14:00 minus 2 h, 06:30 plus 5 h 30 min and 13:00
  // minus 1 h are all 12:00 UTC. The second body also ends in a newline that must not spoil the
  // reading.
  const char* const bodies[] = {"2019-06-01 12:00:00.250", "2019-06-01T12:00:00.250Z\n",
                                "2019-06-01T14:00:00.250+02:00", "2019-06-01T06:30:00.250-0530",
                                "2019-06-01T13:00:00.250+01"};
  int served = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // The counter gives each body its own file name and URL.
    const LiveSyncOutcome outcome =
        synchronize(serveText("zone" + std::to_string(served++) + ".txt", body));
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.deltaMs, 500);
  }
}

TEST_F(LiveServiceTest, PlainLiveUrlIsFetchedOverHttps) {
  const std::string path = makeLive("plainurl");
  const std::string trackUri =
      "liveurl://127.0.0.1:" + std::to_string(service().httpsPort()) + path;
  const LiveFetchOutcome outcome = fetchWith(
      [](std::shared_ptr<LiveManifestFetcher> fetcher) { fetcher->fetch(); },
      [&](TrackManifest::ManifestCallback onManifest, TrackManifest::FailureCallback onFailure) {
        return std::make_shared<LiveManifestFetcher>(URI(trackUri), onManifest, onFailure);
      });
  ASSERT_TRUE(outcome.manifest) << outcome.error;
  // This constructor is given no times, so both stay 0.
  EXPECT_EQ(outcome.manifest->getLiveStartTime(), 0);
  EXPECT_EQ(outcome.manifest->getExpirationTime(), 0);
  EXPECT_EQ(outcome.manifest->getSegmentDurationMs(), 2000);
  EXPECT_EQ(outcome.manifest->getTimeServerUri().toString(),
            service().httpsUrl("/live/plainurl.time"));
  EXPECT_TRUE(outcome.manifest->getAvailabilityStartTime());
}

TEST_F(LiveServiceTest, LocatorAnswerAndKnownUrlAreFetchedDirectly) {
  const std::string path = makeLive("located");
  // The locator's road: its answer in seconds becomes the manifest's times.
  LiveFetchOutcome outcome = fetchWith(
      [&](std::shared_ptr<LiveManifestFetcher> fetcher) {
        // Handing the URL in directly skips fetch(), so this part needs no locator service.
        fetcher->onStreamingUrl(URI(service().httpsUrl(path)), 1500000000, 1500003600);
      },
      [](TrackManifest::ManifestCallback onManifest, TrackManifest::FailureCallback onFailure) {
        return std::make_shared<LiveManifestFetcher>(URI("livemcid://catalogue/B0LIVE"), onManifest,
                                                     onFailure);
      });
  ASSERT_TRUE(outcome.manifest) << outcome.error;
  // Seconds become milliseconds: 1500000000 * 1000.
  EXPECT_EQ(outcome.manifest->getLiveStartTime(), 1500000000000);
  EXPECT_EQ(outcome.manifest->getExpirationTime(), 1500003600000);
  EXPECT_EQ(outcome.manifest->getManifestUri().toString(), service().httpsUrl(path));

  // A known URL needs no locator, whatever the scheme.
  outcome = fetchWith(
      [](std::shared_ptr<LiveManifestFetcher> fetcher) { fetcher->fetch(); },
      [&](TrackManifest::ManifestCallback onManifest, TrackManifest::FailureCallback onFailure) {
        // The first URI is the one to fetch and the second names the track. The times passed here
        // are already in milliseconds and come back unchanged, unlike those given to
        // onStreamingUrl().
        return std::make_shared<LiveManifestFetcher>(URI(service().httpsUrl(path)),
                                                     URI("livemcid://catalogue/B0LIVE"), onManifest,
                                                     onFailure, 7000, 9000);
      });
  ASSERT_TRUE(outcome.manifest) << outcome.error;
  EXPECT_EQ(outcome.manifest->getLiveStartTime(), 7000);
  EXPECT_EQ(outcome.manifest->getExpirationTime(), 9000);
}

TEST_F(LiveServiceTest, LiveMediaIdsAskTheLocatorForTheUrlAndItsTimes) {
  const std::string path = makeLive("bylocator");
  const FakeLocator locatorService(service(), "live-manifest-fetch");
  // The endpoint has to be in the settings before the fetch, so that the request for MKT-US
  // reaches the fake locator.
  addSettings("\"endpoints\":{" + locatorService.endpointSettings("MKT-US") + "}");
  ASSERT_FALSE(
      Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false)).isError());
  Authenticator::initialize();
  // The key matches the id in the track's livemcid URI below.
  locatorService.setUrl("L0LIVE", service().httpsUrl(path));
  locatorService.setLiveTimes("L0LIVE", "1500000000", "1500003600");
  const LiveFetchOutcome outcome = fetchWith(
      [](std::shared_ptr<LiveManifestFetcher> fetcher) { fetcher->fetch(); },
      [](TrackManifest::ManifestCallback onManifest, TrackManifest::FailureCallback onFailure) {
        return std::make_shared<LiveManifestFetcher>(URI("livemcid://L0LIVE"), onManifest,
                                                     onFailure);
      });
  // Shut down before the assertions, because a failed ASSERT leaves the test at once and would
  // skip it.
  Authenticator::shutdown();
  ASSERT_TRUE(outcome.manifest) << outcome.error;
  EXPECT_EQ(outcome.manifest->getLiveStartTime(), 1500000000000);
  EXPECT_EQ(outcome.manifest->getExpirationTime(), 1500003600000);
  EXPECT_EQ(outcome.manifest->getManifestUri().toString(), service().httpsUrl(path));
  const std::vector<LocatorRequest> requests = locatorService.requests();
  // One request must bring both the URL and its times.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].op.find("GetLiveStreamingURLs"), std::string::npos) << requests[0].op;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
