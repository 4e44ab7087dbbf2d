#include "NetworkTestSupport.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialBackoff.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/NetworkFailureRetryPolicy.h"
#include "network/NetworkStallEvents.h"
#include "network/NoRetryPolicy.h"
#include "network/StreamingRetryPolicy.h"
#include "network/TimeFunctions.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional/optional_io.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace plenkor {
namespace Http {
namespace {

Error failure(Error::Code code, Error::NetworkError kind = Error::NetworkError::kNone) {
  Error error(code);
  error.setNetworkError(kind);
  return error;
}

const Error kOk(Error::kNoError);
const Error kNetworkFailed(Error::kNetworkRequestFailed);

HeaderMap retryAfter(const std::string& value, const std::string& name = "Retry-After") {
  HeaderMap headers;
  headers.emplace(name, value);
  return headers;
}

// An HTTP date `offsetSeconds` from now.
std::string httpDateFromNow(int offsetSeconds) {
  const auto time =
      boost::posix_time::second_clock::universal_time() + boost::posix_time::seconds(offsetSeconds);
  std::ostringstream text;
  text.imbue(std::locale(std::locale::classic(),
                         new boost::posix_time::time_facet("%a, %d %b %Y %H:%M:%S GMT")));
  text << time;
  return text.str();
}

TEST(RetryPolicy, RetryAfterForms) {
  EXPECT_EQ(RetryPolicy::retryAfterMs(HeaderMap()), boost::none);
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("120")), boost::optional<int64_t>(120000));
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("120", "retry-after")),
            boost::optional<int64_t>(120000));
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("+7")), boost::optional<int64_t>(7000));
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("0")), boost::optional<int64_t>(0));
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("-5")), boost::optional<int64_t>(-5000));
  // Read as dates, which they are not.
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter(" 120")), boost::none);
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("12s")), boost::none);
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("99999999999")), boost::none);
  // A date before 1970 counts as no header.
  EXPECT_EQ(RetryPolicy::retryAfterMs(retryAfter("Mon, 01 Jan 1951 00:00:00 GMT")), boost::none);
  // A date that has passed gives a negative delay.
  const boost::optional<int64_t> past = RetryPolicy::retryAfterMs(retryAfter(httpDateFromNow(-60)));
  ASSERT_TRUE(past);
  EXPECT_LT(*past, 0);
  const boost::optional<int64_t> future =
      RetryPolicy::retryAfterMs(retryAfter(httpDateFromNow(60)));
  ASSERT_TRUE(future);
  EXPECT_GT(*future, 0);
  EXPECT_LE(*future, 60000);
  // Only the first value counts.
  HeaderMap two = retryAfter("3");
  two.emplace("RETRY-AFTER", "9");
  EXPECT_EQ(RetryPolicy::retryAfterMs(two), boost::optional<int64_t>(3000));
}

TEST(RetryPolicy, RetryableStatuses) {
  NoRetryPolicy policy;
  for (uint16_t status : {429, 500, 503, 599, 65535})
    EXPECT_TRUE(policy.isRetryableStatus(status)) << status;
  for (uint16_t status : {0, 200, 404, 428, 430, 499})
    EXPECT_FALSE(policy.isRetryableStatus(status)) << status;
}

TEST(RetryPolicy, BaseAnswers) {
  NoRetryPolicy policy;
  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 503));
  EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 0);
  EXPECT_FALSE(policy.retriesOnNetworkFailure());
  EXPECT_FALSE(policy.shouldAbort(kNetworkFailed, 0));
  policy.onGiveUp();
}

TEST(RetryPolicy, PartialContentFailureSwapsInANoRetryPolicy) {
  std::unique_ptr<RetryPolicy> policy = std::make_unique<ExponentialRetryPolicy>(3000, 120000, 3);
  RetryPolicy* original = policy.get();
  policy->adjustForError(policy, Error(Error::kNetworkRequestFailed));
  EXPECT_EQ(policy.get(), original);
  policy->adjustForError(policy, Error(Error::kPartialContentResponseFailed));
  ASSERT_NE(policy.get(), original);
  EXPECT_NE(dynamic_cast<NoRetryPolicy*>(policy.get()), nullptr);
  EXPECT_FALSE(policy->shouldRetry(Error(Error::kPartialContentResponseFailed), 503));
  EXPECT_EQ(policy->retryDelayMs(HeaderMap()), 0);
}

