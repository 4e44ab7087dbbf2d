// The eligibility service client against the loopback eligibility service,
// and the substitute-item fetcher that checks stored pairs through it in
// batches, with its scheduling taken over by the test.
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "http/HttpTestSupport.h"
#include "network/NoRetryPolicy.h"
#include "services/Authenticator.h"
#include "services/OauthStrategy.h"
#include "services/ServiceCallOutcome.h"
#include "services/SubstituteZelnEligibilityFetcher.h"
#include "services/Vosk.h"
#include "support/LogCapture.h"
#include "support/ScriptedServiceFake.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Sends eligibility requests through the client, and through the fetcher built on it, to a
// scripted service on the loopback interface. The base fixture creates that service and writes its
// endpoint into the settings. Client tests start one call and block on a shared outcome until a
// callback has filled it. Fetcher tests replace the reporting, pair-loading and scheduling
// functions. Scheduled tasks land in a record and run when a test picks them by index, so no test
// waits out a real delay. Answers arrive on pool threads, so the tests wait for requests, log
// lines or names before they compare anything.
class VoskTestBase : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    // settingsJson() dereferences mEligibility, so the fake has to exist before anything asks for
    // the settings. Without a suite service it stays null.
    if (SuiteTestService::get()) {
      mEligibility =
          std::make_unique<ScriptedServiceFake>(service(), "vosk", "eligibility", "vosk");
    }
    LoopbackClientFixture::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone. Without this check
    // the setup would carry on with a half-built fixture.
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    // These values come back in the expected request bodies. "MKT-US" must also match the key
    // under "endpoints" in settingsWith(), where the fake's address is stored.
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-7", "device-type-7", "device-7",
                                                        "MKT-US", "GB", "1.0", false))
                     .isError());
  }
  void TearDown() override {
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // Both numbers are pasted into the JSON as they are, so a test can pass zero or a negative value
  // and see how the fetcher copes. The delay before the first check is fixed at 0; only the
  // periodic one varies.
  std::string settingsWith(int32_t batchSize, int32_t periodicDelayMinutes = 0) const {
    return R"({"zarnel":{"network":{"timeoutSeconds":10,"retryPolicy":{"streaming":{"retryIntervalMS":20}}},)"
           R"("vosk":{"voskTargetValuePrefix":"test.Vosk.","batchSize":)" +
           std::to_string(batchSize) +
           R"(,"getEligibilityDelayMinutes":0,"periodicGetEligibilityDelayMinutes":)" +
           std::to_string(periodicDelayMinutes) +
           R"(},)"
           R"("endpoints":{"MKT-US":{"vosk":")" +
           mEligibility->endpoint("/") + R"("}}}})";
  }
  // With 100 per batch, the 250 pairs of the fetcher tests split into 100, 100 and 50.
  std::string settingsJson() const override { return settingsWith(100); }

  // The loaded settings contain this object's endpoint, so a test that replaces the fake must load
  // the settings again.
  std::unique_ptr<ScriptedServiceFake> mEligibility;
};

using EligibilityOutcome = ServiceCallOutcome<Vosk::ResultMap>;

class VoskTest : public VoskTestBase {
 protected:
  // Turns the callback interface into a blocking call. Both callbacks hold the outcome by shared
  // pointer, so an answer that comes after the wait has given up still writes to a living object.
  // The client is a temporary and is gone before the wait starts.
  std::shared_ptr<EligibilityOutcome> ask(const std::vector<std::string>& zelns,
                                          const ServiceEndpoints& from = Config::getEndpoints()) {
    auto outcome = std::make_shared<EligibilityOutcome>();
    Vosk(from).getEligibility(
        zelns, [outcome](const Vosk::ResultMap& results) { outcome->succeed(results); },
        [outcome](const Error& error) { outcome->fail(error); },
        std::make_unique<Http::NoRetryPolicy>());
    // An ASSERT cannot be used here, because it needs a function that returns void. Callers
    // therefore get the outcome even after a timeout and must check it themselves.
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }
};

