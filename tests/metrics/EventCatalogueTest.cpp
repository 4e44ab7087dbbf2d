/*
 * Builds metrics events and checks the attributes they carry, slot by slot and as text. The tables
 * feed one object or scheme per row through the code and compare the outcome with the row's
 * expected words. Events that read the network type run under a fixture that installs a fixed
 * provider first and shuts it down afterwards, so "WIFI" is a known value in their attributes. The
 * storage checks take their statuses from a database opened in a temporary folder, and the last
 * table turns service error codes into status words.
 */
#include "support/EventAttributes.h"

#include "core/Error.h"
#include "core/URI.h"
#include "metrics/ABRBitrateChangedEvent.h"
#include "metrics/ABREndedEvent.h"
#include "metrics/CDNEventMakers.h"
#include "metrics/DownloadInfoEvent.h"
#include "metrics/DownloadInitiatedEvent.h"
#include "metrics/DownloadInitiationFailedEvent.h"
#include "metrics/DownloadRemovedEvent.h"
#include "metrics/DownloadTerminatedEvent.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/NegativeIPDEvent.h"
#include "metrics/PlaybackFailureEvent.h"
#include "metrics/StorageStatusText.h"
#include "metrics/StreamType.h"
#include "metrics/SubstituteZelnCountEvent.h"
#include "metrics/TrackDownloadedEvent.h"
#include "metrics/TrackInitFailedEvent.h"
#include "metrics/ZarnelIPDEvent.h"
#include "network/NetworkStatus.h"
#include "services/ServiceErrorMapping.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <plenkor/NetworkStatusProvider.h>

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace plenkor {
namespace {

using test::attribute;
using test::kAbsent;
using Attributes = std::map<std::string, std::string>;

// Every attribute but the flex name, which each flex test checks by itself.
Attributes slotsOf(const MetricsEvent& event) {
  // Works on its own copy of the map, so the event keeps its name attribute. Erasing an absent key
  // does nothing, so an event without a name passes here and is caught only by the separate check
  // of flexEventName.
  Attributes slots = event.getAttributes();
  slots.erase("flexEventName");
  return slots;
}

// Compares the complete slot map of each row, so a slot too many fails as surely as a missing or a
// wrong one.
TEST(FlexEventCatalogueTest, EachClassYieldsExactlyItsSlots) {
  // The 404 given here comes back as the text "404" in flexNum1 of the playback failure. The row
  // built from an error without that second argument expects "0" instead of a missing slot.
  Error detailed(Error::kFragmentRequestFailed, 404);
  struct Case {
    std::string name;
    // The field has the base type, so building the table slices each derived event down to its
    // MetricsEvent part. What the loop reads must therefore be stored in the base, not supplied by
    // an override in the derived class.
    MetricsEvent event;
    std::string flexName;
    Attributes slots;
  };
  // Code and scope names are asked of Error itself, so the rows check which slot they land in and
  // not their wording. Slot order need not follow argument order: NegativeIPDEvent takes its text
  // last, yet it fills flexStr1, while 10000 and 9500 go to flexNum1 and flexNum2. TrackInitFailed
  // has no number slot, even though its error carries 404.
  const std::vector<Case> cases = {
      {"PlaybackFailure",
       PlaybackFailureEvent("zeln", detailed),
       "PlenkorPlaybackFailure",
       {{"flexStr1", "zeln"},
        {"flexStr2", detailed.getCodeName()},
        {"flexStr3", detailed.getScopeName()},
        {"flexNum1", "404"}}},
      {"PlaybackFailureNoDetail",
       PlaybackFailureEvent("file", Error(Error::kDecodeFailed)),
       "PlenkorPlaybackFailure",
       {{"flexStr1", "file"},
        {"flexStr2", Error(Error::kDecodeFailed).getCodeName()},
        {"flexStr3", Error(Error::kDecodeFailed).getScopeName()},
        {"flexNum1", "0"}}},
      {"TrackInitFailed",
       TrackInitFailedEvent("hlsurl", detailed),
       "PlenkorTrackInitFailed",
       {{"flexStr1", "hlsurl"},
        {"flexStr2", detailed.getCodeName()},
        {"flexStr3", detailed.getScopeName()}}},
      {"NegativeIPD",
       NegativeIPDEvent(10000, 9500, "onStallEnd"),
       "PlenkorNegativeIPDEvent",
       {{"flexStr1", "onStallEnd"}, {"flexNum1", "10000"}, {"flexNum2", "9500"}}},
      {"ZarnelIPD",
       ZarnelIPDEvent(850, "DASH"),
       "PlenkorZarnelIPDEvent",
       {{"flexStr1", "DASH"}, {"flexNum1", "850"}}},
      {"ABREnded",
       ABREndedEvent("zeln", 183000, 2, 1, 65535),
       "PlenkorABREnded",
       {{"flexStr1", "zeln"},
        {"flexNum1", "183000"},
        {"flexNum2", "2"},
        {"flexNum3", "1"},
        {"flexNum4", "65535"}}},
      {"ABRBitrateChanged",
       ABRBitrateChangedEvent("aac", 4000, -1),
       "PlenkorABRBitrateChanged",
       {{"flexStr1", "aac"}, {"flexNum1", "4000"}, {"flexNum2", "-1"}}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, since the checks are the same lines for all rows.
    SCOPED_TRACE(c.name);
    // A plain copy keeps everything: the reporter only ever holds these.
    EXPECT_EQ(c.event.getActionName(), "flexEvent");
    EXPECT_EQ(c.event.getSpecificEventVersion(), "1");
    EXPECT_FALSE(c.event.isDownloadEvent());
    EXPECT_EQ(attribute(c.event, "flexEventName"), c.flexName);
    EXPECT_EQ(slotsOf(c.event), c.slots);
  }
}

TEST(FlexEventCatalogueTest, SubstituteCountCarriesTheVersionAndLogsOneLine) {
  // The capture has to exist before the event is built, or a line logged during construction would
  // be lost.
  LogCapture capture;
  const SubstituteZelnCountEvent event(12);
  EXPECT_EQ(attribute(event, "flexEventName"), "PlenkorSubstituteZelnCountEvent");
  EXPECT_EQ(slotsOf(event),
            (Attributes{{"flexStr1", MetricsEvent::kApplicationVersion}, {"flexNum1", "12"}}));
  const auto lines = capture.containing("PlenkorSubstituteZelnCountEvent: ");
  // Stops the test when the count is wrong, because the next check reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  // Looked up as a substring, so a prefix or suffix around the text is accepted, but the text
  // itself must match to the byte, both spaces after the name's colon included.
  EXPECT_NE(lines[0].message.find("PlenkorSubstituteZelnCountEvent:  number of substitue zelns: 12"
                                  ", zarnel library version: " +
                                  std::string(MetricsEvent::kApplicationVersion)),
            std::string::npos)
      << lines[0].message;
}

// The rows share one host and path and differ only in the scheme, so the label can come from
// nothing else. Downloaded and streamed zeln items get the same label, and "ftp" shows a scheme
// outside the player's own set ending as "NONE".
TEST(StreamTypeTest, LabelsEveryScheme) {
  const std::map<std::string, std::string> expected = {
      {"https", "PROG"},
      {"http", "PROG"},
      {"owned", "PROG"},
      {"coid", "PROG"},
      {"hlsurl", "HLS"},
      {"hlszeln", "HLS"},
      {"zeln_downloaded", "DORVA_TOLMIR"},
      {"zeln", "DORVA_TOLMIR"},
      {"aac", "DASH_DRM"},
      {"dashurl", "DASH"},
      {"livemcid", "DASH"},
      {"liveurl", "DASH"},
      {"staticmcid", "DASH"},
      {"file", "NONE"},
      {"veyraurl", "NONE"},
      {"ftp", "NONE"},
  };
  for (const auto& [scheme, label] : expected) {
    EXPECT_EQ(Metrics::streamTypeOf(URI(scheme + "://item/path")), label) << scheme;
  }
}

// A network type the tests choose, for the attributes that read it.
class FixedNetwork : public NetworkStatusProvider {
 public:
  // The type is fixed at construction and has no setter, so a test sees the same value from its
  // first event to its last.
  explicit FixedNetwork(std::string type) : mType(std::move(type)) {}
  std::string getNetworkType() override { return mType; }
  bool isConnected() override { return true; }
  // Monitoring does nothing: the notifier is neither kept nor called, so no network change can
  // arrive during a test.
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}

 private:
  std::string mType;
};

// NetworkStatus is reached through static calls, so a provider left behind would be seen by later
// tests in the process. Installing it before each test and shutting down after it keeps the tests
// independent.
class NetworkEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkStatus::initialize();
    // This text is what the events below report, as flexStr3 in a fragment transfer of a live
    // stream and as "source" in the download events.
    NetworkStatus::setProvider(std::make_shared<FixedNetwork>("WIFI"));
  }
  void TearDown() override { NetworkStatus::shutdown(); }
};