TEST(ExponentialBackoff, DelaysGrowAndAreCappedAtTheMaximumTime) {
  const int64_t bounds[] = {3000, 9000, 21000, 45000, 93000, 120000, 120000, 120000};
  for (int run = 0; run < 200; ++run) {
    ExponentialBackoff backoff(3000, 120000, 8);
    for (int64_t bound : bounds) {
      ASSERT_TRUE(backoff.canRetry());
      const int64_t delay = backoff.nextDelayMs();
      EXPECT_GE(delay, 0);
      EXPECT_LT(delay, bound);
    }
    EXPECT_FALSE(backoff.canRetry());
    EXPECT_EQ(backoff.retryCount(), 8);
  }
}

TEST(ExponentialBackoff, NoRetriesAllowedMeansNone) {
  ExponentialBackoff backoff(3000, 120000, 0);
  EXPECT_FALSE(backoff.canRetry());
}

TEST(ExponentialRetryPolicy, DefaultsAllowThreeRetriesOfRetryableStatuses) {
  ExponentialRetryPolicy policy;
  EXPECT_EQ(policy.backoff().maxRetries(), 3);
  EXPECT_EQ(policy.backoff().maxTime(), 120000.0);
  EXPECT_EQ(policy.backoff().baseInterval(), 3000);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(policy.shouldRetry(kOk, 503)) << attempt;
    const int64_t delay = policy.retryDelayMs(HeaderMap());
    EXPECT_GE(delay, 0);
  }
  EXPECT_FALSE(policy.shouldRetry(kOk, 503));
}

TEST(ExponentialRetryPolicy, DecisionTable) {
  struct Case {
    Error error;
    uint16_t status;
    bool expected;
  } cases[] = {
      {kOk, 503, true},
      {kOk, 429, true},
      {kOk, 500, true},
      {kNetworkFailed, 502, true},
      {failure(Error::kNetworkRequestFailed, Error::NetworkError::kTimeout), 503, true},
      {kOk, 404, false},
      {kOk, 200, false},
      // A transport failure without a response is never retried here.
      {kNetworkFailed, 0, false},
      {failure(Error::kNetworkRequestFailed, Error::NetworkError::kConnectionLost), 0, false},
      {failure(Error::kNetworkRequestCancelled, Error::NetworkError::kCancelled), 503, false},
      {failure(Error::kNetworkRequestFailed, Error::NetworkError::kBadUrl), 503, false},
      {failure(Error::kNetworkRequestFailed, Error::NetworkError::kHostNotResolved), 500, false},
      {failure(Error::kNetworkRequestFailed, Error::NetworkError::kSSLError), 503, false},
  };
  for (const Case& c : cases) {
    ExponentialRetryPolicy policy(3000, 120000, 3);
    EXPECT_EQ(policy.shouldRetry(c.error, c.status), c.expected) << c.error << " " << c.status;
  }
}

TEST(ExponentialRetryPolicy, RetryAfterDelaysDoNotCount) {
  ExponentialRetryPolicy policy(3000, 120000, 3);
  EXPECT_EQ(policy.retryDelayMs(retryAfter("120")), 120000);
  EXPECT_EQ(policy.retryDelayMs(retryAfter("121")), -1);
  EXPECT_EQ(policy.retryDelayMs(retryAfter("0")), 0);
  EXPECT_EQ(policy.retryDelayMs(retryAfter("-5")), -5000);
  EXPECT_LT(policy.retryDelayMs(retryAfter(httpDateFromNow(-30))), 0);
  EXPECT_EQ(policy.backoff().retryCount(), 0);
  // Unreadable values fall back to the counted back-off.
  const int64_t first = policy.retryDelayMs(retryAfter(" 120"));
  EXPECT_GE(first, 0);
  EXPECT_LT(first, 3000);
  EXPECT_EQ(policy.backoff().retryCount(), 1);
  const int64_t second = policy.retryDelayMs(retryAfter("12s"));
  EXPECT_LT(second, 9000);
  EXPECT_EQ(policy.backoff().retryCount(), 2);
  policy.retryDelayMs(retryAfter("Mon, 01 Jan 1951 00:00:00 GMT"));
  EXPECT_EQ(policy.backoff().retryCount(), 3);
}