// The customer is identified either by "customerId" in the body or by the access token header, not
// by both. The repeated "B" shows that identifiers go out in the caller's order with duplicates
// kept.
TEST_F(VoskTest, TheRequestNamesTheCustomerOnlyWithoutCredentials) {
  const struct {
    bool credentials;
    const char* body;
  } cases[] = {
      {false, R"({"customerId":"customer-7","deviceType":"device-type-7","deviceId":"device-7",)"
              R"("musicTerritory":"GB","requestedContent":"TOLMIR","zelns":["B","A","B"]})"},
      {true, R"({"deviceType":"device-type-7","deviceId":"device-7",)"
             R"("musicTerritory":"GB","requestedContent":"TOLMIR","zelns":["B","A","B"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    // The strategy is set in both passes, null included, so that neither depends on what was set
    // before.
    Authenticator::setStrategy(c.credentials ? std::make_unique<OauthStrategy>("token-7")
                                             : nullptr);
    // The fake keeps the requests of earlier passes, so the new one is recognised by the growth of
    // the list.
    const size_t before = mEligibility->requests().size();
    ask({"B", "A", "B"});
    const std::vector<ScriptedRequest> requests = mEligibility->requests();
    // Stops the test here if nothing arrived, since back() on an empty vector is undefined.
    ASSERT_EQ(requests.size(), before + 1);
    const ScriptedRequest& request = requests.back();
    // The endpoint ends in "/"; nothing else goes in between.
    EXPECT_EQ(request.target, "/t/" + mEligibility->tag() + "/vosk/getEligibility");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("X-Tvn-Target"), "test.Vosk.getEligibility");
    EXPECT_EQ(request.header("Accept"), "application/json, text/javascript, */*");
    EXPECT_EQ(request.header("User-Agent").find("Zarnel"), std::string::npos);
    // "<absent>" is what the fake's header() is expected to give for a header that was not sent.
    EXPECT_EQ(request.header("x-tvn-access-token"), c.credentials ? "token-7" : "<absent>");
  }
}

