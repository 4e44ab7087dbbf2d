// The remote-configuration query and the updater against the loopback test
// service, over the engine's built-in HTTP client.
#include "support/RemoteConfigTestSupport.h"

#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/Config.h"
#include "config/ConfigUpdater.h"
#include "config/ConfigurationFetchHandler.h"
#include "config/ConfigurationFetcher.h"
#include "config/ServiceEndpoints.h"
#include "core/Broker.h"
#include "core/ConfigModifiedEvent.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "network/Client.h"
#include "support/DispatcherFixture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"
#include "support/TestServiceFixture.h"

#include <plenkor/ClientInfo.h>

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plenkor {
namespace {

namespace pt = boost::posix_time;
using test::kTag32;

// It has 32 characters like freshEntityTag()'s result, because a tag of another size is refused
// ("ETag size is invalid" for "short"). It must also differ from kTag32, or the service would
// report the changed configuration as unmodified.
const std::string kTag2 = "fedcba9876543210fedcba9876543210";

// The process keeps the engine's manager, with its last tag and attributes,
// across tests: each use of it takes values never seen before.
int nextRun() {
  static std::atomic<int> run{0};
  return run++;
}

// Pads run + 1 with zeros to 32 digits, so run 0 gives 31 zeros and a 1. The buffer holds one more
// byte for the terminator.
std::string freshEntityTag(int run) {
  char tag[33];
  std::snprintf(tag, sizeof tag, "%032d", run + 1);
  return tag;
}

std::string percentEncoded(const std::string& text) { return test::percentEncode(text); }

// A JSON text as a JSON string member value.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Puts a backslash before each quote and backslash, so {"a":"1"} becomes "{\"a\":\"1\"}".
  // Control characters pass through as they are, so the text must have none.
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives each test a running engine and its own section of the loopback service, selected by mTag.
// Tests script the service through setConfiguration() and push(), let the engine query endpoint(),
// then read back through queries() what arrived.
class RemoteConfigServiceTest : public test::TestServiceFixture {
 protected:
  static constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                                    Dispatcher::kApplicationCallbackThread};

  void SetUp() override {
    TestServiceFixture::SetUp();
    Log::instance().setLogLevel(PlayerLogLevel::Trace);

    Dispatcher::initialize();
    for (Dispatcher::PoolType type : kPools) {
      Dispatcher::createPool(type, std::make_shared<ThreadFactoryImpl>(),
                             [](const std::string&) {});
    }
    Broker::initialize();
    // A fatal failure here leaves SetUp() before the HTTP client exists. GoogleTest then skips the
    // test body but still runs TearDown().
    ASSERT_TRUE(mSettings.load(settingsJson("local")));
    Http::Client::initializeDefault();
  }

  // The engine's order: pools and Dispatcher, settings (with the updater),
  // the HTTP client, the Broker.
  void TearDown() override {
    mDriver.finish();
    // The two shutdown tests have already destroyed the pools and shut down the Dispatcher, the
    // settings and the HTTP client when they get here, so these calls must accept being made
    // twice.
    for (Dispatcher::PoolType type : kPools) Dispatcher::destroyPool(type);
    Dispatcher::shutdown();
    Config::shutdown();
    Http::Client::shutdown();
    Broker::shutdown();
  }

  std::string settingsText() const { return mSettings.text(); }

  // Settings that point the query at this test's part of the service, with
  // no retries inside the HTTP layer, and a marker.
  std::string settingsJson(const std::string& marker) const {
    // The marker shows which configuration is in force: "local" comes from SetUp(), other values
    // from the service. It is inserted without escaping, so it must be plain text. With maxRetries
    // at 0 each fetch makes one query, which the counts and the queued replies rely on.
    return "{\"zarnel\":{\"belvo\":{\"endpoint\":\"" + endpoint() +
           "\"},\"network\":{\"retryPolicy\":{\"streaming\":{\"maxRetries\":\"0\"}}},"
           "\"marker\":\"" +
           marker + "\"}}";
  }

  std::string endpoint() const { return service().httpUrl("/remote-config/query?tag=" + mTag); }

  void control(const std::string& action, const std::string& parameters = "") {
    // The parameters are appended as they stand, so they must start with "&" and have their values
    // already percent-encoded.
    service().fetch("/remote-config/" + action + "?tag=" + mTag + parameters);
  }

  // Sets the standing answer: a query whose last seen tag differs from entityTag receives the
  // variables, and one that already has this tag is told that nothing changed.
  void setConfiguration(const std::string& entityTag, const std::string& variables) {
    control("_set", "&entityTag=" + entityTag + "&variables=" + percentEncoded(variables));
  }

  // Queues a reply that serves one query, in order, ahead of the standing configuration. After
  // three pushes of 503 the fourth query is answered from setConfiguration() again, unless
  // something else was pushed.
  void push(int status, const std::string& body, const std::string& extra = "") {
    control("_push", "&reply_status=" + std::to_string(status) +
                         "&reply_body=" + percentEncoded(body) + extra);
  }

  rapidjson::Document queries() {
    rapidjson::Document document;
    // Parse() copies the strings into the document, so the temporary reply text may go away after
    // this line.
    document.Parse(service().fetch("/remote-config/_queries?tag=" + mTag).c_str());
    return document;
  }

  LogLevelGuard mLevel;
  LogCapture mLog;
  test::SettingsFolder mSettings;
  // Must stay ahead of mTag, whose initializer reads it: members are initialized in the order they
  // are declared.
  const int mRun = nextRun();
  // For example "AnswersOverTheWire-3". The run number keeps queries apart when the same test is
  // repeated in one process. Test names and digits need no encoding in a URL.
  const std::string mTag =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
      std::to_string(mRun);
  test::UpdaterDriver mDriver;
};

// Fetches twice, first with no tag and then with the tag just received, and compares the recorded
// queries with the expected text byte for byte.
TEST_F(RemoteConfigServiceTest, QueryCarriesTheProtocolHeadersAndBody) {
  setConfiguration(kTag32, "{\"zarnel\":{\"x\":\"1\"}}");
  const std::string name = test::uniqueResourceName();
  const std::string attributes = "{\"_platform\": \"\",\"deviceID\": \"d\"}";
  ConfigurationFetcher fetcher;

  std::shared_ptr<RemoteConfiguration> first = fetcher.fetch(name, attributes, "");
  EXPECT_TRUE(first->isUpdate());
  EXPECT_EQ(first->getETag(), kTag32);
  EXPECT_EQ(first->getConfiguration()->getText(), "{\"zarnel\":{\"x\":\"1\"}}");
  std::shared_ptr<RemoteConfiguration> second = fetcher.fetch(name, attributes, kTag32);
  EXPECT_FALSE(second->isUpdate());
  EXPECT_EQ(second->getConfiguration(), nullptr);

  rapidjson::Document received = queries();
  ASSERT_TRUE(received.IsArray());
  ASSERT_EQ(received.Size(), 2u);
  const rapidjson::Value& query = received[0];
  EXPECT_STREQ(query["method"].GetString(), "POST");
  // The attributes travel as a string inside the JSON body, not as an object, so each of their
  // quotes arrives with a backslash before it. The space after each colon is kept as given.
  const std::string body = "{\"appConfigId\":\"" + name +
                           "\",\"clientAttributes\":\"{\\\"_platform\\\": \\\"\\\","
                           "\\\"deviceID\\\": \\\"d\\\"}\",\"lastSeenEntityTag\":\"\"}";
  EXPECT_EQ(query["body"].GetString(), body);

  // A multimap keeps a header that was sent twice, which a plain map would hide from the counts
  // below.
  std::multimap<std::string, std::string> headers;
  for (const rapidjson::Value& header : query["headers"].GetArray()) {
    headers.emplace(header[0].GetString(), header[1].GetString());
  }
  // Our agent, not the transport's.
  EXPECT_EQ(headers.count("User-Agent"), 1u);
  EXPECT_EQ(headers.find("User-Agent")->second, "Belvo-Cpp/1");
  EXPECT_EQ(headers.find("Content-Type")->second, "application/x-tvn-json-1.1");
  EXPECT_EQ(headers.find("X-Tvn-Target")->second,
            "RemoteConfigurationDistributionService.QueryConfiguration");
  EXPECT_EQ(headers.find("Content-Length")->second, std::to_string(body.size()));
  EXPECT_EQ(headers.count("X-Tvn-RequestId"), 1u);

  const std::string secondBody = received[1]["body"].GetString();
  EXPECT_NE(secondBody.find("\"lastSeenEntityTag\":\"" + kTag32 + "\""), std::string::npos);
}

TEST_F(RemoteConfigServiceTest, AnswersOverTheWire) {
  using test::Thrown;
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string extra;
    Thrown::Kind thrown;
    std::string message;
    // Seconds to wait, set for throttling alone. A usable number is taken as sent (120); a date or
    // a missing header gives 900, and other failures leave 0.
    int32_t retryAfter;
  };
  const Case cases[] = {
      {"429 seconds", 429, "", "&reply_retry_after=120", Thrown::kThrottle, "", 120},
      {"429 date", 429, "", "&reply_retry_after=" + percentEncoded("Wed, 21 Oct 2015 07:28:00 GMT"),
       Thrown::kThrottle, "", 900},
      {"429 none", 429, "", "", Thrown::kThrottle, "", 900},
      {"503", 503, "busy", "", Thrown::kNetwork, "Belvo Config Http Request, HTTP response : 503",
       0},
      {"204", 204, "", "", Thrown::kNetwork, "", 0},
      {"not JSON", 200, "<html>oops</html>", "", Thrown::kNetwork,
       "Invalid JSON response from the server", 0},
      {"bad tag", 200,
       "{\"updatedConfigurationAvailable\":true,\"entityTag\":\"short\",\"resultVariables\":\"{}"
       "\"}",
       "", Thrown::kPlain, "ETag size is invalid", 0},
  };
  ConfigurationFetcher fetcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case queues one reply and uses it up at once. A second query within a case would shift
    // the replies of the cases after it.
    push(c.status, c.body, c.extra);
    const Thrown thrown =
        test::thrownBy([&] { fetcher.fetch(test::uniqueResourceName(), "{}", ""); });
    EXPECT_EQ(thrown.kind, c.thrown);
    // Throttling has one fixed message whatever the reply held, so the table leaves the message of
    // those cases empty.
    EXPECT_EQ(thrown.message,
              c.thrown == Thrown::kThrottle ? "Request has been throttled" : c.message);
    EXPECT_EQ(thrown.retryAfter, c.retryAfter);
  }
  // One query per case: nothing was retried under the test's settings.
  EXPECT_EQ(queries().Size(), std::size(cases));
}