TEST(ExponentialRetryPolicy, SubclassCanWidenTheRetryableStatuses) {
  class AlsoNotFound : public ExponentialRetryPolicy {
   public:
    AlsoNotFound() : ExponentialRetryPolicy(1000, 30000, 3) {}
    bool isRetryableStatus(uint16_t status) override {
      return status == 404 || ExponentialRetryPolicy::isRetryableStatus(status);
    }
  };
  AlsoNotFound policy;
  EXPECT_TRUE(policy.shouldRetry(kOk, 404));
}

// A loss is asked again at once the first time, then every 3 s.
TEST(NetworkFailureRetryPolicy, DefaultsRetryNetworkFailures200TimesFirstAtOnceThenEvery3Seconds) {
  NetworkFailureRetryPolicy policy;
  EXPECT_TRUE(policy.retriesOnNetworkFailure());
  EXPECT_EQ(policy.retryInterval(), 3000);
  EXPECT_EQ(policy.maxRetries(), 200u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The status is not looked at.
    ASSERT_TRUE(policy.shouldRetry(kNetworkFailed, attempt % 2 ? 0 : 503)) << attempt;
    ASSERT_EQ(policy.retryDelayMs(retryAfter("1")), attempt == 0 ? 0 : 3000) << attempt;
  }
  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 0));
  EXPECT_EQ(policy.retryCount(), 200u);
}

// A connection that was made and then lost is asked again at once the first
// time, the peer having answered just now; an outage (no connection could
// be made, no network) is not back a moment later and waits the interval
// from the first retry on. A loss after an outage is asked again at once,
// once for the request.
TEST(NetworkFailureRetryPolicy, ALostConnectionIsAskedAgainAtOnceAndAnOutageWaits) {
  using Kind = Error::NetworkError;
  const struct {
    const char* name;
    std::vector<std::pair<Kind, uint16_t>> failures;
    std::vector<int64_t> delays;
  } cases[] = {
      {"closed after the headers",
       {{Kind::kConnectionLost, 200}, {Kind::kConnectionLost, 200}},
       {0, 3000}},
      {"reset before any answer",
       {{Kind::kConnectionLost, 0}, {Kind::kConnectionLost, 0}},
       {0, 3000}},
      {"silent past the limit", {{Kind::kTimeout, 0}, {Kind::kTimeout, 0}}, {0, 3000}},
      {"refused", {{Kind::kConnectFailed, 0}, {Kind::kConnectFailed, 0}}, {3000, 3000}},
      {"no network", {{Kind::kNoInternet, 0}, {Kind::kDataDisabled, 0}}, {3000, 3000}},
      {"refused, then lost after the headers",
       {{Kind::kConnectFailed, 0}, {Kind::kConnectionLost, 206}, {Kind::kConnectionLost, 206}},
       {3000, 0, 3000}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    NetworkFailureRetryPolicy policy;
    for (size_t i = 0; i < each.failures.size(); ++i) {
      ASSERT_TRUE(policy.shouldRetry(failure(Error::kNetworkRequestFailed, each.failures[i].first),
                                     each.failures[i].second));
      EXPECT_EQ(policy.retryDelayMs(HeaderMap()), each.delays[i]) << "retry " << i + 1;
    }
  }
  // Inside the streaming policy the same: a refused connection waits.
  StreamingRetryPolicy streaming(60000);
  ASSERT_TRUE(
      streaming.shouldRetry(failure(Error::kNetworkRequestFailed, Kind::kConnectFailed), 0));
  EXPECT_EQ(streaming.retryDelayMs(HeaderMap()), 3000);
}

TEST(NetworkFailureRetryPolicy, OnlyNetworkFailuresAreRetried) {
  NetworkFailureRetryPolicy policy;
  EXPECT_FALSE(policy.shouldRetry(kOk, 503));
  EXPECT_FALSE(policy.shouldRetry(Error(Error::kNetworkRequestCancelled), 0));
  EXPECT_FALSE(policy.shouldRetry(Error(Error::kPartialContentResponseFailed), 206));
  EXPECT_TRUE(
      policy.shouldRetry(failure(Error::kNetworkRequestFailed, Error::NetworkError::kTimeout), 0));
  // An untrusted peer stays untrusted: told at once, not after minutes of retries.
  EXPECT_FALSE(
      policy.shouldRetry(failure(Error::kNetworkRequestFailed, Error::NetworkError::kSSLError), 0));
}

TEST(StreamingRetryPolicy, DecisionTable) {
  {
    StreamingRetryPolicy policy(60000);
    EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 0) << "no policy chosen yet";
    EXPECT_FALSE(policy.retriesOnNetworkFailure());
    EXPECT_FALSE(policy.shouldRetry(kOk, 200));
    EXPECT_FALSE(policy.shouldRetry(kOk, 404));
    EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 0) << "a success chooses nothing";
  }
  {
    StreamingRetryPolicy policy(60000);
    EXPECT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
    EXPECT_TRUE(policy.retriesOnNetworkFailure());
    EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 0) << "a first loss is asked again at once";
    EXPECT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
    EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 3000);
    // A later success leaves the choice as it was.
    EXPECT_FALSE(policy.shouldRetry(kOk, 200));
    EXPECT_TRUE(policy.retriesOnNetworkFailure());
  }
  {
    StreamingRetryPolicy policy(60000);
    EXPECT_TRUE(policy.shouldRetry(kOk, 503));
    EXPECT_FALSE(policy.retriesOnNetworkFailure());
    const int64_t delay = policy.retryDelayMs(HeaderMap());
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, 3000);
    EXPECT_EQ(policy.retryDelayMs(retryAfter("30")), 30000);
    EXPECT_EQ(policy.retryDelayMs(retryAfter("121")), -1)
        << "beyond the back-off's own maximum time";
    // Cut to the time left before the deadline.
    const int64_t cut = policy.retryDelayMs(retryAfter("100"));
    EXPECT_GT(cut, 0);
    EXPECT_LE(cut, 60000);
  }
  {
    StreamingRetryPolicy policy(60000);
    // A retryable status with a kind that is never retried.
    EXPECT_FALSE(policy.shouldRetry(
        failure(Error::kNetworkRequestCancelled, Error::NetworkError::kCancelled), 503));
    // Status 0 with another failure goes to the network-failure policy, which refuses.
    EXPECT_FALSE(policy.shouldRetry(Error(Error::kNetworkRequestCancelled), 0));
    EXPECT_TRUE(policy.retriesOnNetworkFailure());
  }
}

