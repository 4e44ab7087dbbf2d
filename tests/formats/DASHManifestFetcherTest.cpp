/*
 * Fetches DASH manifests through DASHManifestFetcher and checks the parsed fragments, errors,
 * callback and request counts and the pool the callbacks run on. A test serves a body or fills a
 * recording locator, builds a fetcher whose callbacks write into a shared FetchOutcome, starts it
 * and blocks until a callback arrives. The URI scheme picks the road: dashUrl addresses are
 * requested directly, zeln and aac take manifest text from the locator, and staticmcid takes a URL
 * from it that is then requested. Outcomes are held by shared pointer, so a late callback still
 * has somewhere to write.
 */
#include "formats/DASHManifestFetcher.h"

#include "DashServiceFixture.h"
#include "config/ServiceEndpoints.h"
#include "formats/DASHManifest.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialRetryPolicy.h"
#include "services/Authenticator.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/SegmentBaseFiles.h"
#include "support/ServedFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// Where a fetch ended, and on which pool.
struct FetchOutcome {
  // Guards the fields below. wait() takes it after the callback has released it, so a test that
  // has waited sees the callback's writes even though it then reads the fields without locking.
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<DASHManifest> manifest;
  std::optional<Error> error;
  // Counts successes and failures together, so a second, unwanted callback of either kind shows up
  // as 2.
  int callbacks = 0;
  // Written by the success callback only; after a failure it still holds kUntrackedThread.
  Dispatcher::PoolType pool = Dispatcher::kUntrackedThread;

  // Returns false on timeout. The count is a running total, not the callbacks since the last wait:
  // after a fetch and a refetch the caller asks for 2. The condition is tested before sleeping, so
  // a callback that came before the wait is not missed.
  bool wait(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kPoolTimeout, [&] { return callbacks >= count; });
  }
};

// What the locator was asked and the answer it gives at once.
class FakeLocator : public DashLocator {
 public:
  struct Call {
    std::string operation;
    std::string uri;
    // Kept for comparing addresses and never dereferenced here.
    const DownloadItem* item = nullptr;
    // The kind of policy is noted as a flag because the policy object belongs to the call's
    // parameter and is destroyed when the call returns.
    bool exponentialPolicy = false;
    bool downloadPolicy = false;
  };

  std::string manifest;
  std::optional<std::string> substitute;
  URI url;
  // When set, it takes the place of the success answer for all three operations.
  std::optional<Error> failure;
  std::vector<Call> calls;

  // Answers before it returns, on the caller's own thread. The IO pool that tests expect for the
  // manifest callback therefore has to come from the fetcher and not from this fake.
  void getDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                          std::unique_ptr<Http::RetryPolicy> policy) override {
    record("getDashManifestsV2", uri, nullptr, *policy);
    answer([&] { onSuccess(manifest, substitute); }, onFailure);
  }
  void getOfflineDashManifestsV2(const TrackURI& uri, ManifestSuccess onSuccess, Failure onFailure,
                                 const DownloadItem* item,
                                 std::unique_ptr<Http::RetryPolicy> policy) override {
    record("getOfflineDashManifestsV2", uri, item, *policy);
    // Both callbacks are copied because the lambda outlives this call. The manifest, substitute
    // and failure are read through this when the answer is given, so values set between request
    // and answer count. A second offline request would replace the first one's answer.
    mLaterOffline = [this, onSuccess, onFailure] {
      answer([&] { onSuccess(manifest, substitute); }, onFailure);
    };
  }
  void getOnDemandStreamingURLs(const TrackURI& uri, UrlSuccess onSuccess, Failure onFailure,
                                std::unique_ptr<Http::RetryPolicy> policy) override {
    record("getOnDemandStreamingURLs", uri, nullptr, *policy);
    answer([&] { onSuccess(url); }, onFailure);
  }

  // The offline answer arrives when the test says.
  void answerOffline() { mLaterOffline(); }

 private:
  void record(const char* operation, const TrackURI& uri, const DownloadItem* item,
              Http::RetryPolicy& policy) {
    // Calls are appended in order, before any answer is given, so a request that ends in a failure
    // is recorded too.
    calls.push_back({operation, uri.toString(), item,
                     dynamic_cast<Http::ExponentialRetryPolicy*>(&policy) != nullptr,
                     dynamic_cast<Http::DownloadRetryPolicy*>(&policy) != nullptr});
  }
  // Calls exactly one of the two callbacks, as a fetch is expected to end once.
  void answer(const std::function<void()>& success, const Failure& onFailure) {
    if (failure) {
      onFailure(*failure);
    } else {
      success();
    }
  }

  // Empty until an offline request is made. Calling an empty std::function throws, so
  // answerOffline() has to come after getOfflineDashManifestsV2().
  std::function<void()> mLaterOffline;
};