TEST_F(VoskTest, EachAnswerEndsInItsResultOrError) {
  // A case without results expects the error code instead, and a null log text skips the log
  // check. The byte counts in the messages are those of the bodies: "[]" and "42" have 2, and
  // {"other":1} has 11.
  const struct {
    const char* name;
    const char* body;
    // The map holds the identifiers that were asked for. "X" is answered but was not asked, so it
    // is left out; "D" was asked but not answered, so it is false; "B", asked twice, has one
    // entry.
    std::optional<Vosk::ResultMap> results;
    Error::Code error;
    const char* logged;
  } cases[] = {
      {"only the literal true counts; absent entries are false",
       R"({"trackEligibilityMap":{"A":{"isHighQuality":true},"B":{"isHighQuality":"true"},)"
       R"("C":{},"X":{"isHighQuality":true}}})",
       Vosk::ResultMap{{"A", true}, {"B", false}, {"C", false}, {"D", false}}, Error::kNoError,
       nullptr},
      {"empty map", R"({"trackEligibilityMap":{}})", std::nullopt, Error::kContentNotValid,
       nullptr},
      // Answers that are no object at all have no members to look up.
      {"an array", "[]", std::nullopt, Error::kUnrecognizedResponseStructure,
       "Vosk Service response for api: getEligibility had an unexpected structure: "
       "getEligibility answer of 2 bytes: the root is no object"},
      {"a number", "42", std::nullopt, Error::kUnrecognizedResponseStructure,
       "Vosk Service response for api: getEligibility had an unexpected structure: "
       "getEligibility answer of 2 bytes: the root is no object"},
      {"service error", R"({"__type":"com.test#ThrottlingException","message":"m"})", std::nullopt,
       Error::kThrottlingError, "Vosk response for api: getEligibility had an error: "},
      {"no map, no error", R"({"other":1})", std::nullopt, Error::kUnrecognizedResponseStructure,
       "Vosk Service response for api: getEligibility had an unexpected structure: "
       "getEligibility answer of 11 bytes: a member it needs is missing or of the wrong type"},
      {"empty body", "", std::nullopt, Error::kJSONParseError,
       "Vosk JSON response for getEligibility had Parse failure: The document is empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mEligibility->push("getEligibility", 200, c.body);
    // A new capture for each case, so that the count of one below cannot include a line from an
    // earlier case.
    LogCapture log;
    const auto outcome = ask({"B", "A", "C", "D", "B"});
    // Exactly one of the two callbacks may run, and it may run once.
    EXPECT_EQ(outcome->calls, 1);
    if (c.results) {
      EXPECT_EQ(outcome->value, c.results);
    } else {
      // The failure is dereferenced next, so the test must stop here if there is none.
      ASSERT_TRUE(outcome->failure);
      EXPECT_EQ(outcome->failure->getCode(), c.error);
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(log.containing(c.logged).size(), 1u) << c.logged;
    }
  }
}

// An empty body is logged as a parse failure in the test above. A request that got no answer at
// all must not take that path.
TEST_F(VoskTest, ATransportFailureIsReportedWithoutParsing) {
  ServiceEndpoints closed = Config::getEndpoints();
  // Nothing normally listens on port 1, so the connection itself fails. The endpoints are a
  // changed copy handed to ask(); the configuration keeps the fake's address.
  closed.voskEndpoint = URI("http://127.0.0.1:1/");
  LogCapture log;
  const auto outcome = ask({"A"}, closed);
  EXPECT_EQ(outcome->calls, 1);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(outcome->failure->getCode(), Error::kNetworkRequestFailed);
  EXPECT_TRUE(log.containing("Parse failure").empty());
}

// ---------------------------------------------------------------------------
// The fetcher

// What the fetcher scheduled and whom it named, for the test to run and read.
struct FetcherRecord {
  // Guards both lists, which pool threads append to while the test thread reads them.
  std::mutex mutex;
  // Signalled when a name is added. A newly scheduled task does not signal, so there is no waiting
  // for one through this.
  std::condition_variable changed;
  // In order of scheduling: index 0 is the first check, and each check that runs appends its
  // follow-on. Tasks stay in the list after they have run, so the indexes remain valid.
  std::vector<std::pair<boost::posix_time::time_duration, Task>> scheduled;
  std::vector<std::pair<std::string, Error::Code>> named;

  size_t scheduledCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return scheduled.size();
  }
  // Returns a copy so that the task runs without the mutex. A running check schedules its
  // follow-on, which locks this same non-recursive mutex and may reallocate the vector.
  Task scheduledTask(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return scheduled.at(index).second;
  }
  std::vector<std::pair<std::string, Error::Code>> namedItems() {
    std::lock_guard<std::mutex> lock(mutex);
    return named;
  }
  // The predicate is tested before the first sleep, so names that came earlier count too. More
  // names than asked for also satisfy it; tests that need an exact number compare the list
  // afterwards.
  bool waitForNamed(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kPoolTimeout, [&] { return named.size() >= count; });
  }
};

