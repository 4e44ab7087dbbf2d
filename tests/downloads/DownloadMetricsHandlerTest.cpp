// The download metrics the coordinator sends: reason names, the customer's
// subscription label, the quality of file downloads, the identifier's name
// and the optional transfer speed, as the reported events carry them.
#include "downloads/DownloadMetricsHandler.h"

#include "DownloadCoordinatorSupport.h"
#include "downloads/DownloadItem.h"
#include "metrics/Metrics.h"
#include "services/CustomerSubscription.h"
#include "storage/DownloadStorageConfig.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::attributeOf;

// Sends download events through the handler and checks the attributes that reach a recording
// reporter. Metrics and CustomerSubscription are shared by the whole process, so SetUp installs
// the reporter and a subscription kept in a temporary folder, and TearDown shuts both down again.
// A test that sends an event once fetches it with only(); where the same event is sent repeatedly,
// the test reads the list from mEvents, in which the newest comes last.
class DownloadMetricsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CustomerSubscription::initialize(mTemp.path());
    Metrics::setReporter(mEvents);
  }
  void TearDown() override {
    Metrics::shutdown();
    CustomerSubscription::shutdown();
  }

  // Expects exactly one event of that name. If there is none, the check fails but an empty event
  // is returned, because calling back() on an empty vector would be undefined.
  MetricsEvent only(const std::string& actionName) {
    const auto found = mEvents->named(actionName);
    EXPECT_EQ(found.size(), 1u) << actionName;
    return found.empty() ? MetricsEvent() : found.back();
  }

  test::TempDir mTemp;
  std::shared_ptr<test::ActionRecordingReporter> mEvents =
      std::make_shared<test::ActionRecordingReporter>();
  DownloadMetricsHandler mHandler;
};

TEST(DownloadMetricsReasonTest, ReasonsOutsideTheTableAreUnknown) {
  // 9 is the last reason with a name and 10 the first without one. -1 and the largest int32_t
  // value stand for numbers far outside the table on either side.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "UserInitiated"}, {8, "QuickPlay"}, {9, "NewDRMDownload"},
      {10, "Unknown"},      {-1, "Unknown"},  {2147483647, "Unknown"}};
  for (const auto& [reason, name] : cases) {
    EXPECT_EQ(DownloadMetricsHandler::reasonName(reason), name) << reason;
  }
}

TEST_F(DownloadMetricsHandlerTest, TheSubscriptionLabelIsTheFirstTierHeld) {
  struct Case {
    bool tavor, quendral, tolmir;
    const char* label;
  };
  // The rows fix the order of precedence: tolmir decides alone, whatever else is held, then
  // quendral, then tavor. With tavor and quendral both set, the label is "VORANTINE" and not
  // "TAVOR".
  const std::vector<Case> cases = {{true, true, true, "VORANTINE_HD"},
                                   {false, false, true, "VORANTINE_HD"},
                                   {true, true, false, "VORANTINE"},
                                   {true, false, false, "TAVOR"},
                                   {false, false, false, "NONE"}};
  for (const Case& c : cases) {
    // The same handler is used for all rows, so the label has to follow the benefits held when the
    // event is sent.
    CustomerSubscription::setCustomerBenefits(c.tavor, c.quendral, c.tolmir);
    mHandler.sendDownloadRemoved(URI("zeln://R1"), 3, 1);
    EXPECT_EQ(attributeOf(mEvents->named("downloadRemoved").back(), "contentSubscriptionMode"),
              c.label);
  }
  EXPECT_EQ(attributeOf(mEvents->named("downloadRemoved").back(), "downloadRemovedReason"),
            "UserEligibilityDowngrade");
}