// Adds a fetcher factory, a way to serve the shared MPD under new names and a reader of the
// service's request journal to the service fixture.
class DASHManifestFetcherTest : public test::DashServiceFixture {
 protected:
  void SetUp() override {
    test::DashServiceFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
    // looked for here before the service is used.
    if (HasFatalFailure()) return;
    // The content is static, so the first test to get here makes it and later tests in the process
    // reuse it. If making it failed, the next test tries again.
    if (!sContent.made) sContent = makeDash("fetch");
    ASSERT_TRUE(sContent.made);
  }

  // Callers often write fetcher(...)->fetch(), which drops the returned pointer at the end of the
  // statement. The fetch must then keep the fetcher alive by itself until a callback has run.
  // Without a locator argument the real service locator is used.
  std::shared_ptr<DASHManifestFetcher> fetcher(
      const std::string& uri, const std::shared_ptr<FetchOutcome>& outcome,
      std::shared_ptr<DashLocator> locator = DashLocator::service()) {
    // A local copy, so that the callbacks capture the event list by value and do not reach it
    // through the fixture's this.
    auto events = mEvents;
    return std::make_shared<DASHManifestFetcher>(
        URI(uri),
        [outcome, events](std::shared_ptr<TrackManifest> manifest) {
          // Logged before the counter goes up, so once wait() returns the entry is already in the
          // list that the test reads.
          events->add("manifest");
          std::lock_guard<std::mutex> lock(outcome->mutex);
          // A manifest of another kind becomes null here, so the tests' checks of
          // outcome->manifest also cover its type.
          outcome->manifest = std::dynamic_pointer_cast<DASHManifest>(manifest);
          outcome->pool = Dispatcher::currentPoolType();
          ++outcome->callbacks;
          outcome->changed.notify_all();
        },
        [outcome, events](const Error& error) {
          events->add("failure");
          std::lock_guard<std::mutex> lock(outcome->mutex);
          outcome->error = error;
          ++outcome->callbacks;
          outcome->changed.notify_all();
        },
        std::move(locator));
  }

  // The served MPD again under another name, with the given answers.
  std::string serveMpdAs(const std::string& name,
                         const std::vector<std::string>& steps = {}) const {
    // The ServedFiles object is gone after this statement, yet the name stays served: the
    // registration lives in the service. Only the MPD gets a new name. Its segment names still
    // begin with "fetch-", the name given in SetUp.
    test::ServedFiles(service()).add(name, sContent.mpdPath, test::withSteps(steps));
    return name;
  }

  // Returns one "METHOD target" string per journal entry for the path, query included, and appends
  // the request ids found to requestIds unless that is null.
  static std::vector<std::string> journalTargets(const std::string& path,
                                                 std::vector<std::string>* requestIds) {
    rapidjson::Document journal;
    // The path is encoded because it travels as a query value, where a character such as "&" would
    // end it early.
    journal.Parse(service().fetch("/_journal?tag=" + test::percentEncode(path)).c_str());
    std::vector<std::string> targets;
    // An answer that is not a JSON array gives an empty list, so the caller's comparison fails
    // instead of the loop reading a wrong type.
    if (!journal.IsArray()) return targets;
    for (const auto& entry : journal.GetArray()) {
      targets.push_back(std::string(entry["method"].GetString()) + " " +
                        entry["target"].GetString());
      for (const auto& header : entry["headers"].GetArray()) {
        // HTTP header names are case-insensitive, hence the comparison without case.
        if (strcasecmp(header[0].GetString(), "X-Tvn-RequestId") == 0 && requestIds != nullptr) {
          requestIds->push_back(header[1].GetString());
        }
      }
    }
    return targets;
  }

  inline static test::DashContent sContent;
};