// Polls until the log holds `count` lines with the text; false when it did
// not within kPoolTimeout.
bool waitForLines(const LogCapture& log, const std::string& text, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
  // The count is taken before the deadline is looked at, so a count of 0 returns true at once. The
  // batch size case without pairs relies on that.
  while (log.containing(text).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Counting the lines with this text tells how many answers the client has dealt with, which comes
// later than the fake having seen the request.
constexpr const char* kEligibilityAnswered = "Vosk Response for api: getEligibility";

class SubstituteFetcherTest : public VoskTestBase {
 protected:
  void makeFetcher(std::map<std::string, std::string> pairs) {
    // Weak: the record keeps the scheduled follow-on tasks, which hold the
    // fetcher, which holds these functions.
    std::weak_ptr<FetcherRecord> weakRecord = mRecord;
    mFetcher = std::make_shared<SubstituteZelnEligibilityFetcher>(
        [weakRecord](const std::string& item, const Error& error) {
          // When a test has moved on to a new record, the old one can no longer be locked, and a
          // late call from the previous fetcher is dropped instead of showing up in the next case.
          if (auto record = weakRecord.lock()) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->named.emplace_back(item, error.getCode());
            record->changed.notify_all();
          }
        },
        [pairs] { return pairs; },
        [weakRecord](const boost::posix_time::time_duration& delay, Task task) {
          if (auto record = weakRecord.lock()) {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->scheduled.emplace_back(delay, std::move(task));
          }
        });
    // The check is scheduled from the IO pool, and runOn() has to be finished before the test
    // looks at the record.
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, [this] { mFetcher->scheduleCheck(); }));
  }
  // Runs the n-th scheduled task on the IO pool.
  void runScheduled(size_t index) {
    // Reports a bad index as a test failure; otherwise at() in scheduledTask() would throw.
    ASSERT_LT(index, mRecord->scheduledCount());
    ASSERT_TRUE(runOn(Dispatcher::kIOThread, mRecord->scheduledTask(index)));
  }

  // The identifier lists of the requests that arrived, in order.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (const ScriptedRequest& request : mEligibility->requests()) {
      rapidjson::Document body;
      // Assumes a body with a "zelns" array of strings, which is what the first client test pins
      // down.
      body.Parse(request.body.c_str());
      std::vector<std::string> zelns;
      for (const auto& zeln : body["zelns"].GetArray()) zelns.emplace_back(zeln.GetString());
      out.push_back(std::move(zelns));
    }
    return out;
  }

  // Items "item-000".., whose substitutes run the other way ("sub-249"..),
  // so that the item order differs from the substitutes' own order.
  static std::map<std::string, std::string> pairsOf(int count) {
    // For 250 pairs, "item-000" gets "sub-249" and "item-249" gets "sub-000". The zero padding
    // makes the map's string order equal the numeric order for up to 1000 items.
    std::map<std::string, std::string> pairs;
    char item[16];
    char substitute[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(item, sizeof(item), "item-%03d", i);
      std::snprintf(substitute, sizeof(substitute), "sub-%03d", count - 1 - i);
      pairs[item] = substitute;
    }
    return pairs;
  }

  // An answer for the identifiers: eligible, except the one named.
  static std::string answerFor(const std::vector<std::string>& zelns,
                               const std::string& ineligible = "") {
    // For A and B with B ineligible this gives
    // {"trackEligibilityMap":{"A":{"isHighQuality":true},"B":{"isHighQuality":false}}}. Each entry
    // closes its own brace, and the final two close the map and the root.
    std::string body = R"({"trackEligibilityMap":{)";
    for (size_t i = 0; i < zelns.size(); ++i) {
      // The inner parentheses make the right-hand side a std::string first; two plain character
      // pointers cannot be added.
      body += (i ? "," : "") + ("\"" + zelns[i] + "\":{\"isHighQuality\":") +
              (zelns[i] == ineligible ? "false}" : "true}");
    }
    return body + "}}";
  }

  // The test holds the one lasting reference. Replacing it drops the stored tasks and, with them,
  // their hold on the fetcher.
  std::shared_ptr<FetcherRecord> mRecord = std::make_shared<FetcherRecord>();
  std::shared_ptr<SubstituteZelnEligibilityFetcher> mFetcher;
};

