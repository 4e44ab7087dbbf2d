/*
 * Checks how a Widevine session decides whether a licence request may be asked again. The sessions
 * have no adapter, so the tests reach the retry rules alone: settings give the limits, the error
 * and the network state give the verdict, and the backoff gives the delay. The network state comes
 * from a shared provider that the fixture installs as connected and one test swaps, while settings
 * are put in place before the session that should follow them is made. The last test covers a
 * session whose failure callback is empty.
 */
#include "drm/WidevineDRMSession.h"
#include "network/NetworkStatus.h"
#include "support/ScopedSettings.h"

#include <plenkor/NetworkStatusProvider.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace plenkor {
namespace {

// The answer is fixed at construction, so there is nothing to monitor; a test changes the network
// state by installing another provider.
class FixedNetworkProvider : public NetworkStatusProvider {
 public:
  explicit FixedNetworkProvider(bool connected) : mConnected(connected) {}
  std::string getNetworkType() override { return "Ethernet"; }
  bool isConnected() override { return mConnected; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}

 private:
  bool mConnected;
};

// A session on no adapter: enough for its licence budget.
std::shared_ptr<WidevineDRMSession> budgetSession() {
  return std::make_shared<WidevineDRMSession>(
      "budget", TrackURI("zeln://TRACK1"), WidevineDRMSession::kTemporary, [](const Error&) {},
      nullptr);
}

class WidevineDrmSessionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkStatus::initialize();
    NetworkStatus::setProvider(std::make_shared<FixedNetworkProvider>(true));
  }
  void TearDown() override { NetworkStatus::shutdown(); }
};

TEST_F(WidevineDrmSessionBudgetTest, SettingsOutsideTheirTypesFallBackToDefaults) {
  {
    auto session = budgetSession();
    const ExponentialBackoff& defaults = session->licenseBackoff();
    EXPECT_EQ(defaults.maxRetries(), 3);
    EXPECT_EQ(defaults.maxTime(), 20000.0);
    EXPECT_EQ(defaults.baseInterval(), 3000);
  }
  struct Case {
    const char* settings;
    int maxRetries;
    double maxTime;
    int64_t interval;
  };
  // The first three rows show a value rejected whole: 256, -1 and 3.5 all end as the default 3 and
  // are not wrapped or rounded. Zero is a valid count and stays 0. In the last row each member is
  // judged alone: 7 is kept although "soon" and "1.5" beside it give way to 20000 and 3000.
  const Case cases[] = {
      {R"({"maxRetries": "256"})", 3, 20000, 3000},
      {R"({"maxRetries": "-1"})", 3, 20000, 3000},
      {R"({"maxRetries": "3.5"})", 3, 20000, 3000},
      {R"({"maxRetries": "0", "maxTimeMS": "20000.9", "retryIntervalMS": "10"})", 0, 20000, 10},
      {R"({"maxRetries": "7", "maxTimeMS": "soon", "retryIntervalMS": "1.5"})", 7, 20000, 3000},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.settings);
    // The prefix opens four objects and the row supplies the fifth whole, so four braces close the
    // text. The settings must outlive the session made below.
    test::ScopedSettings settings(
        std::string(R"({"zarnel": {"network": {"retryPolicy": {"playbackLicense": )") +
        each.settings + "}}}}");
    auto session = budgetSession();
    const ExponentialBackoff& backoff = session->licenseBackoff();
    EXPECT_EQ(backoff.maxRetries(), each.maxRetries);
    EXPECT_EQ(backoff.maxTime(), each.maxTime);
    EXPECT_EQ(backoff.baseInterval(), each.interval);
  }
}