TEST_F(DASHManifestFetcherTest, DashUrlIsFetchedOverHttps) {
  const std::string name = serveMpdAs("direct.mpd");
  auto outcome = std::make_shared<FetchOutcome>();
  // The query has to survive twice: in the request that reaches the server and in the trackUri of
  // the fragments, both checked below.
  fetcher(dashUrl("/direct.mpd?x=1"), outcome)->fetch();
  ASSERT_TRUE(outcome->wait());
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  EXPECT_EQ(outcome->pool, Dispatcher::kIOThread);

  std::vector<std::string> requestIds;
  // The journal is looked up by path without the query. Comparing with a one-element list also
  // proves that only one request was sent.
  EXPECT_EQ(journalTargets("/direct.mpd", &requestIds),
            std::vector<std::string>{"GET /direct.mpd?x=1"});
  ASSERT_EQ(requestIds.size(), 1u);
  EXPECT_FALSE(requestIds[0].empty());

  // The CDN event, then the load event, then the manifest.
  const std::vector<std::string> events = mEvents->entries();
  // Fatal, because the lines below index the three entries.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find("CDN"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("TrackLoad"), std::string::npos) << events[1];
  EXPECT_EQ(events[2], "manifest");

  // ffmpeg's URL-addressed segment list, representation by representation.
  const DASHManifest& manifest = *outcome->manifest;
  // Segments here are whole files, so there are no ranges and rangeEnd stays 0 in the fragments
  // below.
  EXPECT_FALSE(manifest.hasByteRanges());
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{64000, 128000}));
  // Five fragments of 2000 ms make up the 10000 ms checked next.
  EXPECT_EQ(manifest.getFragmentCount(), 5);
  EXPECT_EQ(manifest.getDurationMs(), 10000);
  EXPECT_FALSE(manifest.getSubstitutedZeln());
  for (int32_t q = 0; q < 2; ++q) {
    const std::string id = std::to_string(q);
    EXPECT_EQ(manifest.getInitializationLocators()[q].locator.uri.toString(),
              httpsBase() + "/fetch-init-" + id + ".m4s");
    for (int32_t i = 0; i < 5; ++i) {
      const FragmentLocator& locator = manifest.getFragment(i, q);
      // File numbers start at 1 and have five digits, while i starts at 0. For q = 1 and i = 0 the
      // name is fetch-chunk-1-00001.m4s, running from 0 to 2000 ms. The fixed "0000" only works
      // while i + 1 has one digit.
      EXPECT_EQ(locator.uri.toString(),
                httpsBase() + "/fetch-chunk-" + id + "-0000" + std::to_string(i + 1) + ".m4s");
      EXPECT_EQ(locator.startTimeMs, 2000 * i);
      EXPECT_EQ(locator.endTimeMs, 2000 * (i + 1));
      EXPECT_EQ(locator.rangeEnd, 0u);
      // A fragment keeps the address that was asked for, not its own segment's address.
      EXPECT_EQ(locator.trackUri.toString(), dashUrl("/direct.mpd?x=1"));
    }
  }
}

// Here a representation is one file, and its initialization part and fragments are byte ranges of
// it that must join without gap or overlap.
TEST_F(DASHManifestFetcherTest, ByteRangeContentOfFfmpeg) {
  const test::DashContent content = makeDash("ranged", "&mode=ranges&bitrates=48k,96k,160k");
  ASSERT_TRUE(content.made);
  auto outcome = std::make_shared<FetchOutcome>();
  fetcher(dashUrl("/ranged.mpd"), outcome)->fetch();
  ASSERT_TRUE(outcome->wait());
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  const DASHManifest& manifest = *outcome->manifest;
  EXPECT_TRUE(manifest.hasByteRanges());
  EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{48000, 96000, 160000}));
  const auto inits = manifest.getInitializationLocators();
  const auto all = manifest.getAllFragments();
  ASSERT_EQ(inits.size(), 3u);
  ASSERT_EQ(all.size(), 3u);
  for (size_t q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    const std::string file = "ranged-stream-" + std::to_string(q) + ".mp4";
    EXPECT_EQ(inits[q].bandwidth, manifest.getBandwidths()[q]);
    EXPECT_EQ(inits[q].locator.uri.toString(), httpsBase() + "/" + file);
    EXPECT_EQ(inits[q].locator.rangeStart, 0u);
    ASSERT_EQ(all[q].size(), 5u);
    // Range ends are inclusive, so the next range starts one byte later. If the initialization
    // part were bytes 0 to 799, fragment 0 would have to start at 800.
    uint64_t next = inits[q].locator.rangeEnd + 1;
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(all[q][i].uri, inits[q].locator.uri);
      EXPECT_EQ(all[q][i].rangeStart, next);
      EXPECT_LT(all[q][i].rangeStart, all[q][i].rangeEnd);
      EXPECT_EQ(all[q][i].startTimeMs, 2000 * static_cast<int64_t>(i));
      EXPECT_EQ(all[q][i].endTimeMs, 2000 * static_cast<int64_t>(i + 1));
      next = all[q][i].rangeEnd + 1;
    }
    // The ranges cover the whole file.
    EXPECT_EQ(next, std::filesystem::file_size(content.folder + "/" + file));
  }
  // ffmpeg's AAC has no quality code of its own: every locator carries 0,
  // which finds the first representation.
  EXPECT_EQ(all[2].front().quality, 0);
  EXPECT_EQ(manifest.getLastByte(0), all.front().back().rangeEnd);
}