TEST_F(SubstituteFetcherTest, BatchesGoOutInItemOrderOneAfterTheOther) {
  const std::map<std::string, std::string> pairs = pairsOf(250);
  std::vector<std::string> inItemOrder;
  for (const auto& pair : pairs) inItemOrder.push_back(pair.second);
  // "item-005" is in the first batch and has "sub-244"; "item-180" is in the second and has
  // "sub-069". Later batches get no scripted answer, so the fake has to be told about the
  // ineligible ones.
  mEligibility->control("ineligible?id=" + pairs.at("item-005"));
  mEligibility->control("ineligible?id=" + pairs.at("item-180"));
  // The first answer waits until the test lets it go.
  mEligibility->push(
      "getEligibility", 200,
      answerFor({inItemOrder.begin(), inItemOrder.begin() + 100}, pairs.at("item-005")), true);

  LogCapture log;
  makeFetcher(pairs);
  // One entry so far: the first check is scheduled but has not run.
  ASSERT_EQ(mRecord->scheduledCount(), 1u);
  EXPECT_EQ(mRecord->scheduled[0].first, boost::posix_time::minutes(0));
  runScheduled(0);
  // The follow-on check is scheduled as the check starts.
  ASSERT_EQ(mRecord->scheduledCount(), 2u);
  // The settings ask for a period of 0, which counts as the least period.
  EXPECT_EQ(log.containing("Scheduling follow on eligibility check to run in: 1").size(), 1u);
  EXPECT_EQ(log.containing("number of substitue zelns: 250").size(), 1u);

  ASSERT_TRUE(mEligibility->waitForRequests(1));
  // Nothing more goes out while the first answer is outstanding.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  // Had the batches been sent side by side, the drained pool would have sent the second one by
  // now.
  EXPECT_EQ(mEligibility->requests().size(), 1u);
  mEligibility->release();
  ASSERT_TRUE(mEligibility->waitForRequests(3));
  // Names and answers are waited for, and the pool is drained after that, so that an unwanted
  // extra name or request would already be there when the lists are compared.
  ASSERT_TRUE(waitForLines(log, kEligibilityAnswered, 3));
  ASSERT_TRUE(mRecord->waitForNamed(2));
  ASSERT_TRUE(drain(Dispatcher::kIOThread));

  const auto sent = batches();
  // The three entries are indexed below, so a shorter list must end the test.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::vector<std::string>(inItemOrder.begin(), inItemOrder.begin() + 100));
  EXPECT_EQ(sent[1],
            std::vector<std::string>(inItemOrder.begin() + 100, inItemOrder.begin() + 200));
  // The remainder: 250 pairs less two batches of 100 leaves 50.
  EXPECT_EQ(sent[2], std::vector<std::string>(inItemOrder.begin() + 200, inItemOrder.end()));
  // The two ineligible substitutes name their items; the eligible ones nobody.
  EXPECT_EQ(mRecord->namedItems(), (std::vector<std::pair<std::string, Error::Code>>{
                                       {"item-005", Error::kContentRefreshRequired},
                                       {"item-180", Error::kContentRefreshRequired}}));
  // Moving from batch to batch within a pass adds nothing to the schedule; starting a check does.
  EXPECT_EQ(mRecord->scheduledCount(), 2u);
}

