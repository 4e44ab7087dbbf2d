// The account service client against the loopback account service: the
// requests it builds and how each kind of answer ends.
#include "services/AccountServiceTestSupport.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "http/HttpTestSupport.h"
#include "network/NoRetryPolicy.h"
#include "services/Authenticator.h"
#include "services/Kolvast.h"
#include "services/OauthStrategy.h"
#include "support/LogCapture.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The one outcome of a call: the values or the error, and how many came.
struct Outcome {
  // Guards the members below, since the callbacks may run on another thread than the waiting test.
  std::mutex mutex;
  std::condition_variable arrived;
  int calls = 0;
  // An empty optional means that its callback never ran, which lets a test tell a missing answer
  // from one with false or empty values.
  std::optional<std::tuple<bool, bool, bool>> benefits;
  std::optional<std::tuple<std::string, std::string, std::string>> home;
  std::optional<Error> failure;

  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at the count, so a callback that came before the wait is not missed and
    // a spurious wakeup does not end it. The result is false when the timeout passes with no call.
    return arrived.wait_for(lock, kPoolTimeout, [this] { return calls > 0; });
  }
  void record(const std::function<void()>& store) {
    std::lock_guard<std::mutex> lock(mutex);
    // The value is stored before the count goes up, both under the lock, so a waiter that sees a
    // call also sees its result. The function passed in must not call wait() or record() on the
    // same outcome, because the mutex is not recursive.
    store();
    ++calls;
    arrived.notify_all();
  }
};

class KolvastTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the rest of the
    // setup has to be skipped explicitly.
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    mAccount = std::make_unique<AccountService>(service(), "kolvast");
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the authenticator first, then the loopback
    // fixture.
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // Built anew on each call from the current mAccount, so a test that replaces the service gets
  // the matching addresses. The two endpoints and the two target prefixes differ, which lets a
  // recorded request show which pair it used.
  ServiceEndpoints endpoints() const {
    ServiceEndpoints endpoints("customer-7", "device-type-7", "device-7", "MKT-US", "US", "1.0",
                               false);
    endpoints.kolvastEndpoint = URI(mAccount->endpoint());
    endpoints.kolvastTargetValuePrefix = "test.Account.";
    endpoints.kolvastGlobalEndpoint = URI(mAccount->globalEndpoint());
    endpoints.kolvastGlobalTargetValuePrefix = "test.Global.";
    return endpoints;
  }

  // Makes one benefits call and blocks until a callback has run or the timeout has passed. The
  // callbacks share ownership of the outcome, so one that arrives after the timeout still writes
  // to live memory.
  std::shared_ptr<Outcome> benefits(const ServiceEndpoints& from) {
    auto outcome = std::make_shared<Outcome>();
    // The client is a temporary that is gone before the wait begins, so the call has to finish
    // without it. With the no-retry policy a single failed answer ends the call instead of leading
    // to another request.
    Kolvast(from).retrieveBenefits(
        [outcome](bool a, bool b, bool c) {
          // Capturing by reference is fine for the inner function, because record() runs it before
          // returning.
          outcome->record([&] { outcome->benefits = std::make_tuple(a, b, c); });
        },
        [outcome](const Error& error) { outcome->record([&] { outcome->failure = error; }); },
        std::make_unique<Http::NoRetryPolicy>());
    // A non-fatal check, since the fatal ones cannot be used in a function that returns a value.
    // After a timeout the count stays 0, and the callers' own checks on the outcome fail as well.
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }
  // Works like benefits(), but for the customer home. The three strings are kept in the order in
  // which the callback receives them.
  std::shared_ptr<Outcome> home(const ServiceEndpoints& from) {
    auto outcome = std::make_shared<Outcome>();
    Kolvast(from).retrieveCustomerHome(
        [outcome](const std::string& m, const std::string& t, const std::string& c) {
          outcome->record([&] { outcome->home = std::make_tuple(m, t, c); });
        },
        [outcome](const Error& error) { outcome->record([&] { outcome->failure = error; }); },
        std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }

  // Held by pointer so that a test can put a new service in its place between cases.
  std::unique_ptr<AccountService> mAccount;
};

