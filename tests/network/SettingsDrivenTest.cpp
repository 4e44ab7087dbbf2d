// The HTTP layer's settings, read through a real settings store.
#include "network/BufferedBodyAdapter.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/HttpFunctions.h"
#include "network/NetworkFailureRetryPolicy.h"
#include "network/StreamingRetryPolicy.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace Http {
namespace {

using test::ScopedSettings;

// {"zarnel":{"network":{...}}} around the given members.
std::string networkSettings(const std::string& members) {
  // The members are spliced in as raw JSON, separated by commas and without outer braces. An empty
  // string gives an empty "network" object, so every setting keeps its default.
  return "{\"zarnel\":{\"network\":{" + members + "}}}";
}

const Error kNetworkFailure(Error::kNetworkRequestFailed);

// Counts the retries a network-failure policy grants before it refuses.
uint32_t grantedRetries(NetworkFailureRetryPolicy& policy) {
  // The cap of 100000 ends the loop should a policy never refuse; the caller's comparison then
  // fails instead of the test hanging. Counting uses up the policy's budget, so each policy can be
  // counted only once.
  uint32_t granted = 0;
  while (policy.shouldRetry(kNetworkFailure, 0) && granted < 100000) {
    // Each granted retry is paired with a request for its delay, as a real retry would be. The
    // value is dropped, so nothing waits.
    policy.retryDelayMs(HeaderMap());
    ++granted;
  }
  return granted;
}

// The division rounds down: 600000 / 7000 gives 85 and 45000 / 3000 gives 15, while 4999 / 5000
// leaves no retry at all. A negative maximum time must also give 0 and not wrap to a huge unsigned
// count.
TEST(NetworkFailureRetryPolicySettings, RetryBudgetIsMaximumTimeOverInterval) {
  struct Case {
    const char* members;
    int64_t interval;
    uint32_t retries;
  } cases[] = {
      {"\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":7000}}", 7000, 85},
      {"\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":5000},\"streaming\":{\"maxTimeMS\":4999}"
       "}",
       5000, 0},
      {"\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":1000},\"streaming\":{\"maxTimeMS\":-5000}"
       "}",
       1000, 0},
      {"\"retryPolicy\":{\"streaming\":{\"maxTimeMS\":45000}}", 3000, 15},
  };
  for (const Case& c : cases) {
    // The settings come before the policy because its constructor may already read them, and they
    // outlive it because locals are destroyed in reverse order.
    ScopedSettings settings(networkSettings(c.members));
    NetworkFailureRetryPolicy policy;
    EXPECT_EQ(policy.retryInterval(), c.interval) << c.members;
    EXPECT_EQ(grantedRetries(policy), c.retries) << c.members;
  }
}