TEST_F(WidevineDrmSessionBudgetTest, RetriesNeedARetryableErrorBudgetAndNetwork) {
  for (Error::Code refused :
       {Error::kAudioDeviceUnavailable, Error::kInvalidConfiguration, Error::kDeviceNotAuthorized,
        Error::kDeviceIDMismatch, Error::kUnsupportedDeviceType, Error::kContentNotEligible,
        Error::kCustomerNotEligible, Error::kVexlUnknownError, Error::kAccountNotFound,
        Error::kDeviceNotEligible,
        // A whole answer that is no licence: the server would send it again.
        Error::kDRMLicenseAcquisitionFailed, Error::kJSONParseError,
        Error::kUnrecognizedResponseStructure}) {
    SCOPED_TRACE(int(refused));
    // A new session for each code, so that the count checked below can only come from this one
    // refusal.
    auto session = budgetSession();
    EXPECT_FALSE(session->shouldRetryLicenseRequest(Error(refused)));
    EXPECT_EQ(session->licenseBackoff().retryCount(), 0) << "budget untouched";
  }
  // The network failure in this list has no transport kind set and is retried; the table below
  // sets the kind.
  for (Error::Code retried : {Error::kNoError, Error::kRetryFailure, Error::Code(49),
                              Error::kNetworkRequestFailed, Error::kInternalError}) {
    SCOPED_TRACE(int(retried));
    EXPECT_TRUE(budgetSession()->shouldRetryLicenseRequest(Error(retried)));
  }
  // A time-out or a lost answer is asked again; a place where nothing
  // answers is not.
  const struct {
    Error::NetworkError kind;
    bool retried;
  } transport[] = {
      {Error::NetworkError::kTimeout, true},        {Error::NetworkError::kConnectionLost, true},
      {Error::NetworkError::kConnectFailed, false}, {Error::NetworkError::kHostNotResolved, false},
      {Error::NetworkError::kNoInternet, false},    {Error::NetworkError::kSSLError, false},
  };
  for (const auto& each : transport) {
    SCOPED_TRACE(static_cast<int>(each.kind));
    // The code is the same for the whole table, so the kind alone decides the verdict.
    Error error(Error::kNetworkRequestFailed);
    error.setNetworkError(each.kind);
    EXPECT_EQ(budgetSession()->shouldRetryLicenseRequest(error), each.retried);
  }

  // One session is kept for the whole loop, because its budget has to run down. The caps fit a
  // base of 3000 that triples: 3000, 9000, then 27000 held to the 20000 maximum.
  auto session = budgetSession();
  for (int64_t cap : {3000, 9000, 20000}) {
    ASSERT_TRUE(session->shouldRetryLicenseRequest(Error(Error::kNoError)));
    // Only a range is checked: the delay may fall anywhere from 0 up to, but not including, the
    // cap.
    const int64_t delay = session->nextLicenseRetryDelayMs();
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, cap);
  }
  EXPECT_FALSE(session->shouldRetryLicenseRequest(Error(Error::kNoError)))
      << "three retries at most";

  NetworkStatus::setProvider(std::make_shared<FixedNetworkProvider>(false));
  // A new session again: the one above has spent its retries and would refuse whatever the network
  // said.
  EXPECT_FALSE(budgetSession()->shouldRetryLicenseRequest(Error(Error::kNoError)));
  // Having no provider at all counts as having no network.
  NetworkStatus::setProvider(nullptr);
  EXPECT_FALSE(budgetSession()->shouldRetryLicenseRequest(Error(Error::kNoError)));
}

TEST_F(WidevineDrmSessionBudgetTest, AnEmptyInitFailureCallbackThrows) {
  auto session = std::make_shared<WidevineDRMSession>(
      "empty", TrackURI("zeln://TRACK1"), WidevineDRMSession::kOffline,
      WidevineDRMSession::FailureCallback(), nullptr);
  EXPECT_EQ(session->getType(), WidevineDRMSession::kOffline);
  // Construction accepts the empty callback; the exception comes only when the failure is
  // delivered.
  EXPECT_THROW(session->notifyInitFailure(Error(Error::kDRMSessionNotInitialized)),
               std::bad_function_call);
}

}  // namespace
}  // namespace plenkor