// Drives the updater step by step through each outcome and checks the delay it picks: 30 minutes
// after an answer, 15 after a first or second failure, 30 again after the third, and the service's
// own time when throttled.
TEST_F(RemoteConfigServiceTest, UpdaterSchedulesByOutcome) {
  setConfiguration(kTag32, settingsJson("remote"));
  ASSERT_TRUE(mDriver.start(std::make_shared<ConfigurationFetcher>()));
  EXPECT_EQ(mDriver.latestDelayText(), "00:00:00");

  ASSERT_TRUE(mDriver.runNextSync());  // a new configuration
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");
  EXPECT_EQ(Config::get<std::string>("zarnel.marker", ""), "remote");
  ASSERT_TRUE(mDriver.runNextSync());  // no change
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");

  // Three replies for three attempts. The first two failures shorten the wait to 15 minutes; the
  // third gives up and returns to the normal 30.
  for (int i = 0; i < 3; ++i) push(503, "down");
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:15:00");
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:15:00");
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");

  push(429, "", "&reply_retry_after=7");
  ASSERT_TRUE(mDriver.runNextSync());
  // The delay is at least the 7 seconds asked for, with less than 5 added. Its exact value is not
  // known in advance, so the expected log lines further down are built from this measured one.
  const pt::time_duration throttled = mDriver.posts.delay(mDriver.posts.count() - 1);
  EXPECT_GE(throttled, pt::seconds(7));
  EXPECT_LT(throttled, pt::seconds(12));

  // A changed configuration is delivered once its tag differs from the last.
  setConfiguration(kTag2, settingsJson("changed"));
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");
  EXPECT_EQ(Config::get<std::string>("zarnel.marker", ""), "changed");

  push(200, "{\"updatedConfigurationAvailable\":true,\"entityTag\":\"short\"}");
  // This sync ends in an exception and posts no successor. The last post is therefore run by hand,
  // with the clock moved 31 minutes on, past its 30-minute delay, and the count must stay as it
  // was.
  const size_t posts = mDriver.posts.count();
  mDriver.clock.advance(pt::minutes(31));
  mDriver.posts.run(posts - 1);
  // Stopping earlier would cancel the query instead.
  ASSERT_TRUE(mLog.waitFor("Belvo sync failed with exception", test::kTestWait));
  mDriver.updater->stop();  // joins the sync thread
  EXPECT_EQ(mDriver.posts.count(), posts);

  rapidjson::Document received = queries();
  // One modified, one unmodified, three 503, one throttled, one changed and one with a bad tag
  // make eight queries, at indexes 0 to 7.
  ASSERT_EQ(received.Size(), 8u);
  const auto tagSent = [&](rapidjson::SizeType index) {
    rapidjson::Document body;
    body.Parse(received[index]["body"].GetString());
    return std::string(body["lastSeenEntityTag"].GetString());
  };
  EXPECT_EQ(tagSent(0), "");
  EXPECT_EQ(tagSent(1), kTag32);
  // Neither the 503 replies nor the throttling touched the remembered tag: query 6, which fetches
  // the changed configuration, still sends the first one. Query 7 then sends the new one.
  EXPECT_EQ(tagSent(6), kTag32);
  EXPECT_EQ(tagSent(7), kTag2);

  const std::vector<std::string> messages = test::updaterMessages(mLog);
  const std::string throttledMs = std::to_string(throttled.total_milliseconds());
  // The whole sequence is compared, so a missing, extra or reordered line fails. The first two
  // failed attempts log "retrying" and no "Scheduling" line, although a sync is posted for them as
  // well.
  const std::vector<std::string> expected = {
      "Scheduling new sync to run in: 00:00:00",
      "Running belvo manager sync",
      "Received a modified belvo configuration",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Received an unmodified belvo configuration",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: Belvo Config Http Request, HTTP response : 503",
      "Belvo sync attempt 1 failed, retrying.",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: Belvo Config Http Request, HTTP response : 503",
      "Belvo sync attempt 2 failed, retrying.",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: Belvo Config Http Request, HTTP response : 503",
      "Unable to fetch configuration from Belvo after 3 attempts.",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Request to Belvo throttled - retry in " + throttledMs + " milliseconds...",
      "Scheduling new sync to run in: " + pt::to_simple_string(throttled),
      "Running belvo manager sync",
      "Received a modified belvo configuration",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Belvo sync failed with exception: ETag size is invalid",
  };
  EXPECT_EQ(messages, expected);
}