// Checks the error code, the number of requests and the log line for three HTTP errors. A 403
// becomes kManifestExpired, while the other two become kManifestFetchFailed.
TEST_F(DASHManifestFetcherTest, FailedAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    Error::Code code;
    // Requests that must reach the server: 403 and 404 are final after one, while 500 is tried
    // once more and gives 2.
    size_t requests;
    const char* logged;
  };
  const Case cases[] = {
      {"forbidden.mpd",
       {"403"},
       Error::kManifestExpired,
       1,
       "has either expired or is forbidden for track uri"},
      {"missing.mpd",
       {"404"},
       Error::kManifestFetchFailed,
       1,
       "Dash manifest CDN request failed for track uri"},
      {"broken.mpd", {"500"}, Error::kManifestFetchFailed, 2, "[HTTP Status: 500, Duration: "},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    serveMpdAs(each.name, each.steps);
    // Set up before the fetch starts, so that it is in place when the failure is logged.
    LogCapture log;
    auto outcome = std::make_shared<FetchOutcome>();
    fetcher(dashUrl(std::string("/") + each.name), outcome)->fetch();
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->getCode(), each.code);
    EXPECT_FALSE(outcome->manifest);
    EXPECT_EQ(test::ServedFiles(service()).requests(each.name).size(), each.requests);
    EXPECT_FALSE(log.containing(each.logged).empty());
    EXPECT_TRUE(log.containing("Dash manifest successfully received").empty());
    // Work left on the IO pool is run to its end first, so a second callback still on its way
    // would be counted by the next check.
    EXPECT_TRUE(test::drain(Dispatcher::kIOThread));
    EXPECT_EQ(outcome->callbacks, 1);
  }
  // No load event for a failed fetch.
  for (const std::string& entry : mEvents->entries())
    EXPECT_EQ(entry.find("TrackLoad"), std::string::npos) << entry;
}

TEST_F(DASHManifestFetcherTest, ARefetchReadsOnlyTheNewBody) {
  serveMpdAs("again.mpd");
  auto outcome = std::make_shared<FetchOutcome>();
  auto fetcher = this->fetcher(dashUrl("/again.mpd"), outcome);
  fetcher->fetch();
  ASSERT_TRUE(outcome->wait(1));
  // The same fetcher is used again, so anything it kept from the first body would mix with the
  // second. Two MPDs in a row have two root elements and are not well-formed XML.
  fetcher->refetch(outcome->manifest);
  ASSERT_TRUE(outcome->wait(2));
  // The outcome never clears its error, so an empty one after two callbacks means that both were
  // successes. The manifest alone would not show this, since the first fetch already set it.
  EXPECT_FALSE(outcome->error) << *outcome->error;
  ASSERT_TRUE(outcome->manifest);
  EXPECT_EQ(test::ServedFiles(service()).requests("again.mpd").size(), 2u);
}

// A fetcher of another kind reads the body in its own parser.
class TextFetcher : public DASHManifestFetcher {
 public:
  using DASHManifestFetcher::DASHManifestFetcher;
  // Does not call the base version, so no manifest is built from the text. The test has to wait on
  // this class's own condition and cannot use a FetchOutcome.
  void parseManifest(const std::string& text,
                     const std::optional<std::string>& substitutedZeln) override {
    std::lock_guard<std::mutex> lock(mutex);
    body = text;
    substituted = substitutedZeln;
    pool = Dispatcher::currentPoolType();
    parsed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable parsed;
  // Optional, so that an empty body that did arrive differs from no body yet.
  std::optional<std::string> body;
  std::optional<std::string> substituted;
  Dispatcher::PoolType pool = Dispatcher::kUntrackedThread;
};

TEST_F(DASHManifestFetcherTest, ADerivedParserReceivesTheBody) {
  serveMpdAs("derived.mpd");
  auto fetcher = std::make_shared<TextFetcher>(
      URI(dashUrl("/derived.mpd")), [](std::shared_ptr<TrackManifest>) {}, [](const Error&) {});
  fetcher->fetch();
  // Held to the end of the test while the fields are read. It is declared after the fetcher and so
  // is released before the test drops its pointer to the object that owns the mutex.
  std::unique_lock<std::mutex> lock(fetcher->mutex);
  ASSERT_TRUE(fetcher->parsed.wait_for(lock, test::kPoolTimeout,
                                       [&] { return fetcher->body.has_value(); }));
  // The text must be the served file byte for byte, before any parsing.
  EXPECT_EQ(*fetcher->body, test::readFileBytes(sContent.mpdPath));
  EXPECT_FALSE(fetcher->substituted);
  EXPECT_EQ(fetcher->pool, Dispatcher::kIOThread);
}

TEST_F(DASHManifestFetcherTest, CatalogueTracksGoThroughTheLocator) {
  // Both schemes take the same online road, and the locator receives the URI with its scheme
  // unchanged. Nothing is served under a new name: the MPD text comes from the fake itself.
  for (const char* scheme : {"zeln", "aac"}) {
    SCOPED_TRACE(scheme);
    auto locator = std::make_shared<FakeLocator>();
    locator->manifest = test::readFileBytes(sContent.mpdPath);
    locator->substitute = "B0SUBST";
    auto outcome = std::make_shared<FetchOutcome>();
    fetcher(std::string(scheme) + "://B0ASKED", outcome, locator)->fetch();
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    EXPECT_EQ(outcome->manifest->getSubstitutedZeln(), std::optional<std::string>("B0SUBST"));
    EXPECT_EQ(outcome->pool, Dispatcher::kIOThread);
    ASSERT_EQ(locator->calls.size(), 1u);
    EXPECT_EQ(locator->calls[0].operation, "getDashManifestsV2");
    EXPECT_EQ(locator->calls[0].uri, std::string(scheme) + "://B0ASKED");
    EXPECT_TRUE(locator->calls[0].exponentialPolicy);
  }

  // A locator failure arrives unchanged.
  auto locator = std::make_shared<FakeLocator>();
  // The detail is set as well as the code, so the checks below show that the whole error is passed
  // on and not just its code.
  locator->failure = Error(Error::kVexlUnknownError, 7);
  auto outcome = std::make_shared<FetchOutcome>();
  fetcher("zeln://B0ASKED", outcome, locator)->fetch();
  ASSERT_TRUE(outcome->wait());
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->getCode(), Error::kVexlUnknownError);
  EXPECT_EQ(outcome->error->getDetail(), 7);
}

