/*
 * Checks how the endpoint record is filled from the built-in marketplace table and the settings. A
 * test passes an identity to Config::setVexlConfig(), reads the resolved record back with
 * Config::getEndpoints(), and compares it as a list of texts with the table row of the same
 * marketplace. Settings take precedence over the table, and loading new settings resolves the
 * record again for the identity set before. The store keeps its state between calls within a test,
 * so the order of loads and identities matters.
 */
#include "config/ConfigFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::ConfigFixture;
using test::configMessages;

// The flag is true because a default record has false, so a lost flag would show.
ServiceEndpoints identity(const std::string& marketplaceId) {
  return ServiceEndpoints("customer", "deviceType", "device", marketplaceId, "territory", "1.2.3",
                          true);
}

// The seven per-marketplace endpoints of a record, in table order.
std::vector<std::string> endpointTexts(const ServiceEndpoints& record) {
  std::vector<std::string> texts;
  // The order must match the service indexes of the table, since tests compare this list with a
  // row and index it with kBrivo.
  for (const URI* uri : {&record.vexlEndpoint, &record.brivoEndpoint, &record.nevrinV2Endpoint,
                         &record.nevrinV3Endpoint, &record.quolEndpoint, &record.kolvastEndpoint,
                         &record.voskEndpoint}) {
    // An empty URI becomes an empty text, the form in which the table marks a service that a
    // marketplace lacks.
    texts.push_back(uri->isEmpty() ? std::string() : uri->toString());
  }
  return texts;
}

std::vector<std::string> tableTexts(const std::string& marketplaceId) {
  const ServiceEndpoints::Marketplace* row = ServiceEndpoints::findMarketplace(marketplaceId);
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. An
  // unknown id fails the test and yields an empty list.
  EXPECT_NE(row, nullptr) << marketplaceId;
  std::vector<std::string> texts;
  if (row) texts.assign(row->urls.begin(), row->urls.end());
  return texts;
}

class ServiceEndpointsTest : public ConfigFixture {};

TEST_F(ServiceEndpointsTest, TableHasTwelveSortedMarketplacesOnReservedHosts) {
  const std::vector<std::string> ids = Config::getSupportedMarketplaceIds();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // is_sorted() accepts equal neighbours, so duplicates need this check of their own; in a sorted
  // list they would stand side by side.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  int withoutBrivo = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const ServiceEndpoints::Marketplace* row = ServiceEndpoints::findMarketplace(id);
    ASSERT_NE(row, nullptr);
    for (int service = 0; service < ServiceEndpoints::kServiceCount; ++service) {
      const std::string url = row->urls[service];
      if (url.empty()) {
        EXPECT_EQ(service, ServiceEndpoints::kBrivo);
        ++withoutBrivo;
        continue;
      }
      const URI uri(url);
      EXPECT_EQ(uri.getScheme(), "https");
      // ".invalid" has eight characters. The name is reserved and never resolves, so a table
      // endpoint used by mistake cannot reach a real host.
      EXPECT_GE(uri.getHost().size(), 8u);
      EXPECT_EQ(uri.getHost().substr(uri.getHost().size() - 8), ".invalid");
    }
  }
  EXPECT_EQ(withoutBrivo, 3);
  EXPECT_EQ(ServiceEndpoints::findMarketplace("MKT-XX"), nullptr);
  EXPECT_EQ(ServiceEndpoints::findMarketplace(""), nullptr);
  // A valid id with a zero byte appended must not match: the lookup has to compare the full length
  // and not stop at the first zero as C strings do.
  EXPECT_EQ(ServiceEndpoints::findMarketplace(ids[0] + std::string(1, '\0')), nullptr);
}

// One store goes through each marketplace in turn, so an endpoint left over from the previous one
// would show as a difference from the table.
TEST_F(ServiceEndpointsTest, EndpointsFollowTheMarketplace) {
  Config::initialize();
  for (const std::string& id : Config::getSupportedMarketplaceIds()) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Config::setVexlConfig(identity(id)).isError());
    const ServiceEndpoints record = Config::getEndpoints();
    EXPECT_EQ(endpointTexts(record), tableTexts(id));
    // The identity stays as given.
    EXPECT_EQ(record.customerId, "customer");
    EXPECT_EQ(record.deviceTypeId, "deviceType");
    EXPECT_EQ(record.deviceId, "device");
    EXPECT_EQ(record.marketplaceId, id);
    EXPECT_EQ(record.musicTerritory, "territory");
    EXPECT_EQ(record.appVersion, "1.2.3");
    EXPECT_TRUE(record.flag);
    // Prefixes and the append flag take their defaults.
    EXPECT_EQ(record.vexlTargetValuePrefix, settings::kVexlTvnTargetValuePrefix.defaultValue);
    EXPECT_EQ(record.brivoTargetValuePrefix, settings::kBrivoTargetValuePrefix.defaultValue);
    EXPECT_EQ(record.nevrinV2TargetValuePrefix, settings::kNevrinV2TargetValuePrefix.defaultValue);
    EXPECT_EQ(record.nevrinV3TargetValuePrefix, settings::kNevrinV3TargetValuePrefix.defaultValue);
    EXPECT_EQ(record.quolTargetValuePrefix, settings::kQuolTargetValuePrefix.defaultValue);
    EXPECT_EQ(record.kolvastTargetValuePrefix, settings::kKolvastTargetValuePrefix.defaultValue);
    EXPECT_EQ(record.voskTargetValuePrefix, settings::kVoskTargetValuePrefix.defaultValue);
    // The identity passed in carries false here, so true shows that the value was taken from the
    // settings' default.
    EXPECT_TRUE(record.appendMethodNameToEndpoint);
    EXPECT_EQ(record.kolvastGlobalEndpoint.toString(),
              settings::kEndpointsKolvastGlobal.defaultValue);
  }
}