TEST_F(DownloadMetricsHandlerTest, SignedUrlsReachNeitherTheEventNorALogLine) {
  // The names in the query stay readable and each value is replaced, so "Expires=1" becomes
  // "Expires=****".
  const std::string signedUrl =
      "https://cdn.invalid/f1.mp4?Expires=1&Signature=c2lnbmF0dXJl&Key-Pair-Id=K7";
  LogLevelGuard level;
  // At Trace the capture also sees the most detailed lines, where a full URL would be most likely
  // to turn up.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  mHandler.sendDownloadInitiated(URI("zeln://S1"), 3, 0, signedUrl);
  mHandler.sendDownloadTerminated(URI("zeln://S1"), 3, 0, "kNetworkRequestFailed", signedUrl,
                                  "Error", 10, 1, 0);
  const std::string masked =
      "https://cdn.invalid/f1.mp4?Expires=****&Signature=****&Key-Pair-Id=****";
  EXPECT_EQ(attributeOf(only("downloadInitiated"), "url"), masked);
  EXPECT_EQ(attributeOf(only("downloadTerminated"), "url"), masked);
  // One line for each of the two sends. Without this count, the searches below would also pass if
  // nothing had been logged.
  EXPECT_EQ(log.containing("https://cdn.invalid/f1.mp4?").size(), 2u);
  for (const CapturedRecord& record : log.records()) {
    // The signature and the key id are searched for on their own too, since a line could contain
    // them without the whole URL.
    EXPECT_EQ(record.message.find(signedUrl), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("c2lnbmF0dXJl"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("K7"), std::string::npos) << record.message;
  }
}

TEST_F(DownloadMetricsHandlerTest, FileDownloadsCountAsHighAndCoidIsACloudObject) {
  mHandler.sendDownloadInitiated(URI("owned://F1"), 6, 0, "https://cdn.invalid/f1");
  const MetricsEvent owned = only("downloadInitiated");
  EXPECT_EQ(attributeOf(owned, "quality"), "High");
  EXPECT_EQ(attributeOf(owned, "zeln"), "F1");
  EXPECT_EQ(attributeOf(owned, "url"), "https://cdn.invalid/f1");
  EXPECT_EQ(attributeOf(owned, "backgroundDownloadFlg"), "false");

  mHandler.sendDownloadInitiationFailed(URI("coid://C1"), 6, 9, "kNetworkRequestFailed");
  const MetricsEvent coid = only("downloadInitiationFailed");
  EXPECT_EQ(attributeOf(coid, "cdObjectId"), "C1");
  EXPECT_EQ(attributeOf(coid, "zeln"), "<absent>");
  EXPECT_EQ(attributeOf(coid, "downloadReason"), "NewDRMDownload");
  EXPECT_EQ(attributeOf(coid, "playbackEngineErrorCode"), "kNetworkRequestFailed");

  mHandler.sendDownloadInitiated(URI("zeln://Z1"), 6, 0, "");
  // This is the second downloadInitiated event of the test, so only() would fail here.
  EXPECT_EQ(attributeOf(mEvents->named("downloadInitiated").back(), "quality"), "HD96");
}

TEST_F(DownloadMetricsHandlerTest, TheTransferSpeedIsReportedOnlyWhenMeasured) {
  // The two calls differ in their last argument, the speed. 0 means that none was measured, and
  // the attribute is then missing; 64000 is reported as text.
  mHandler.sendDownloadTerminated(URI("zeln://T1"), 4, 0, "kNoError", "https://cdn.invalid/t1",
                                  "UserStop", 1500, 2, 0);
  mHandler.sendDownloadTerminated(URI("zeln://T1"), 4, 0, "kNoError", "https://cdn.invalid/t1",
                                  "CANCEL", 1500, 2, 64000);
  const auto events = mEvents->named("downloadTerminated");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(attributeOf(events[0], "transferSpeedBPS"), "<absent>");
  EXPECT_EQ(attributeOf(events[0], "terminationReason"), "UserStop");
  EXPECT_EQ(attributeOf(events[0], "durationMilliseconds"), "1500");
  EXPECT_EQ(attributeOf(events[0], "retryCount"), "2");
  EXPECT_EQ(attributeOf(events[1], "transferSpeedBPS"), "64000");
}

TEST_F(DownloadMetricsHandlerTest, ACompletedTrackCarriesItsSubstituteWhenItHasOne) {
  // The 8 is the download reason and comes out as "QuickPlay", as in the reason table above.
  DownloadItem item("zeln://D1", 0, 8, DownloadStorageConfig());
  item.mQuality = 1;
  mHandler.sendTrackDownloaded(item, 42);
  // The same item is sent again with just the substitute added. The first event still lacks the
  // attribute, so it holds the item's state at the time it was sent.
  item.mSubstituteZeln = "D2";
  mHandler.sendTrackDownloaded(item, 43);
  const auto events = mEvents->named("trackDownloaded");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(attributeOf(events[0], "substituteZeln"), "<absent>");
  EXPECT_EQ(attributeOf(events[0], "downloadReason"), "QuickPlay");
  EXPECT_EQ(attributeOf(events[0], "quality"), "Low");
  EXPECT_EQ(attributeOf(events[0], "durationMilliseconds"), "42");
  EXPECT_EQ(attributeOf(events[1], "substituteZeln"), "D2");
}

}  // namespace
}  // namespace plenkor