TEST_F(DASHManifestFetcherTest, CatalogueManifestsArriveFromTheLocatorService) {
  // This is test::FakeLocator, which stands behind the service, and not the class of the same name
  // above. The fetcher below gets no locator argument, so the default DashLocator::service() is
  // what gets exercised.
  const test::FakeLocator locatorService(service(), "dash-manifest-fetch");
  addSettings("\"endpoints\":{" + locatorService.endpointSettings("MKT-US") + "}");
  ASSERT_FALSE(
      Config::setVexlConfig(ServiceEndpoints("c", "t", "d", "MKT-US", "US", "1", false)).isError());
  Authenticator::initialize();
  // The service sends the text with CR LF line ends.
  locatorService.setManifest("B0ASKED", test::readFileBytes(sContent.mpdPath));
  locatorService.setSubstitute("B0ASKED", "B0SUBST");
  auto outcome = std::make_shared<FetchOutcome>();
  fetcher("zeln://B0ASKED", outcome)->fetch();
  // The result is stored and asserted only after the shutdown. A failed assertion returns from the
  // test at once and would leave the Authenticator running.
  const bool answered = outcome->wait();
  Authenticator::shutdown();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  EXPECT_EQ(outcome->manifest->getSubstitutedZeln(), std::optional<std::string>("B0SUBST"));
  EXPECT_FALSE(outcome->manifest->getRepresentations().empty());
  EXPECT_EQ(outcome->pool, Dispatcher::kIOThread);
  const std::vector<test::LocatorRequest> requests = locatorService.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].op.find("getDashManifestsV2"), std::string::npos) << requests[0].op;
  EXPECT_NE(requests[0].body.find("B0ASKED"), std::string::npos);
}

// Two steps: the locator gives a URL, then the fetcher requests that URL. The token in the query
// must reach the server, or the last check fails.
TEST_F(DASHManifestFetcherTest, StaticMediaIdsGetAUrlThenAGet) {
  serveMpdAs("static.mpd");
  auto locator = std::make_shared<FakeLocator>();
  locator->url = URI(httpsBase() + "/static.mpd?token=1");
  auto outcome = std::make_shared<FetchOutcome>();
  fetcher("staticmcid://M0001", outcome, locator)->fetch();
  ASSERT_TRUE(outcome->wait());
  ASSERT_TRUE(outcome->manifest) << *outcome->error;
  // On this road the locator hands over only a URL, so there is no substitute to report.
  EXPECT_FALSE(outcome->manifest->getSubstitutedZeln());
  ASSERT_EQ(locator->calls.size(), 1u);
  EXPECT_EQ(locator->calls[0].operation, "getOnDemandStreamingURLs");
  EXPECT_TRUE(locator->calls[0].exponentialPolicy);
  const auto requests = test::ServedFiles(service()).requests("static.mpd");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query("token"), "1");
}

TEST_F(DASHManifestFetcherTest, DownloadRoads) {
  // Never read: the locator only passes it on.
  const int itemStandIn = 0;
  const auto* item = reinterpret_cast<const DownloadItem*>(&itemStandIn);
  for (const char* scheme : {"aac", "zeln"}) {
    SCOPED_TRACE(scheme);
    auto locator = std::make_shared<FakeLocator>();
    locator->manifest = "<MPD/>";
    locator->substitute = "B0SUBST";
    // Shared with the callback by value, because the answer is written after the inner scope and
    // its fetcher are gone.
    auto received = std::make_shared<std::optional<std::string>>();
    {
      // Made on the stack and gone before the answer.
      DASHManifestFetcher onStack(
          URI(std::string(scheme) + "://B0ASKED"), [](std::shared_ptr<TrackManifest>) {},
          [](const Error&) {}, locator);
      onStack.fetchForDownload(
          [received](const std::string& text, const std::optional<std::string>& substitute) {
            *received = text + "|" + substitute.value_or("");
          },
          item);
    }
    locator->answerOffline();
    // Text and substitute are joined with "|" so that one comparison covers both. If the callback
    // never ran, value_or gives an empty string and the comparison fails.
    EXPECT_EQ(received->value_or(""), "<MPD/>|B0SUBST");
    ASSERT_EQ(locator->calls.size(), 1u);
    EXPECT_EQ(locator->calls[0].operation, "getOfflineDashManifestsV2");
    // Only zeln hands the download item to the locator; for aac the locator must get null.
    EXPECT_EQ(locator->calls[0].item, std::string(scheme) == "zeln" ? item : nullptr);
    EXPECT_TRUE(locator->calls[0].downloadPolicy);
  }

  // The URL roads need a shared owner: one on the stack fails instead of throwing.
  std::optional<Error> failure;
  // The failure is captured by reference and checked below without a wait, so it has to be
  // reported before fetchForDownload returns.
  DASHManifestFetcher onStack(
      URI("staticmcid://M0001"), [](std::shared_ptr<TrackManifest>) {},
      [&](const Error& error) { failure = error; }, std::make_shared<FakeLocator>());
  EXPECT_NO_THROW(
      onStack.fetchForDownload([](const std::string&, const std::optional<std::string>&) {}, item));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->getCode(), Error::kInternalError);

  serveMpdAs("download.mpd");
  auto outcome = std::make_shared<FetchOutcome>();
  // For a direct URL the result arrives through the manifest callback given to the constructor,
  // which is why the test can wait on the outcome while the text callback does nothing.
  fetcher(dashUrl("/download.mpd"), outcome)
      ->fetchForDownload([](const std::string&, const std::optional<std::string>&) {}, item);
  ASSERT_TRUE(outcome->wait());
  EXPECT_TRUE(outcome->manifest);
}