TEST(StreamingRetryPolicy, BackoffBudgetEndsTheRetries) {
  StreamingRetryPolicy policy(600000);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(policy.shouldRetry(kOk, 500));
    policy.retryDelayMs(HeaderMap());
  }
  EXPECT_FALSE(policy.shouldRetry(kOk, 500));
  // The network-failure policy has its own budget.
  EXPECT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
}

TEST(StreamingRetryPolicy, NoTimeLeftGrantsNotEvenTheFirstRetry) {
  // A deadline already behind the first decision allows no retry at all,
  // of a network failure or of a server error.
  StreamingRetryPolicy policy(-1);
  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 0));
  EXPECT_FALSE(policy.shouldRetry(kOk, 503));
  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 0));
}

TEST(StreamingRetryPolicy, DelayIsTheSmallerOfPolicyDelayAndTimeLeft) {
  StreamingRetryPolicy policy(1000);
  ASSERT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
  EXPECT_EQ(policy.retryDelayMs(HeaderMap()), 0);
  ASSERT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
  const int64_t delay = policy.retryDelayMs(HeaderMap());
  EXPECT_LE(delay, 1000);
  EXPECT_GT(delay, 0);
}

// Each attempt's deadline by the request's kind, at the default settings: a
// media segment's is the segment deadline, a small answer's (a manifest, a
// playlist, a key, the remote configuration) the request deadline, with the
// same retries. Only a segment is given up when too slow to arrive in time.
TEST(StreamingRetryPolicy, AttemptDeadlinesFollowTheRequestsKind) {
  StreamingRetryPolicy segment(0);
  const std::unique_ptr<StreamingRetryPolicy> small = makeSmallAnswerStreamingRetryPolicy();
  EXPECT_EQ(segment.attemptDeadlineMs(), 120000);
  EXPECT_EQ(small->attemptDeadlineMs(), 60000);
  EXPECT_EQ(small->maxTime(), segment.maxTime());
  EXPECT_TRUE(small->shouldRetry(kOk, 503));
  EXPECT_FALSE(small->givesUpOnHopelessPace());
}