TEST_F(KolvastTest, RequestsCarryTheFixedHeadersAndTheCustomerOnlyWhereNeeded) {
  // Without credentials the home request has to name the customer; with a token the "customerId"
  // member is left out.
  const struct {
    bool credentials;
    const char* homeBody;
  } cases[] = {
      {false, R"({"customerId":"customer-7","deviceType":"device-type-7","deviceId":"device-7"})"},
      {true, R"({"deviceType":"device-type-7","deviceId":"device-7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    // A new service for each case, so that its list of requests holds just the two made below.
    mAccount = std::make_unique<AccountService>(service(), "kolvast-request");
    // A null strategy stands for no credentials and also replaces whatever an earlier case has
    // set.
    Authenticator::setStrategy(c.credentials ? std::make_unique<OauthStrategy>("token-7")
                                             : nullptr);
    // Each helper waits for its outcome, so the requests are recorded in this order and can be
    // picked out by index below.
    home(endpoints());
    benefits(endpoints());

    // The references below point into this document, so it has to stay alive until the end of the
    // case.
    const rapidjson::Document entries = mAccount->requests();
    ASSERT_EQ(2u, entries.Size());
    const rapidjson::Value& homeRequest = entries[0];
    const rapidjson::Value& benefitsRequest = entries[1];
    EXPECT_STREQ(("/account/" + mAccount->tag() + "/global/retrieveCustomerHome").c_str(),
                 homeRequest["target"].GetString());
    EXPECT_STREQ(("/account/" + mAccount->tag() + "/isAccountValid").c_str(),
                 benefitsRequest["target"].GetString());
    EXPECT_EQ("test.Global.retrieveCustomerHome",
              AccountService::header(homeRequest, "X-Tvn-Target"));
    EXPECT_EQ("test.Account.isAccountValid",
              AccountService::header(benefitsRequest, "X-Tvn-Target"));
    // Compared as text, so the order of the members and the absence of spaces matter too.
    EXPECT_STREQ(c.homeBody, homeRequest["body"].GetString());
    // The benefits request names the customer with or without credentials.
    EXPECT_STREQ(
        R"({"customerId":"customer-7","deviceType":"device-type-7","deviceId":"device-7","verbose":true})",
        benefitsRequest["body"].GetString());
    for (const rapidjson::Value* entry : {&homeRequest, &benefitsRequest}) {
      EXPECT_STREQ("POST", (*entry)["method"].GetString());
      EXPECT_EQ("tvn-1.0", AccountService::header(*entry, "Content-Encoding"));
      EXPECT_EQ("application/json, text/javascript, */*", AccountService::header(*entry, "Accept"));
      EXPECT_EQ("application/json; charset=UTF-8", AccountService::header(*entry, "Content-Type"));
      EXPECT_EQ("Zarnel/1.1.1.1", AccountService::header(*entry, "User-Agent"));
      // The expected length comes from the recorded body; for the home request with credentials
      // that is 52.
      EXPECT_EQ(std::to_string(std::string((*entry)["body"].GetString()).size()),
                AccountService::header(*entry, "Content-Length"));
      // "<absent>" is what the lookup gives for a header that was not sent.
      EXPECT_EQ(c.credentials ? "token-7" : "<absent>",
                AccountService::header(*entry, "x-tvn-access-token"));
    }
  }
}

TEST_F(KolvastTest, OnlyTheStringTrueGrantsABenefit) {
  // The expected flags follow the order of the names in the first row. In the second row the JSON
  // value true and the string "TRUE" both count as false, and only the exact string "true" grants;
  // in the last row absent members count as false.
  const struct {
    const char* benefits;
    std::tuple<bool, bool, bool> expected;
  } cases[] = {
      {R"({"TAVOR_MUSIC_CONTENT_ACCESS":"true","QUENDRAL_PLAYBACK_ACCESS":"false","QUENDRAL_TOLMIR_ACCESS":"false"})",
       {true, false, false}},
      {R"({"TAVOR_MUSIC_CONTENT_ACCESS":true,"QUENDRAL_PLAYBACK_ACCESS":"TRUE","QUENDRAL_TOLMIR_ACCESS":"true"})",
       {false, false, true}},
      {R"({"QUENDRAL_PLAYBACK_ACCESS":"true","QUENDRAL_TOLMIR_ACCESS":1})", {false, true, false}},
      {"{}", {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.benefits);
    mAccount->setBenefits(c.benefits);
    const auto outcome = benefits(endpoints());
    EXPECT_EQ(1, outcome->calls);
    EXPECT_FALSE(outcome->failure);
    // The fallback is all true, which no row expects, so a call without an answer cannot pass by
    // accident.
    EXPECT_EQ(c.expected, outcome->benefits.value_or(std::make_tuple(true, true, true)));
  }
}

TEST_F(KolvastTest, HomeAnswersGiveTheThreeStringsInOrder) {
  // These values differ from the ones in endpoints(), so they can only have come from the answer.
  mAccount->setHome("MKT-GB", "GB", "customer-gb");
  const auto outcome = home(endpoints());
  EXPECT_EQ(1, outcome->calls);
  EXPECT_EQ(std::make_tuple(std::string("MKT-GB"), std::string("GB"), std::string("customer-gb")),
            outcome->home.value_or(std::make_tuple(std::string(), std::string(), std::string())));
}

TEST_F(KolvastTest, FailedAnswersEndInTheirErrorAndLogWhy) {
  const struct {
    const char* name;
    const char* operation;
    // A service error in the body wins over the status: 404 with "__type" ends as throttling,
    // while 404 or 503 with a plain page ends as service unavailable. With status 200 an
    // unreadable body is a parse error.
    int status;
    // Some expected log texts state the size of the body, so changing one means changing the
    // other: {"customerAccount":{}} has 22 bytes.
    const char* body;
    Error::Code expected;
    // A piece of text that must be logged exactly once, or null where the row checks no such text.
    const char* logged;
  } cases[] = {
      // Answers that are no object at all have no members to look up.
      {"home as an array", "retrieveCustomerHome", 200, "[]", Error::kUnrecognizedResponseStructure,
       "had an unexpected structure: retrieveCustomerHome answer of 2 bytes: the root is no "
       "object"},
      {"home as a number", "retrieveCustomerHome", 200, "42", Error::kUnrecognizedResponseStructure,
       "had an unexpected structure: retrieveCustomerHome answer of 2 bytes: the root is no "
       "object"},
      {"benefits as an array", "isAccountValid", 200, "[]", Error::kUnrecognizedResponseStructure,
       "had an unexpected structure: isAccountValid answer of 2 bytes: the root is no object"},
      {"benefits as a number", "isAccountValid", 200, "42", Error::kUnrecognizedResponseStructure,
       "had an unexpected structure: isAccountValid answer of 2 bytes: the root is no object"},
      {"missing account even with a home", "retrieveCustomerHome", 200,
       R"({"accountExists":false,"marketplaceId":"MKT-US","musicTerritory":"US","customerId":"c"})",
       Error::kAccountNotFound, nullptr},
      {"home without customer id", "retrieveCustomerHome", 200,
       R"({"accountExists":true,"marketplaceId":"MKT-US","musicTerritory":"US"})",
       Error::kUnrecognizedResponseStructure,
       "Kolvast Service response for api: retrieveCustomerHome had an unexpected structure: "},
      {"home value of the wrong type", "retrieveCustomerHome", 200,
       R"({"marketplaceId":"MKT-US","musicTerritory":"US","customerId":7})",
       Error::kUnrecognizedResponseStructure, "had an unexpected structure: "},
      {"service error", "retrieveCustomerHome", 400,
       R"({"__type":"com.test#ThrottlingException","message":"slow down"})",
       Error::kThrottlingError, "Service response for api: retrieveCustomerHome had an error: "},
      {"benefits missing", "isAccountValid", 200, R"({"customerAccount":{}})",
       Error::kUnrecognizedResponseStructure,
       "Kolvast Service response for api: isAccountValid had an unexpected structure: "
       "isAccountValid answer of 22 bytes: a member it needs is missing or of the wrong type"},
      {"benefits not an object", "isAccountValid", 200,
       R"({"customerAccount":{"customerBenefits":"true"}})", Error::kUnrecognizedResponseStructure,
       "had an unexpected structure: "},
      {"empty body", "isAccountValid", 200, "", Error::kJSONParseError,
       "Kolvast JSON response for isAccountValid had Parse failure: The document is empty."},
      {"text after the value", "retrieveCustomerHome", 200, "{} x", Error::kJSONParseError,
       "Kolvast JSON response for retrieveCustomerHome had Parse failure: The document root must "
       "not be "
       "followed by other values. (4 bytes)"},
      // The status names the cause of an error page.
      {"server error page", "isAccountValid", 503, "Service Unavailable",
       Error::kServiceUnavailable, nullptr},
      // No service at that address: not a parse failure of its page.
      {"page not found", "retrieveCustomerHome", 404, "<html><body>Not Found</body></html>",
       Error::kServiceUnavailable, nullptr},
      {"not found with the service's error", "isAccountValid", 404,
       R"({"__type":"com.test#ThrottlingException","message":"slow down"})",
       Error::kThrottlingError, nullptr},
      {"server error with the service's error", "retrieveCustomerHome", 500,
       R"({"__type":"com.test#ThrottlingException","message":"slow down"})",
       Error::kThrottlingError, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has to be queued before the call that will receive it.
    mAccount->push(c.operation, c.status, c.body);
    // Opened anew for each row and before the call, so the counts below cover this row alone.
    LogCapture log;
    const bool isHome = std::string(c.operation) == "retrieveCustomerHome";
    const auto outcome = isHome ? home(endpoints()) : benefits(endpoints());
    EXPECT_EQ(1, outcome->calls);
    // Fatal, because the next check reads the error out of the optional.
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(c.expected, outcome->failure->getCode());
    if (c.logged != nullptr) {
      EXPECT_EQ(1u, log.containing(c.logged).size()) << c.logged;
    }
    // Whatever error the row ends in, the answer itself is logged once with its HTTP status.
    EXPECT_EQ(1u, log.containing(std::string("Kolvast Response for api: ") + c.operation +
                                 " is: [HTTP Status: " + std::to_string(c.status))
                      .size());
  }
}

TEST_F(KolvastTest, ATransportFailureIsReportedWithoutParsing) {
  // Both endpoints are redirected, because the home call uses the global one and the benefits call
  // the other. Nothing is expected to listen on port 1, so the connection itself fails and no HTTP
  // answer exists.
  ServiceEndpoints closed = endpoints();
  closed.kolvastEndpoint = URI("http://127.0.0.1:1/");
  closed.kolvastGlobalEndpoint = URI("http://127.0.0.1:1/");
  for (bool isHome : {true, false}) {
    SCOPED_TRACE(isHome);
    LogCapture log;
    const auto outcome = isHome ? home(closed) : benefits(closed);
    EXPECT_EQ(1, outcome->calls);
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(Error::kNetworkRequestFailed, outcome->failure->getCode());
    EXPECT_TRUE(log.containing("Parse failure").empty());
    // This wording belongs to the messages about a service error or an unexpected structure, both
    // of which need an answer to look at.
    EXPECT_TRUE(log.containing("response for api").empty());
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