// ffmpeg's single files with a global sidx box, two representations, the
// manifest in the SegmentBase form with relative BaseURLs: each index is
// fetched by its byte range and its references become the fragments, byte
// for byte and timed by the index, also from a server that ignores ranges.
TEST_F(DASHManifestFetcherTest, SingleFilesGetTheirFragmentsFromTheirSegmentIndex) {
  test::MediaFolder media("plenkor-dash-sidx");
  const std::string folder = media.path("made");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(test::makeSegmentIndexedDash(folder, 9, {"64k", "128k"}));
  const std::string mpd = test::withSegmentBases(test::readFileBytes(folder + "/m.mpd"), folder);
  // These two checks prove that the rewrite took effect. With a SegmentList left in, the fragments
  // could come from the MPD and the index would go untested.
  ASSERT_NE(mpd.find("<SegmentBase indexRange="), std::string::npos) << mpd;
  ASSERT_EQ(mpd.find("<SegmentList"), std::string::npos) << mpd;
  ASSERT_TRUE(test::writeFileBytes(folder + "/base.mpd", mpd));
  const test::ServedFiles files(service());

  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges" : "whole files");
    // Separate prefixes keep the two passes apart, so the ranges read back at the end belong to
    // the first pass alone.
    const std::string prefix = ranges ? "sidx/" : "sidx-whole/";
    files.add(prefix + "m.mpd", folder + "/base.mpd");
    for (const char* file : {"m-stream0.mp4", "m-stream1.mp4"}) {
      files.add(prefix + file, folder + "/" + file,
                ranges ? test::ServedFileOptions() : test::withoutRanges());
    }
    auto outcome = std::make_shared<FetchOutcome>();
    fetcher(dashUrl("/" + prefix + "m.mpd"), outcome)->fetch();
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->manifest) << *outcome->error;
    EXPECT_EQ(outcome->pool, Dispatcher::kIOThread);
    const DASHManifest& manifest = *outcome->manifest;
    EXPECT_TRUE(manifest.hasByteRanges());
    EXPECT_EQ(manifest.getBandwidths(), (std::vector<uint32_t>{64000, 128000}));
    EXPECT_EQ(manifest.getDurationMs(), 9000);
    for (int32_t q = 0; q < 2; ++q) {
      SCOPED_TRACE(q);
      const std::string file = "m-stream" + std::to_string(q) + ".mp4";
      const std::string bytes = test::readFileBytes(folder + "/" + file);
      // Expected positions are read from the made file itself, so they do not depend on the sizes
      // ffmpeg happens to produce.
      const std::optional<test::TopLevelBox> sidx = test::findTopLevelBox(bytes, "sidx");
      ASSERT_TRUE(sidx);
      const FragmentLocator init = manifest.getInitializationLocators()[q].locator;
      EXPECT_EQ(init.uri.toString(), httpsBase() + "/" + prefix + file);
      EXPECT_EQ(init.rangeStart, 0u);
      // The initialization part is all that comes before the index. With the index at byte 800 it
      // is bytes 0 to 799.
      EXPECT_EQ(init.rangeEnd, sidx->start - 1);
      // Each fragment is one moof and its mdat, in the file's order.
      std::vector<test::TopLevelBox> moofs;
      for (const test::TopLevelBox& box : test::topLevelBoxes(bytes)) {
        if (box.type == "moof") moofs.push_back(box);
      }
      const FragmentList& fragments = manifest.getFragments(q);
      ASSERT_EQ(fragments.size(), moofs.size());
      ASSERT_EQ(fragments.size(), 5u);
      // Media starts right behind the index: for an index at 800 that is 100 bytes long, the first
      // fragment starts at 900.
      uint64_t next = sidx->start + sidx->size;
      int64_t time = 0;
      for (size_t i = 0; i < fragments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fragments[i].uri, init.uri);
        EXPECT_EQ(fragments[i].index, i);
        EXPECT_EQ(fragments[i].representationIndex, q);
        EXPECT_EQ(fragments[i].rangeStart, moofs[i].start);
        // Checked in two ways: against the moof found in the file, and against the end of the
        // fragment before it, which rules out gaps.
        EXPECT_EQ(fragments[i].rangeStart, next);
        EXPECT_EQ(fragments[i].startTimeMs, time);
        EXPECT_GT(fragments[i].endTimeMs, fragments[i].startTimeMs);
        next = fragments[i].rangeEnd + 1;
        time = fragments[i].endTimeMs;
      }
      // ffmpeg's first segment is one AAC frame short of 2 s (its lead-in
      // is cut); the others are whole 1024-sample frames.
      EXPECT_EQ(fragments[0].endTimeMs, (96256 - 1024) * 1000 / 48000);
      // 96256 samples are 94 frames of 1024. The first fragment ends at 95232 / 48000 s = 1984 ms,
      // and the second at 191488 / 48000 s = 3989.33 ms, cut to 3989 by the integer division.
      EXPECT_EQ(fragments[1].endTimeMs, (2 * 96256 - 1024) * 1000 / 48000);
      // The last inclusive end plus one must be the file size, so no byte is left over.
      EXPECT_EQ(next, bytes.size());
      EXPECT_EQ(time, 9000);
    }
    if (ranges) {
      // The index alone was asked for, by its range.
      const std::optional<test::TopLevelBox> sidx =
          test::findTopLevelBox(test::readFileBytes(folder + "/m-stream0.mp4"), "sidx");
      ASSERT_TRUE(sidx);
      // The header's end is inclusive: an index at 800 of 100 bytes is "bytes=800-899". The single
      // entry also shows that no fragment was fetched along with the manifest.
      EXPECT_EQ(files.ranges(prefix + "m-stream0.mp4"),
                std::vector<std::string>{"bytes=" + std::to_string(sidx->start) + "-" +
                                         std::to_string(sidx->start + sidx->size - 1)});
    }
  }
}