// Each endpoint has its own path and each prefix its own text, so two settings swapped by mistake
// cannot cancel out.
TEST_F(ServiceEndpointsTest, EverySettingOverridesItsValue) {
  loadSettings(R"({
    "zarnel": {
      "endpoints": {
        "MKT-DE": {
          "vexl": "http://127.0.0.1:1/vexl", "brivo": "http://127.0.0.1:1/brivo",
          "nevrinV2": "http://127.0.0.1:1/v2", "nevrinV3": "http://127.0.0.1:1/v3",
          "quol": "http://127.0.0.1:1/quol", "kolvast": "http://127.0.0.1:1/kolvast/",
          "vosk": "http://127.0.0.1:1/vosk"
        },
        "kolvast_global": "http://127.0.0.1:1/global/"
      },
      "vexl": {"tvnTargetValuePrefix": "v.", "appendMethodNameToEndpoint": "false"},
      "brivo": {"brivoTargetValuePrefix": "b."},
      "nevrinV2": {"nevrinV2TargetValuePrefix": "n2."},
      "nevrinV3": {"nevrinV3TargetValuePrefix": "n3."},
      "quol": {"quolTargetValuePrefix": "q."},
      "kolvast": {"kolvastTargetValuePrefix": "k."},
      "vosk": {"voskTargetValuePrefix": "vo."}
    }
  })");
  ASSERT_FALSE(Config::setVexlConfig(identity("MKT-DE")).isError());
  ServiceEndpoints record = Config::getEndpoints();
  EXPECT_EQ(endpointTexts(record),
            (std::vector<std::string>{"http://127.0.0.1:1/vexl", "http://127.0.0.1:1/brivo",
                                      "http://127.0.0.1:1/v2", "http://127.0.0.1:1/v3",
                                      "http://127.0.0.1:1/quol", "http://127.0.0.1:1/kolvast/",
                                      "http://127.0.0.1:1/vosk"}));
  EXPECT_EQ(record.kolvastGlobalEndpoint.toString(), "http://127.0.0.1:1/global/");
  EXPECT_EQ(record.vexlTargetValuePrefix, "v.");
  EXPECT_EQ(record.brivoTargetValuePrefix, "b.");
  EXPECT_EQ(record.nevrinV2TargetValuePrefix, "n2.");
  EXPECT_EQ(record.nevrinV3TargetValuePrefix, "n3.");
  EXPECT_EQ(record.quolTargetValuePrefix, "q.");
  EXPECT_EQ(record.kolvastTargetValuePrefix, "k.");
  // The global endpoint has no prefix setting of its own here; it follows the one for kolvast.
  EXPECT_EQ(record.kolvastGlobalTargetValuePrefix, "k.");
  EXPECT_EQ(record.voskTargetValuePrefix, "vo.");
  EXPECT_FALSE(record.appendMethodNameToEndpoint);

  // The overrides belong to one marketplace: another keeps its table values.
  ASSERT_FALSE(Config::setVexlConfig(identity("MKT-FR")).isError());
  EXPECT_EQ(endpointTexts(Config::getEndpoints()), tableTexts("MKT-FR"));
}