ServiceEndpoints deviceIds(const std::string& device) {
  // Only the device varies; it reaches the service as "deviceID" in the client attributes.
  return ServiceEndpoints("customer", "type", device, "MKT-US", "US", "1.0", false);
}

TEST_F(RemoteConfigServiceTest, EngineUpdaterAppliesAReceivedConfiguration) {
  // Atomic because the callback raises it on the application callback thread while the test reads
  // it on its own.
  std::atomic<int> modified{0};
  std::shared_ptr<Connection> subscription = Broker::subscribe(
      ConfigModifiedEvent::kName, [&](const AnyArgs&) { ++modified; },
      Dispatcher::kApplicationCallbackThread);
  // The engine's manager outlives a test and remembers its last tag. A tag used before could be
  // answered as unchanged, and then nothing would be applied.
  setConfiguration(freshEntityTag(mRun), settingsJson("remote"));
  const int64_t before = std::time(nullptr);

  // The settings carry no time of a last configuration: the first sync runs
  // at once, on its own thread started from the IO pool.
  Config::startConfigUpdater(ClientInfo{"1.0", "Linux", "desk", mTag}, deviceIds("engine-" + mTag));
  // The next sync is scheduled after the configuration has been applied. Draining the callback
  // pool after that lets the event's callback finish before the count is read.
  ASSERT_TRUE(mLog.waitFor("Scheduling new sync to run in: 00:30:00", test::kTestWait));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(modified, 1);

  EXPECT_EQ(Config::get<std::string>("zarnel.marker", ""), "remote");
  const int64_t stamped = Config::get<int64_t>(Config::kModifiedTimeKey, 0);
  // Both bounds are whole seconds from the same clock, so a sync within the same second gives
  // equal values; hence the inclusive comparisons.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, static_cast<int64_t>(std::time(nullptr)));
  const std::string file = settingsText();
  // settingsJson() puts no space after the colon, so this text was written out by the settings
  // store and is not the received text copied through.
  EXPECT_NE(file.find("\"marker\": \"remote\""), std::string::npos);
  EXPECT_NE(file.find(std::to_string(stamped)), std::string::npos);

  rapidjson::Document received = queries();
  ASSERT_EQ(received.Size(), 1u);
  rapidjson::Document body;
  body.Parse(received[0]["body"].GetString());
  EXPECT_STREQ(body["appConfigId"].GetString(), kRemoteConfigZOP);
  const std::string attributes = body["clientAttributes"].GetString();
  EXPECT_NE(attributes.find("\"deviceID\": \"engine-" + mTag + "\""), std::string::npos);
  EXPECT_NE(attributes.find("\"deviceCategory\": \"" + mTag + "\""), std::string::npos);
}