TEST(StreamingRetryPolicy, MaximumTimeComesFromTheSettingsWhenZero) {
  EXPECT_EQ(StreamingRetryPolicy(0).maxTime(), 180000);
  EXPECT_EQ(StreamingRetryPolicy(4321).maxTime(), 4321);
  EXPECT_EQ(DownloadRetryPolicy().maxTime(), 60000);
}

// Each deadline setting bounds its own road alone: the streaming key the
// streamed requests' retries, the download key the downloads'.
TEST(StreamingRetryPolicy, EachDeadlineSettingDrivesOnlyItsOwnRoad) {
  const struct {
    const char* name;
    std::string settings;
    bool streamingRetriesLoss;
    bool downloadRetriesLoss;
    int64_t streamingMaxTime;
    int64_t downloadMaxTime;
  } cases[] = {
      {"defaults", "{}", true, true, 180000, 60000},
      {"no streaming retries",
       R"({"zarnel":{"network":{"retryPolicy":{"streaming":{"maxTimeMS":0}}}}})", false, true, 0,
       60000},
      {"a short streaming deadline",
       R"({"zarnel":{"network":{"retryPolicy":{"streaming":{"maxTimeMS":45000}}}}})", true, true,
       45000, 60000},
      {"a short download deadline",
       R"({"zarnel":{"network":{"retryPolicy":{"download":{"maxTimeMS":1}}}}})", true, true, 180000,
       1},
      // 0 is a deadline of its own, not the streaming one, and it grants not
      // even a first retry.
      {"no download retries",
       R"({"zarnel":{"network":{"retryPolicy":{"download":{"maxTimeMS":0}}}}})", true, false,
       180000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedSettings settings(c.settings);
    EXPECT_EQ(StreamingRetryPolicy(0).shouldRetry(kNetworkFailed, 0), c.streamingRetriesLoss);
    EXPECT_EQ(DownloadRetryPolicy().shouldRetry(kNetworkFailed, 0), c.downloadRetriesLoss);
    EXPECT_EQ(DownloadRetryPolicy().shouldRetry(kOk, 503), c.downloadRetriesLoss);
    EXPECT_EQ(StreamingRetryPolicy(0).maxTime(), c.streamingMaxTime);
    EXPECT_EQ(DownloadRetryPolicy().maxTime(), c.downloadMaxTime);
  }
}

// With real pools: the stall monitor's time-out reaches every network-failure
// policy through the Broker on the main pool.
class RetryPolicyOnPools : public test::BrokerFixture {};

TEST_F(RetryPolicyOnPools, StallTimeoutStopsNetworkFailureRetriesForGood) {
  NetworkFailureRetryPolicy policy;
  StreamingRetryPolicy streaming(600000);
  ASSERT_TRUE(policy.shouldRetry(kNetworkFailed, 0));
  ASSERT_TRUE(streaming.shouldRetry(kNetworkFailed, 0));

  NetworkStallTimeoutEvent::publish();
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));

  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 0));
  EXPECT_FALSE(streaming.shouldRetry(kNetworkFailed, 0));
  // Server errors still go to the back-off.
  EXPECT_TRUE(streaming.shouldRetry(kOk, 503));

  // A policy made after the time-out starts unstopped.
  NetworkFailureRetryPolicy later;
  EXPECT_TRUE(later.shouldRetry(kNetworkFailed, 0));
}

TEST_F(RetryPolicyOnPools, QueuedStallTimeoutDoesNotReachADestroyedPolicy) {
  test::Gate gate;
  Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  {
    NetworkFailureRetryPolicy policy;
    // Queued behind the gate while the policy still exists.
    NetworkStallTimeoutEvent::publish();
  }
  gate.open();
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
}

TEST_F(RetryPolicyOnPools, HandlerOnStoppedPolicyIsDirect) {
  NetworkFailureRetryPolicy policy;
  policy.onNetworkStallTimeout();
  EXPECT_FALSE(policy.shouldRetry(kNetworkFailed, 0));
}

}  // namespace
}  // namespace Http
}  // namespace plenkor