// Fills just the three fields the event makers are tested with; the rest keep the defaults of
// Http::Response.
Http::Response response(uint16_t status, int64_t durationMs, uint64_t bytes) {
  Http::Response result;
  result.statusCode = status;
  result.durationMs = durationMs;
  result.bytesReceived = bytes;
  return result;
}

// The scheme picks the service name inside the event name: liveurl and staticmcid give "Brivo",
// zeln gives "Vexl". The maker function picks the word "Manifest" or "Fragment".
TEST_F(NetworkEventTest, CdnEventsAreNamedByTheDeliveryServiceOfTheScheme) {
  const URI live("liveurl://station/stream");
  const URI catalogue("zeln://B0001/track");
  Error lost(Error::kNetworkRequestFailed);
  // The network error is set apart from the error code, and its name is what the failed request
  // reports in flexStr3.
  lost.setNetworkError(Error::NetworkError::kConnectionLost);

  const CDNRequestFailedEvent failed = makeManifestCDNRequestFailedEvent(catalogue, lost);
  EXPECT_EQ(attribute(failed, "flexEventName"), "PlenkorVexlCDNRequestFailed");
  EXPECT_EQ(slotsOf(failed), (Attributes{{"flexStr1", "zeln"},
                                         {"flexStr2", "Manifest"},
                                         {"flexStr3", lost.getNetworkErrorName()}}));

  // Duration and size are zero here because a status event has no slot for them; the full map
  // comparison proves that.
  const CDNResponseStatusEvent status =
      makeFragmentCDNResponseStatusEvent(live, response(404, 0, 0));
  EXPECT_EQ(attribute(status, "flexEventName"), "PlenkorBrivoCDNResponseStatus");
  EXPECT_EQ(slotsOf(status),
            (Attributes{{"flexStr1", "liveurl"}, {"flexStr2", "Fragment"}, {"flexStr3", "404"}}));

  // Speed is bytes times 1000 over milliseconds: 500000 bytes in 250 ms give 2000000 in flexNum3.
  // The edge label passed last shows up nowhere in this event's slots.
  const CDNTransferEvent liveTransfer =
      makeFragmentCDNTransferEvent(live, response(200, 250, 500000), "cdnA-edge");
  EXPECT_EQ(attribute(liveTransfer, "flexEventName"), "PlenkorBrivoCDNTransfer");
  EXPECT_EQ(slotsOf(liveTransfer), (Attributes{{"flexStr1", "liveurl"},
                                               {"flexStr2", "Fragment"},
                                               {"flexStr3", "WIFI"},
                                               {"flexNum1", "250"},
                                               {"flexNum2", "500000"},
                                               {"flexNum3", "2000000"}}));

  const CDNTransferEvent staticTransfer =
      makeManifestCDNTransferEvent(URI("staticmcid://x/y"), response(206, 10, 1), "cdnA-edge");
  EXPECT_EQ(attribute(staticTransfer, "flexEventName"), "PlenkorBrivoCDNTransfer");
  EXPECT_EQ(attribute(staticTransfer, "flexStr2"), "Manifest");

  // Here flexStr2 holds the edge label, the slot where the Brivo transfer has "Manifest" or
  // "Fragment". Code that reads the slot must look at the event name first.
  const CDNTransferEvent catalogueTransfer =
      makeManifestCDNTransferEvent(catalogue, response(200, 3, 1000), "cdnA-edge");
  EXPECT_EQ(attribute(catalogueTransfer, "flexEventName"), "PlenkorVexlCDNTransfer");
  EXPECT_EQ(attribute(catalogueTransfer, "flexStr2"), "cdnA-edge");
  // 1000 bytes in 3 ms do not divide evenly, so the result shows the number's text at 17
  // significant digits.
  EXPECT_EQ(attribute(catalogueTransfer, "flexNum3"), "333333.33333333331");
}

