/*
 * Checks the typed setting keys from the file text to the returned value. Each test loads a JSON
 * text through the fixture's loadSettings, then calls get on key constants and compares the result
 * with the file's value or with the default that applies. A load replaces the whole tree, so a
 * later step in a test sees nothing of the text loaded before it.
 */
#include "config/ConfigFixture.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {
namespace {

using test::ConfigFixture;

class SettingsKeysTest : public ConfigFixture {};

// The one key that three readers read with three defaults of two types.
TEST_F(SettingsKeysTest, StreamingDeadlineHasOneDefaultPerReader) {
  using settings::kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry;
  using settings::kNetworkRetryPolicyStreamingMaxTimeMSOfNetworkFailureRetry;
  using settings::kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry;
  // EXPECT_STREQ compares the characters, not the pointers, so the constants may each hold their
  // own copy of the key text.
  EXPECT_STREQ(kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry.key,
               kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry.key);
  EXPECT_STREQ(kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry.key,
               kNetworkRetryPolicyStreamingMaxTimeMSOfNetworkFailureRetry.key);

  struct Case {
    std::string file;
    double exponential;
    int64_t streaming;
    int64_t networkFailure;
  };
  // The last case separates the types: "1500.9" is a valid double but not a decimal integer, so
  // the double reader returns 1500.9 while both int64_t readers fall back to their own defaults,
  // 180000 and 600000.
  const Case cases[] = {
      {"{}", 120000.0, 180000, 600000},
      {R"({"zarnel": {"network": {"retryPolicy": {"streaming": {"maxTimeMS": 45000}}}}})", 45000.0,
       45000, 45000},
      {R"({"zarnel": {"network": {"retryPolicy": {"streaming": {"maxTimeMS": "1500.9"}}}}})",
       1500.9, 180000, 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    loadSettings(c.file);
    EXPECT_EQ(kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry.get(), c.exponential);
    EXPECT_EQ(kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry.get(), c.streaming);
    EXPECT_EQ(kNetworkRetryPolicyStreamingMaxTimeMSOfNetworkFailureRetry.get(), c.networkFailure);
  }
}

TEST_F(SettingsKeysTest, ValuesOutsideTheTypeFallBackToTheDefault) {
  loadSettings(R"({"zarnel": {
    "network": {"retryPolicy": {"live": {"maxRetries": "300"}}},
    "metrics": {"batchSize": "70000"}
  }})");
  // The refused value is neither clamped nor wrapped: 300 cut to eight bits would give 44, and the
  // result is 3.
  EXPECT_EQ(settings::kNetworkRetryPolicyLiveMaxRetries.get(), 3);
  // Refused as uint16 at creation, taken as uint32 when read again.
  EXPECT_EQ(settings::kMetricsBatchSize.get(), 50);
  // The 50 is the caller's fallback and goes unused, since 70000 fits in 32 bits.
  EXPECT_EQ(settings::kMetricsBatchSizeReread.get(50), 70000u);
}

TEST_F(SettingsKeysTest, ReaderDefaultsAndOptionalSettings) {
  loadSettings("{}");
  // The fallback comes from the caller here, and an odd number such as 12345 shows that it is
  // passed through.
  EXPECT_EQ(settings::kPrebufferLivePresentationDelayMS.get(12345), 12345);
  EXPECT_FALSE(settings::kTestDrmLicenseExpirationMins.get());
  EXPECT_FALSE(settings::getCdnHostType("cdn.example.invalid"));

  loadSettings(R"({"zarnel": {
    "prebuffer": {"live": {"presentationDelayMS": 0}},
    "test": {"drm": {"licenseExpirationMins": "10"}},
    "cdnHosts": {"cdn.example.invalid": "edge"}
  }})");
  // A stored 0 is a value, not an absence, so the caller's 12345 must not replace it.
  EXPECT_EQ(settings::kPrebufferLivePresentationDelayMS.get(12345), 0);
  EXPECT_EQ(settings::kTestDrmLicenseExpirationMins.get(), std::optional<uint16_t>(10));
  EXPECT_EQ(settings::getCdnHostType("cdn.example.invalid"), std::optional<std::string>("edge"));
}

TEST_F(SettingsKeysTest, KeysAreReadWhereTheFileNamesThem) {
  loadSettings(R"({
    "zarnel": {"device": {"manifestRefreshDelay": "not a duration"}},
    "zarnel::rocksdbDatabases": {"targetFileSizeMultiplier": "3"},
    "belvo_retrieval_timestamp": "1700000000"
  })");
  // The text is returned as it stands; reading the key does not check that it is a duration.
  EXPECT_EQ(settings::kDeviceManifestRefreshDelay.get(), "not a duration");
  // This member sits beside "zarnel" at the top level, not inside it.
  EXPECT_EQ(settings::kRocksdbDatabasesTargetFileSizeMultiplier.get(), 3);
  EXPECT_EQ(settings::kBelvoRetrievalTimestamp.get(), 1700000000);
  EXPECT_EQ(settings::kLoggingEngineSeverity.get(), "info");
}

}  // namespace
}  // namespace plenkor