// The engine's shutdown order, with a query of the updater still waiting: the
// pools go first, then the settings store.
void shutDownPoolsAndSettings(const Dispatcher::PoolType (&pools)[3]) {
  // The HTTP client is left running on purpose: a query that ends during these calls was ended by
  // stopping the updater, not by closing the transport.
  for (Dispatcher::PoolType type : pools) Dispatcher::destroyPool(type);
  Dispatcher::shutdown();
  Config::shutdown();
}

// The stop cancelled the waiting query and its sync ended before the stop
// returned: the line is written on the sync's thread before it ends. A stop
// that gave up waiting (after its bounded time) would have returned without
// it, however fast or slow the machine.
void expectQueryCancelledByTheStop(const LogCapture& afterShutdown) {
  EXPECT_EQ(
      afterShutdown.containing(std::string(ConfigurationFetchHandler::kRequestName) + " cancelled")
          .size(),
      1u);
}

TEST_F(RemoteConfigServiceTest, ShutdownCancelsAQueryTheServiceHolds) {
  // The held reply is a complete, valid configuration with a new marker. Had the query not been
  // cancelled, it would be applied and the checks on the file and the log would notice.
  push(200,
       "{\"updatedConfigurationAvailable\":true,\"entityTag\":\"" + kTag32 +
           "\",\"resultVariables\":" + quoted(settingsJson("too late")) + "}",
       "&hold=1");
  Config::startConfigUpdater(ClientInfo{"1.0", "Linux", "desk", mTag}, deviceIds("engine-" + mTag));
  // The stop must meet a query already begun; without this wait it could come before the fetch and
  // there would be nothing to cancel.
  ASSERT_TRUE(mLog.waitFor("ConfigurationFetcher::fetch initiating", test::kTestWait));
  const std::string before = settingsText();

  // Created after the fetch has begun, so it holds just the lines written from the shutdown on.
  LogCapture afterShutdown;
  shutDownPoolsAndSettings(kPools);
  expectQueryCancelledByTheStop(afterShutdown);
  // Released after the stop has been checked, so the reply cannot be what ended the sync. The
  // checks that follow show that it changed nothing either.
  control("_release");
  Http::Client::shutdown();

  EXPECT_EQ(settingsText(), before);
  EXPECT_TRUE(afterShutdown.containing("Received a modified belvo configuration").empty());
  EXPECT_TRUE(afterShutdown.containing("Scheduling new sync").empty());
  // A cancelled query is a normal way to end and must not be logged as an error.
  for (const CapturedRecord& record : afterShutdown.records()) {
    EXPECT_NE(record.level, PlayerLogLevel::Error) << record.message;
  }
}