// A transfer shorter than the clock's resolution is an ordinary one: its
// line is at debug.
TEST(TransferSpeedTest, ZeroDurationGivesZeroAndADebugLine) {
  // The duration comes first and the size second: 3000 bytes in 1500 ms are 2000 per second.
  // Swapped arguments would give 500.
  EXPECT_DOUBLE_EQ(computeTransferSpeed(1500, 3000), 2000.0);
  LogLevelGuard level;
  // Set before the zero-length call, as the line expected from it is at debug level.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  // A zero duration would be a division by zero, so the result is 0 however many bytes are given.
  EXPECT_EQ(computeTransferSpeed(0, 123456), 0.0);
  const auto lines = capture.containing(
      "CDNTransferEvent attempted to calculate transfer speed for a 0ms transfer.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Debug);
  // The event is still built, with a speed of 0.
  const CDNTransferEvent event =
      makeFragmentCDNTransferEvent(URI("zeln://a/b"), response(200, 0, 10), "x");
  EXPECT_EQ(attribute(event, "flexNum3"), "0");
}

TEST_F(NetworkEventTest, DownloadEventsCarryTheCommonAttributesAndTheirOwn) {
  // The whole map is compared, which pins each argument to its key. Quality 6 becomes "HD96", the
  // host part of the URI becomes "zeln", and "BROWSE" appears although no argument supplies it.
  const DownloadInitiatedEvent initiated(URI("zeln://B00A/x"), 6, "USER", "https://cdn/x",
                                         "DORVA_TOLMIR", true, "PRIME");
  EXPECT_TRUE(initiated.isDownloadEvent());
  EXPECT_EQ(initiated.getName(), "downloadInitiated");
  EXPECT_EQ(initiated.getSpecificEventVersion(), "2");
  EXPECT_EQ(initiated.getAttributes(), (Attributes{{"source", "WIFI"},
                                                   {"downloadSource", "BROWSE"},
                                                   {"contentSubscriptionMode", "PRIME"},
                                                   {"backgroundDownloadFlg", "true"},
                                                   {"quality", "HD96"},
                                                   {"zeln", "B00A"},
                                                   {"downloadReason", "USER"},
                                                   {"url", "https://cdn/x"},
                                                   {"streamOrDRMTech", "DORVA_TOLMIR"}}));

  // A library item is named by its cloud identifier; a progressive one is
  // always "High".
  const DownloadInitiationFailedEvent failed(URI("coid://C77/x"), 9, "AUTO", "kBadRequest", "PROG",
                                             false, "UNLIMITED");
  EXPECT_EQ(failed.getSpecificEventVersion(), "1");
  EXPECT_EQ(attribute(failed, "cdObjectId"), "C77");
  // The two identifiers exclude each other: with the coid scheme the host goes to cdObjectId and
  // the zeln key is left out altogether, not written empty.
  EXPECT_EQ(attribute(failed, "zeln"), kAbsent);
  EXPECT_EQ(attribute(failed, "quality"), "High");
  // A false flag is written out as text, so its absence never has to be read as false.
  EXPECT_EQ(attribute(failed, "backgroundDownloadFlg"), "false");
  EXPECT_EQ(attribute(failed, "playbackEngineErrorCode"), "kBadRequest");

  const DownloadRemovedEvent removed(URI("https://host/file.m4a"), 11, "USER_DELETE", false, "M");
  EXPECT_EQ(removed.getName(), "downloadRemoved");
  EXPECT_EQ(attribute(removed, "quality"), "High");
  // An ordinary web address is not treated as a library item: its host name is reported under
  // "zeln".
  EXPECT_EQ(attribute(removed, "zeln"), "host");
  EXPECT_EQ(attribute(removed, "downloadRemovedReason"), "USER_DELETE");
}

TEST_F(NetworkEventTest, OptionalDownloadAttributesAppearOnlyWhenSet) {
  const URI uri("zeln://B1/x");
  // The last three arguments are duration, retry count and speed. A speed of 0 means unknown and
  // drops its key, whereas the negative duration is passed through as "-250" without clamping.
  const DownloadTerminatedEvent withoutSpeed(uri, 3, "USER", "kNetworkConnectionLost", "u", "error",
                                             "DASH", false, "M", -250, 4, 0);
  EXPECT_EQ(withoutSpeed.getSpecificEventVersion(), "2");
  EXPECT_EQ(attribute(withoutSpeed, "transferSpeedBPS"), kAbsent);
  EXPECT_EQ(attribute(withoutSpeed, "durationMilliseconds"), "-250");
  EXPECT_EQ(attribute(withoutSpeed, "retryCount"), "4");
  EXPECT_EQ(attribute(withoutSpeed, "terminationReason"), "error");
  // The speed is the largest 32-bit unsigned value; going through a signed 32-bit type would print
  // -1.
  const DownloadTerminatedEvent withSpeed(uri, 3, "USER", "", "u", "error", "DASH", false, "M",
                                          1000, 0, 4294967295u);
  EXPECT_EQ(attribute(withSpeed, "transferSpeedBPS"), "4294967295");

  // An empty optional leaves the substituteZeln key out; a filled one is written as it stands.
  const TrackDownloadedEvent plain(uri, 4, "USER", "u", std::nullopt, "DASH", true, "M", 61000);
  EXPECT_EQ(plain.getSpecificEventVersion(), "3");
  EXPECT_EQ(attribute(plain, "substituteZeln"), kAbsent);
  EXPECT_EQ(attribute(plain, "durationMilliseconds"), "61000");
  const TrackDownloadedEvent substituted(uri, 4, "USER", "u", std::string("B2"), "DASH", true, "M",
                                         1);
  EXPECT_EQ(attribute(substituted, "substituteZeln"), "B2");
}

TEST_F(NetworkEventTest, DownloadInfoHasNoQualityFlagOrIdentifier) {
  // The five counts are all different, so two exchanged keys would show in the comparison.
  const DownloadInfoEvent info("PRIME", 1, 2, 3, 4, 5);
  EXPECT_TRUE(info.isDownloadEvent());
  EXPECT_EQ(info.getName(), "downloadInfo");
  EXPECT_EQ(info.getSpecificEventVersion(), "1");
  EXPECT_EQ(info.getAttributes(), (Attributes{{"source", "WIFI"},
                                              {"downloadSource", "BROWSE"},
                                              {"contentSubscriptionMode", "PRIME"},
                                              {"lowQualityTrackCount", "1"},
                                              {"mediumQualityTrackCount", "2"},
                                              {"highQualityTrackCount", "3"},
                                              {"hdQualityTrackCount", "4"},
                                              {"uhdQualityTrackCount", "5"}}));
}

// Status values as the database library hands them out, not built by hand.
TEST(StorageStatusFromDatabaseTest, RealStatusesGiveTheirTexts) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string. The
  // folder path is taken from it only after the call, when it holds the real name.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plenkor-metricsagg-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;

  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status opened = rocksdb::DB::Open(options, (folder / "db").string(), &raw);
  // Ownership is taken before the check of the status, because a failed ASSERT leaves the test at
  // once. If opening failed, the pointer is still null and there is nothing to delete.
  std::unique_ptr<rocksdb::DB> db(raw);
  ASSERT_TRUE(opened.ok()) << opened.ToString();
  EXPECT_EQ(storageStatusText(opened), "Ok");

  std::string value;
  // A missing key is a status of its own in the library, yet its text is the same "Others_0" that
  // the two failed opens below give.
  const rocksdb::Status missing = db->Get(rocksdb::ReadOptions(), "absent", &value);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(storageStatusText(missing), "Others_0");

  // A second open of the same folder fails on the lock file.
  rocksdb::DB* second = nullptr;
  // Depends on the first database still being open, so it has to run before db is reset.
  const rocksdb::Status locked = rocksdb::DB::Open(options, (folder / "db").string(), &second);
  // Deleting null does nothing; the line matters when the open succeeds against expectation, since
  // the ASSERT after it would then leave the object behind.
  delete second;
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(storageStatusText(locked), "Others_0") << locked.ToString();
  const LocalStorageErrorEvent event("openFailure", locked);
  // The text is too coarse to tell failures apart, so the library's numeric code travels beside it
  // in flexNum1.
  EXPECT_EQ(slotsOf(event), (Attributes{{"flexStr1", "openFailure"},
                                        {"flexStr2", "Others_0"},
                                        {"flexNum1", std::to_string(locked.code())}}));

  // With creation turned off, opening a folder that does not exist has to fail, which gives a
  // failure without any lock involved.
  rocksdb::Options noCreate;
  noCreate.create_if_missing = false;
  rocksdb::DB* absent = nullptr;
  const rocksdb::Status notThere = rocksdb::DB::Open(noCreate, (folder / "none").string(), &absent);
  delete absent;
  ASSERT_FALSE(notThere.ok());
  EXPECT_EQ(storageStatusText(notThere), "Others_0") << notThere.ToString();

  // The database is closed before its files are removed. The removal takes an error code, so a
  // failed clean-up neither throws nor fails the test.
  db.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The failure reason the aggregator records for a track that failed to start.
TEST(ServiceStatusTextTest, ErrorsMapToTheLocatorStatusWords) {
  // Several codes share "INTERNAL_ERROR", and some texts are two words joined by a comma and a
  // space. The throttling row shows the fallback: a code without a word of its own gives the
  // error's toString().
  const std::map<Error::Code, std::string> expected = {
      {Error::kNoError, "SUCCESS"},
      {Error::kInternalError, "INTERNAL_ERROR"},
      {Error::kRetryFailure, "INTERNAL_ERROR"},
      {Error::kDependencyServiceError, "INTERNAL_ERROR"},
      {Error::kVexlUnknownError, "INTERNAL_ERROR"},
      {Error::kCustomerNotValid, "VALIDATION_ERROR, INVALID_CUSTOMER"},
      {Error::kProtocolNotValid, "VALIDATION_ERROR, INVALID_PROTOCOL"},
      {Error::kAccountNotFound, "ACCOUNT_NOT_FOUND"},
      {Error::kDeviceNotAuthorized, "ELIGIBILITY_ERROR, DEVICE_NOT_ELIGIBLE"},
      {Error::kThrottlingError, Error(Error::kThrottlingError).toString()},
  };
  for (const auto& [code, text] : expected) EXPECT_EQ(mapVexlStatus(Error(code)), text) << code;
}

}  // namespace
}  // namespace plenkor