// A segment index the engine cannot play from fails the manifest once with
// kManifestParsingFailed and a line that says why; an index that cannot be
// fetched fails it as a fetch, with the answer's status. Nothing crashes on
// the sizes the bytes claim.
TEST_F(DASHManifestFetcherTest, SegmentIndexesThatCannotBeReadFailTheManifestWithTheirReason) {
  test::MediaFolder media("plenkor-dash-bad-sidx");
  const std::string folder = media.path("made");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(test::makeSegmentIndexedDash(folder, 5, {"64k"}));
  const std::string good = test::readFileBytes(folder + "/m-stream0.mp4");
  const std::string mpd = test::withSegmentBases(test::readFileBytes(folder + "/m.mpd"), folder);
  const std::optional<test::TopLevelBox> sidx = test::findTopLevelBox(good, "sidx");
  const std::optional<test::TopLevelBox> moov = test::findTopLevelBox(good, "moov");
  // Fatal, because the offsets and ranges below read through both boxes.
  ASSERT_TRUE(sidx && moov && !mpd.empty());
  // ffmpeg writes version 1: the reference count ends the 40-byte head.
  ASSERT_EQ(good[sidx->start + 8], 1);
  // In version 1 the two time and offset fields have 8 bytes each, which puts the 2-byte count at
  // bytes 38 and 39 and the first 12-byte reference at 40. Version 0 has shorter fields, so these
  // offsets would be wrong for it.
  const size_t count = sidx->start + 38;
  const size_t firstReference = sidx->start + 40;
  const std::string indexRange = "indexRange=\"" + std::to_string(sidx->start) + "-" +
                                 std::to_string(sidx->start + sidx->size - 1) + "\"";
  // Must hold for the loop below, which replaces this exact text and relies on find() succeeding.
  ASSERT_NE(mpd.find(indexRange), std::string::npos) << mpd;

  const struct {
    const char* name;
    // Changes a copy of the media file in place; null serves it intact. The edits keep the length,
    // so the index range in the MPD still points at the box. Setting both count bytes to 0xff, for
    // example, claims 65535 references.
    std::function<void(std::string&)> damage;
    // The index range written instead, "" to keep it.
    std::string range;
    // Answers for the media file only. The MPD itself is served normally, so the failure comes
    // from the index request.
    std::vector<std::string> steps;
    // A 403 for the index is kManifestFetchFailed, unlike a 403 for the manifest itself, which is
    // kManifestExpired.
    Error::Code code;
    // Part of the expected reason. For "truncated" the range runs from start to start + 49, both
    // included, which is 50 bytes: the 40-byte head and 10 of the first reference's 12 bytes.
    const char* logged;
  } cases[] = {
      {"truncated",
       nullptr,
       std::to_string(sidx->start) + "-" + std::to_string(sidx->start + 49),
       {},
       Error::kManifestParsingFailed,
       "cannot be read: the box is cut short (50 bytes)"},
      {"hierarchical",
       [&](std::string& b) { b[firstReference] = static_cast<char>(b[firstReference] | 0x80); },
       "",
       {},
       Error::kManifestParsingFailed,
       "reference 0 is another segment index (a hierarchical index)"},
      {"no references",
       [&](std::string& b) { b[count] = b[count + 1] = 0; },
       "",
       {},
       Error::kManifestParsingFailed,
       "the sidx box lists no references"},
      {"more references than bytes",
       [&](std::string& b) { b[count] = b[count + 1] = static_cast<char>(0xff); },
       "",
       {},
       Error::kManifestParsingFailed,
       "its 65535 references do not fit in it"},
      {"a box larger than the range",
       [&](std::string& b) { b[sidx->start] = static_cast<char>(0x7f); },
       "",
       {},
       Error::kManifestParsingFailed,
       "the box is cut short"},
      {"zero timescale",
       [&](std::string& b) { b.replace(sidx->start + 16, 4, std::string(4, '\0')); },
       "",
       {},
       Error::kManifestParsingFailed,
       "the sidx timescale is 0"},
      {"not an index",
       nullptr,
       "0-" + std::to_string(moov->start + moov->size - 1),
       {},
       Error::kManifestParsingFailed,
       "the bytes hold a ftyp box, not a sidx box"},
      {"forbidden", nullptr, "", {"403"}, Error::kManifestFetchFailed, "HTTP Status: 403"},
      // An index that comes at a trickle never arrives: given up within a
      // silence limit, as a segment is, not at the segment deadline.
      {"a body at 1 byte a second",
       nullptr,
       "",
       {"slow:1"},
       Error::kManifestFetchFailed,
       "too slowly"},
      {"headers at 1 byte a second",
       nullptr,
       "",
       {"slowhead"},
       Error::kManifestFetchFailed,
       "too slowly"},
  };
  const test::ServedFiles files(service());
  // Taken by reference, because &each - cases gives the index only for an element of the array
  // itself. The index names the files and paths, since case names contain spaces.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string prefix = "bad-sidx-" + std::to_string(&each - cases) + "/";
    // A fresh copy for each case, so that one case's damage does not carry over to the next.
    std::string bytes = good;
    // An empty std::function tests false, and calling it would throw.
    if (each.damage) each.damage(bytes);
    ASSERT_TRUE(test::writeFileBytes(folder + "/" + std::to_string(&each - cases) + ".mp4", bytes));
    std::string text = mpd;
    if (!each.range.empty())
      text.replace(text.find(indexRange), indexRange.size(), "indexRange=\"" + each.range + "\"");
    ASSERT_TRUE(test::writeFileBytes(folder + "/" + std::to_string(&each - cases) + ".mpd", text));
    files.add(prefix + "m.mpd", folder + "/" + std::to_string(&each - cases) + ".mpd");
    files.add(prefix + "m-stream0.mp4", folder + "/" + std::to_string(&each - cases) + ".mp4",
              test::withSteps(each.steps));

    LogCapture log;
    auto outcome = std::make_shared<FetchOutcome>();
    fetcher(dashUrl("/" + prefix + "m.mpd"), outcome)->fetch();
    ASSERT_TRUE(outcome->wait());
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->getCode(), each.code);
    EXPECT_FALSE(outcome->manifest);
    EXPECT_FALSE(log.containing(each.logged).empty());
    // Besides the reason, the log has to say which bytes were meant, for parse failures and fetch
    // failures alike.
    EXPECT_FALSE(log.containing("The segment index (bytes ").empty());
    EXPECT_TRUE(test::drain(Dispatcher::kIOThread));
    EXPECT_EQ(outcome->callbacks, 1);
    // Only the two slow cases go on to the timing check. The empty test comes first because
    // front() needs an element; rfind("slow", 0) is 0 exactly when the step begins with "slow", as
    // "slow:1" and "slowhead" do.
    if (each.steps.empty() || each.steps.front().rfind("slow", 0) != 0) continue;
    // Asked once, and given up within one silence limit of the default
    // settings and room, from the slow answer's arrival on the service's
    // clock (the monotonic one) to the failure.
    const std::vector<test::ServedFileRequest> requests = files.requests(prefix + "m-stream0.mp4");
    // A slow answer must not be asked for again, as a second request would begin a new wait.
    ASSERT_EQ(requests.size(), 1u);
    // Read after the wait and the drain, so it lies a little later than the real failure and the
    // limit below is tested on the strict side.
    const double failedMs = std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
    EXPECT_LE(failedMs - requests.front().arrivedMs, 15000.0);
  }
}

}  // namespace
}  // namespace plenkor