// A listener on the loopback interface that takes connections into its
// backlog and never accepts one: a query to it is sent and never answered.
class SilentListener {
 public:
  SilentListener() : mSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the system picks a free one, which getsockname() then reads
    // back. If a step fails the port stays 0, which the test checks before using it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mSocket < 0 || ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(mSocket, 8) != 0 ||
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    mPort = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (mSocket >= 0) ::close(mSocket);
  }
  // A copy would close the same descriptor a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return mPort; }

 private:
  int mSocket;
  int mPort = 0;
};

TEST_F(RemoteConfigServiceTest, ShutdownCancelsAQueryToAServiceThatNeverAnswers) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // Replaces the settings from SetUp(), so this query goes to the listener and leaves no record at
  // the test service. The log is the only evidence here.
  ASSERT_TRUE(mSettings.load("{\"zarnel\":{\"belvo\":{\"endpoint\":\"http://127.0.0.1:" +
                             std::to_string(silent.port()) + "/query\"}}}"));
  Config::startConfigUpdater(ClientInfo{"1.0", "Linux", "desk", mTag}, deviceIds("engine-" + mTag));
  ASSERT_TRUE(mLog.waitFor("ConfigurationFetcher::fetch initiating", test::kTestWait));

  LogCapture afterShutdown;
  shutDownPoolsAndSettings(kPools);
  expectQueryCancelledByTheStop(afterShutdown);
  Http::Client::shutdown();
  // Cancelling must not pass for a failed attempt, which would be logged and lead to another sync.
  EXPECT_TRUE(afterShutdown.containing("Failed to fetch belvo config").empty());
  EXPECT_TRUE(afterShutdown.containing("Scheduling new sync").empty());
}

}  // namespace
}  // namespace plenkor
