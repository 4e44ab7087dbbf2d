// The coordinator's start-up check of stored substitutes against the loopback
// eligibility service: a substitute that is no longer eligible reaches the
// host's download listener as redownloadRequired for the item it stands for.
#include "CoordinatorEngineFixture.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/TrackURI.h"
#include "services/Authenticator.h"
#include "storage/DownloadStorage.h"
#include "storage/SubstituteIdentifier.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/ScriptedServiceFake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::RecordingDownloadListener;

// Fixture for the start-up check. SetUp leaves mEngine for the test to create, because substitutes
// and the fake's answers must be in place before the engine starts and checks them.
class RedownloadAnnouncementTest : public test::CoordinatorEngineFixture {
 protected:
  void SetUp() override {
    CoordinatorEngineFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before its service is used.
    if (HasFatalFailure()) return;
    // Comes before the configuration, which embeds this fake's endpoint.
    mEligibility =
        std::make_unique<test::ScriptedServiceFake>(service(), "vosk", "eligibility", "redownload");
    Authenticator::initialize();
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-1", "device-type-1", "device-1",
                                                        "MKT-US", "GB", "1.0", false))
                     .isError());
    // The first check runs at once; the endpoints lead to the loopback fake.
    ASSERT_TRUE(Config::loadFromString(
        R"({"zarnel":{"network":{"timeoutSeconds":10,"retryPolicy":{"failure":{"retryIntervalMS":20},)"
        R"("streaming":{"retryIntervalMS":20,"maxRetries":3}}},)"
        R"("vosk":{"getEligibilityDelayMinutes":0},)"
        R"("endpoints":{"MKT-US":{"vosk":")" +
        mEligibility->endpoint("/") + R"("}}}})"));
  }
  // The engine goes first and its queued tasks are drained while the authenticator and the base
  // fixture's state still exist.
  void TearDown() override {
    mEngine.reset();
    settleAll();
    Authenticator::shutdown();
    CoordinatorEngineFixture::TearDown();
  }

  // Writes one item-to-substitute entry and requires exactly one answer, without error. A failed
  // assertion here ends only this helper, not the calling test.
  void storeSubstitute(const std::string& item, const std::string& substitute) {
    test::Answers answers;
    DownloadStorage::setSubstituteZeln(SubstituteIdentifier(TrackURI(item)), substitute,
                                       answers.callback());
    settle();
    ASSERT_EQ(answers.codes(), std::vector<Error::Code>{Error::kNoError});
  }

  std::unique_ptr<test::ScriptedServiceFake> mEligibility;
  std::shared_ptr<RecordingDownloadListener> mListener =
      std::make_shared<RecordingDownloadListener>();
};

TEST_F(RedownloadAnnouncementTest, AnIneligibleSubstituteIsAnnouncedAtStartUp) {
  storeSubstitute("zeln://Cat1", "SUBST1");
  storeSubstitute("zeln://Cat2", "SUBST2");
  // Set before the engine exists, since the check runs as it starts.
  mEligibility->control("ineligible?id=SUBST2");

  mEngine = DownloadCoordinatorEngine::create(mListener, mHostConfig, {}, systemClock(),
                                              test::silentDownloadServices());

  const std::string expected =
      "redownloadRequired(Cat2," +
      std::to_string(EngineError::fromError(Error::kContentRefreshRequired).code) + ")";
  ASSERT_TRUE(mListener->waitForCall(expected));
  ASSERT_TRUE(mEligibility->waitForRequests(1));
  // The waits above return at the first match; draining the pools lets a surplus request or
  // announcement arrive before the exact counts below.
  settleAll();
  // One check, one batch with both substitutes; the eligible one names nothing.
  EXPECT_EQ(mEligibility->requests().size(), 1u);
  // Other listener calls are ignored, but an announcement for Cat1 or a second one for Cat2 would
  // break the equality.
  std::vector<std::string> announced;
  for (const std::string& call : mListener->calls()) {
    if (call.rfind("redownloadRequired", 0) == 0) announced.push_back(call);
  }
  EXPECT_EQ(announced, std::vector<std::string>{expected});
  EXPECT_TRUE(mListener->allOnCallbackPool());
}

}  // namespace
}  // namespace plenkor