TEST_F(SubstituteFetcherTest, AFailedBatchEndsThePassAndTheNextCheckStartsOver) {
  const std::map<std::string, std::string> pairs = pairsOf(250);
  std::vector<std::string> inItemOrder;
  for (const auto& pair : pairs) inItemOrder.push_back(pair.second);
  mEligibility->push("getEligibility", 200,
                     answerFor({inItemOrder.begin(), inItemOrder.begin() + 100}));
  // Answers are used in the order they were pushed, so this one meets the second batch.
  mEligibility->push("getEligibility", 200,
                     R"({"__type":"com.test#ThrottlingException","message":"m"})");

  LogCapture log;
  makeFetcher(pairs);
  runScheduled(0);
  // A failed batch names no item, so the log line is the signal that the failure has been handled.
  ASSERT_TRUE(log.waitFor("Vosk::getEligibility call failed with error: ", kPoolTimeout));
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  // The third batch, 50 pairs, was not sent after the second one failed.
  EXPECT_EQ(batches().size(), 2u);
  // The first batch was answered as eligible throughout, and the failed one must not be taken for
  // ineligible.
  EXPECT_TRUE(mRecord->namedItems().empty());

  // The follow-on check reloads every pair and starts from the first.
  runScheduled(1);
  // Two requests from the pass that failed and three from the complete second pass.
  ASSERT_TRUE(mEligibility->waitForRequests(5));
  const auto sent = batches();
  // Index 2 is the first request of the second pass. Had the fetcher resumed where it failed, this
  // would start with the pair at 100.
  EXPECT_EQ(sent[2], std::vector<std::string>(inItemOrder.begin(), inItemOrder.begin() + 100));
  // The first check plus one follow-on for each of the two checks that ran.
  EXPECT_EQ(mRecord->scheduledCount(), 3u);
}

TEST_F(SubstituteFetcherTest, TheBatchSizeSplitsThePairs) {
  const struct {
    int32_t batchSize;
    int pairs;
    std::vector<size_t> sizes;
    bool warned;
  } cases[] = {
      {100, 0, {}, false},
      {500, 3, {3}, false},
      // Remote configuration can set anything; a batch holds at least one.
      {0, 3, {1, 1, 1}, true},
      {-4, 2, {1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batchSize);
    // A new fake begins with an empty request list, so batches() shows this case alone.
    mEligibility =
        std::make_unique<ScriptedServiceFake>(service(), "vosk", "eligibility", "vosk-size");
    // Brings in the batch size and the new fake's endpoint; it has to come before the fetcher is
    // made and run.
    ASSERT_TRUE(Config::loadFromString(settingsWith(c.batchSize)));
    // With a new record the first check is index 0 again.
    mRecord = std::make_shared<FetcherRecord>();
    LogCapture log;
    makeFetcher(pairsOf(c.pairs));
    runScheduled(0);
    ASSERT_TRUE(mEligibility->waitForRequests(c.sizes.size()));
    ASSERT_TRUE(waitForLines(log, kEligibilityAnswered, c.sizes.size()));
    // The last answer's follow-up runs on the IO pool after the answer.
    for (int settle = 0; settle < 3; ++settle) ASSERT_TRUE(drain(Dispatcher::kIOThread));
    std::vector<size_t> sizes;
    for (const auto& batch : batches()) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(log.containing("is below 1; using 1").empty(), !c.warned);
    // The follow-on is scheduled even when there are no pairs to check.
    EXPECT_EQ(mRecord->scheduledCount(), 2u);
  }
}

// Two items with one substitute: the first batch sends it twice and names the
// first item; the second item's pair goes out again and is named then.
TEST_F(SubstituteFetcherTest, ItemsSharingASubstituteAreNamedInTurn) {
  // Set as a rule, not as a single scripted answer, because "S" is asked about in two requests.
  mEligibility->control("ineligible?id=S");
  LogCapture log;
  makeFetcher({{"a", "S"}, {"b", "S"}});
  runScheduled(0);
  ASSERT_TRUE(mEligibility->waitForRequests(2));
  ASSERT_TRUE(mRecord->waitForNamed(2));
  for (int settle = 0; settle < 3; ++settle) ASSERT_TRUE(drain(Dispatcher::kIOThread));
  // Both pairs fit into the first batch of up to 100. Its answer settles the pair of "a" alone, so
  // the pair of "b" is still there for a second request.
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"S", "S"}, {"S"}}));
  EXPECT_EQ(mRecord->namedItems(),
            (std::vector<std::pair<std::string, Error::Code>>{
                {"a", Error::kContentRefreshRequired}, {"b", Error::kContentRefreshRequired}}));
}

// The period comes from remote configuration: one of zero or less never
// starts the next check at once, however many checks run.
TEST_F(SubstituteFetcherTest, ThePeriodIsAtLeastAMinute) {
  const struct {
    int32_t configured;
    boost::posix_time::time_duration armed;
    bool warned;
  } cases[] = {
      {0, boost::posix_time::minutes(1), true},
      {-5, boost::posix_time::minutes(1), true},
      {30, boost::posix_time::minutes(30), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    ASSERT_TRUE(Config::loadFromString(settingsWith(100, c.configured)));
    mRecord = std::make_shared<FetcherRecord>();
    LogCapture log;
    // Without pairs no request goes out, and the checks do nothing but schedule.
    makeFetcher({});
    // Check n appends the task at index n + 1, which the next round runs.
    for (size_t check = 0; check < 3; ++check) runScheduled(check);
    ASSERT_EQ(mRecord->scheduledCount(), 4u);
    // Starts at 1 because index 0 is the first check, whose delay comes from a different setting.
    for (size_t followOn = 1; followOn < 4; ++followOn) {
      EXPECT_EQ(mRecord->scheduled[followOn].first, c.armed) << followOn;
    }
    // Each of the three checks works out its delay anew and warns anew.
    EXPECT_EQ(log.containing("Periodic eligibility delay").size(), c.warned ? 3u : 0u);
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