TEST(NetworkFailureRetryPolicySettings, IntervalOfZeroOrLessFallsBackToTheDefault) {
  for (const char* interval : {"0", "-250"}) {
    ScopedSettings settings(networkSettings(
        std::string("\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":") + interval + "}}"));
    // Capturing starts before the policy is built, so a line logged during construction is caught
    // too.
    LogCapture capture;
    NetworkFailureRetryPolicy policy;
    EXPECT_EQ(policy.retryInterval(), 3000);
    EXPECT_EQ(policy.maxRetries(), 200u);
    // Exactly one line is expected, so a missing warning fails as well as a repeated one.
    EXPECT_EQ(
        capture.containing(std::string("Ignoring network failure retry interval of ") + interval)
            .size(),
        1u);
  }
}

TEST(RetryPolicySettings, OneDeadlineKeyForThreeReaders) {
  {
    ScopedSettings settings(
        networkSettings("\"retryPolicy\":{\"streaming\":{\"maxTimeMS\":45000}}"));
    EXPECT_EQ(ExponentialRetryPolicy().backoff().maxTime(), 45000.0);
    EXPECT_EQ(StreamingRetryPolicy(0).maxTime(), 45000);
    // 45000 ms over the default interval of 3000 ms.
    EXPECT_EQ(NetworkFailureRetryPolicy().maxRetries(), 15u);
  }
  {
    // Only the exponential policy reads a double; it truncates.
    ScopedSettings settings(
        networkSettings("\"retryPolicy\":{\"streaming\":{\"maxTimeMS\":\"1500.9\"}}"));
    EXPECT_EQ(ExponentialRetryPolicy().backoff().maxTime(), 1500.0);
    // The quoted fraction is no integer to the other two readers, so each falls back to its own
    // default.
    EXPECT_EQ(StreamingRetryPolicy(0).maxTime(), 180000);
    EXPECT_EQ(NetworkFailureRetryPolicy().maxRetries(), 200u);
  }
  {
    // Beyond any int64: held at the edge instead of overflowing.
    ScopedSettings settings(
        networkSettings("\"retryPolicy\":{\"streaming\":{\"maxTimeMS\":1e300}}"));
    // The largest int64 is about 9.22e18. A value that had overflowed to a negative number would
    // fail here.
    EXPECT_GT(ExponentialRetryPolicy().backoff().maxTime(), 9.2e18);
  }
}

TEST(RetryPolicySettings, ExponentialPolicyFromSettings) {
  {
    ScopedSettings settings(networkSettings("\"retryPolicy\":{\"streaming\":{\"maxRetries\":0}}"));
    ExponentialRetryPolicy policy;
    EXPECT_FALSE(policy.shouldRetry(Error(Error::kNoError), 503));
  }
  {
    ScopedSettings settings(networkSettings(
        "\"retryPolicy\":{\"streaming\":{\"maxRetries\":5,\"retryIntervalMS\":10}}"));
    ExponentialRetryPolicy policy;
    EXPECT_EQ(policy.backoff().baseInterval(), 10);
    for (int attempt = 0; attempt < 5; ++attempt) {
      ASSERT_TRUE(policy.shouldRetry(Error(Error::kNoError), 500));
      // The bound is the interval times 2^(attempt + 1) - 1: 10, 30, 70, 150 and 310 ms for the
      // five attempts. The delay itself is random below it.
      EXPECT_LT(policy.retryDelayMs(HeaderMap()), 10 * ((1 << (attempt + 1)) - 1));
    }
    EXPECT_FALSE(policy.shouldRetry(Error(Error::kNoError), 500));
  }
  {
    // Out of range for the 8-bit count: the default.
    ScopedSettings settings(
        networkSettings("\"retryPolicy\":{\"streaming\":{\"maxRetries\":300}}"));
    // Cut to eight bits, 300 would have become 44.
    EXPECT_EQ(ExponentialRetryPolicy().backoff().maxRetries(), 3);
  }
}

TEST(RetryPolicySettings, DownloadDeadline) {
  {
    ScopedSettings settings(networkSettings("\"retryPolicy\":{\"download\":{\"maxTimeMS\":5000}}"));
    LogCapture capture;
    EXPECT_EQ(DownloadRetryPolicy().maxTime(), 5000);
  }
  {
    // 0 is the download's own deadline, not the streaming one: no retry.
    ScopedSettings settings(networkSettings(
        "\"retryPolicy\":{\"download\":{\"maxTimeMS\":0},\"streaming\":{\"maxTimeMS\":70000}}"));
    // The two keys hold different values, so a fallback to the streaming deadline would show up as
    // 70000.
    EXPECT_EQ(DownloadRetryPolicy().maxTime(), 0);
    EXPECT_FALSE(DownloadRetryPolicy().shouldRetry(Error(Error::kNetworkRequestFailed), 0));
  }
}

// "Retry-After" waits leave the back-off's retries alone but run out.
TEST(RetryPolicySettings, RetryAfterWaitsPerRequest) {
  struct Case {
    std::string members;
    int waits;
  };
  // With no setting the limit is 10 waits.
  const Case cases[] = {{"", 10},
                        {"\"retryPolicy\":{\"maxRetryAfterWaits\":2}", 2},
                        {"\"retryPolicy\":{\"maxRetryAfterWaits\":0}", 0}};
  HeaderMap retryAfterZero;
  retryAfterZero.emplace("Retry-After", "0");
  for (const Case& c : cases) {
    ScopedSettings settings(networkSettings(c.members));
    // The back-off's numbers are given outright, so only the limit on waits comes from the
    // settings.
    ExponentialRetryPolicy policy(3000, 120000, 3);
    for (int i = 0; i < c.waits; ++i)
      ASSERT_EQ(policy.retryDelayMs(retryAfterZero), 0) << c.members;
    // -1 refuses the retry, whereas 0 means retry at once.
    EXPECT_EQ(policy.retryDelayMs(retryAfterZero), -1) << c.members;
    EXPECT_EQ(policy.backoff().retryCount(), 0) << c.members;
    // The back-off itself is untouched.
    EXPECT_GE(policy.retryDelayMs(HeaderMap()), 0) << c.members;
  }
}

// Records block sizes in order of arrival, with -1 for completion, which no size can equal. One
// vector thus shows both how the chunks were joined and that the end came last.
class CountingHandler : public BufferedBodyHandler {
 public:
  void onComplete(const Request&, const Response&) override { blocks.push_back(-1); }
  void onBodyStart(const Request&) override {}
  void onData(const Request&, const ByteRange& bytes) override {
    blocks.push_back(static_cast<int>(bytes.size()));
  }
  std::vector<int> blocks;
};

std::vector<int> coalesce(const std::vector<size_t>& chunks) {
  auto handler = std::make_shared<CountingHandler>();
  BufferedBodyAdapter adapter(handler);
  const Request request(URI("https://cdn.invalid/f"));
  for (size_t size : chunks) {
    const std::string chunk(size, 'x');
    const auto* begin = reinterpret_cast<const uint8_t*>(chunk.data());
    // The range points into a chunk that lives for this iteration only, so it is good just for the
    // duration of the call.
    adapter.onData(request, ByteRange{begin, begin + chunk.size()});
  }
  // Completion also pushes out bytes still held back below the buffer size.
  adapter.onComplete(request, Response());
  return handler->blocks;
}

TEST(BodyBufferSizeSettings, BufferedAdapterUsesTheConfiguredSize) {
  {
    ScopedSettings settings(networkSettings("\"bodyDataBufferSizeBytes\":1000"));
    EXPECT_EQ(getBodyDataBufferSize(), 1000);
    // The size is a threshold, not a limit: 400 + 400 reaches only 800, so the third chunk makes a
    // block of 1200, passed on uncut. 1500 is enough by itself, and the last 10 bytes wait for
    // completion.
    EXPECT_EQ(coalesce({400, 400, 400, 1500, 10}), (std::vector<int>{1200, 1500, 10, -1}));
  }
  for (const char* size : {"0", "-64"}) {
    // Nothing to coalesce to: every chunk goes on as it came.
    ScopedSettings settings(networkSettings(std::string("\"bodyDataBufferSizeBytes\":") + size));
    // If -64 were taken as a huge unsigned size, both chunks would be held and arrive as one block
    // of 12.
    EXPECT_EQ(coalesce({5, 7}), (std::vector<int>{5, 7, -1}));
  }
}

}  // namespace
}  // namespace Http
}  // namespace plenkor