// The identity is set once. The loads that follow must resolve the endpoints by themselves,
// without another setVexlConfig().
TEST_F(ServiceEndpointsTest, EachLoadReResolvesTheEndpoints) {
  loadSettings("{}");
  ASSERT_FALSE(Config::setVexlConfig(identity("MKT-US")).isError());
  EXPECT_EQ(endpointTexts(Config::getEndpoints()), tableTexts("MKT-US"));

  // An empty setting gives an empty endpoint.
  ASSERT_TRUE(Config::loadFromString(
      R"({"zarnel": {"endpoints": {"MKT-US": {"vexl": "http://127.0.0.1:2/v", "quol": ""}}}})"));
  ServiceEndpoints record = Config::getEndpoints();
  EXPECT_EQ(record.vexlEndpoint.toString(), "http://127.0.0.1:2/v");
  EXPECT_TRUE(record.quolEndpoint.isEmpty());
  // A service the settings do not name keeps its table value, even when others of the same
  // marketplace are overridden.
  EXPECT_EQ(record.brivoEndpoint.toString(), tableTexts("MKT-US")[ServiceEndpoints::kBrivo]);

  // The new file names no endpoints, and the earlier overrides must go with the settings that held
  // them: the record returns to the plain table row.
  const std::string other = pathOf("other.json");
  writeFile(other, "{}");
  ASSERT_TRUE(Config::loadFromFile(other));
  EXPECT_EQ(endpointTexts(Config::getEndpoints()), tableTexts("MKT-US"));
}

TEST_F(ServiceEndpointsTest, MarketplaceWithoutBrivoHasAnEmptyBrivoEndpoint) {
  Config::initialize();
  for (const std::string& id : Config::getSupportedMarketplaceIds()) {
    // The table holds C strings, so a zero first character means no endpoint. Marketplaces that
    // have one are skipped.
    if (ServiceEndpoints::findMarketplace(id)->urls[ServiceEndpoints::kBrivo][0] != '\0') continue;
    SCOPED_TRACE(id);
    ASSERT_FALSE(Config::setVexlConfig(identity(id)).isError());
    const std::vector<std::string> texts = endpointTexts(Config::getEndpoints());
    for (int service = 0; service < ServiceEndpoints::kServiceCount; ++service) {
      // Empty exactly for this service: the missing entry must not blank or shift its neighbours.
      EXPECT_EQ(texts[service].empty(), service == ServiceEndpoints::kBrivo) << service;
    }
  }
}

TEST_F(ServiceEndpointsTest, UnsetOrUnknownMarketplaceLeavesTheLastEndpoints) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  // This load comes before any identity and already logs the first "hasn't been set yet" line
  // counted at the end.
  loadSettings(R"({"zarnel": {"endpoints": {"kolvast_global": "http://127.0.0.1:3/g/"}}})");

  // A fresh store: nothing resolved, except the global account endpoint.
  EXPECT_EQ(Config::setVexlConfig(identity("")), Error::kUnknownMarketplace);
  ServiceEndpoints record = Config::getEndpoints();
  // Seven empty texts, one for each per-marketplace endpoint. The global endpoint does not depend
  // on the marketplace, so it is resolved even though the call reports an error.
  EXPECT_EQ(endpointTexts(record), std::vector<std::string>(7));
  EXPECT_EQ(record.kolvastGlobalEndpoint.toString(), "http://127.0.0.1:3/g/");
  EXPECT_EQ(record.kolvastGlobalTargetValuePrefix,
            settings::kKolvastTargetValuePrefix.defaultValue);

  EXPECT_EQ(Config::setVexlConfig(identity("MKT-XX")), Error::kUnknownMarketplace);
  EXPECT_EQ(endpointTexts(Config::getEndpoints()), std::vector<std::string>(7));

  // A copy switched to an unknown marketplace keeps the endpoints it carries.
  ASSERT_FALSE(Config::setVexlConfig(identity("MKT-JP")).isError());
  ServiceEndpoints copy = Config::getEndpoints();
  copy.marketplaceId = "MKT-XX";
  // Unlike the bare identity with the same id above, this record already carries endpoints, so the
  // unknown marketplace is no error and they stay in use.
  EXPECT_EQ(Config::setVexlConfig(copy), Error::kNoError);
  record = Config::getEndpoints();
  EXPECT_EQ(record.marketplaceId, "MKT-XX");
  EXPECT_EQ(endpointTexts(record), tableTexts("MKT-JP"));

  // Once for the load, before any identity, and once for the empty one.
  const std::vector<std::string> messages = configMessages(log);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "The marketplace id hasn't been set yet"),
            2);
  // Once for the bare identity and once for the copy: the line is logged even when the call
  // returns no error.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "The marketplace id MKT-XX could not be found in the list of supported "
                       "marketplaces"),
            2);
}

// The constructor stores the identity and resolves nothing, even for a marketplace the table
// knows. Endpoints, prefixes and the append flag stay empty or false until the record goes through
// Config.
TEST_F(ServiceEndpointsTest, RecordBuiltFromTheIdentityHasNoEndpoints) {
  const ServiceEndpoints record = identity("MKT-US");
  EXPECT_EQ(endpointTexts(record), std::vector<std::string>(7));
  EXPECT_TRUE(record.kolvastGlobalEndpoint.isEmpty());
  EXPECT_TRUE(record.vexlTargetValuePrefix.empty());
  EXPECT_FALSE(record.appendMethodNameToEndpoint);
  EXPECT_TRUE(record.flag);
  EXPECT_FALSE(ServiceEndpoints().flag);
  EXPECT_STREQ(ServiceEndpoints::kClientName, "Zarnel");
}

}  // namespace
}  // namespace plenkor
