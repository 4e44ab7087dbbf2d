/*
 * Checks the static NetworkStatus interface: the life of its single instance, the forwarding of
 * queries to a provider and the mapping from network type to source. The instance is shared by the
 * whole process, so tests stay independent only because each one ends with a shutdown.
 * FakeProvider gives fixed answers and counts type queries and stops, which shows how often
 * NetworkStatus calls it and whether it stops a provider it lets go.
 */
#include "network/NetworkStatus.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace plenkor {
namespace {

class FakeProvider : public NetworkStatusProvider {
 public:
  explicit FakeProvider(std::string type = "WIFI", bool connected = true)
      : type(std::move(type)), connected(connected) {}

  std::string getNetworkType() override {
    ++typeQueries;
    return type;
  }
  bool isConnected() override { return connected; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override { ++stops; }

  // Plain public fields, so that a test can change the answers after the provider was handed over.
  std::string type;
  bool connected;
  std::atomic<int> typeQueries{0};
  std::atomic<int> stops{0};
};

class NetworkStatusTest : public ::testing::Test {
 protected:
  // Runs after failed tests too, and does no harm after a test that already shut down, since a
  // repeated shutdown is allowed.
  void TearDown() override { NetworkStatus::shutdown(); }
};

TEST_F(NetworkStatusTest, WithoutInstanceEverythingAnswersAsNoNetwork) {
  EXPECT_FALSE(NetworkStatus::isInitialized());
  EXPECT_FALSE(NetworkStatus::hasProvider());
  EXPECT_FALSE(NetworkStatus::isConnected());
  EXPECT_EQ(NetworkStatus::getNetworkType(), "UNKNOWN");
  EXPECT_EQ(NetworkStatus::getNetworkSource(), "NONE");
}

TEST_F(NetworkStatusTest, SetProviderBeforeInitializeIsRefusedWithOneLog) {
  LogCapture capture;
  NetworkStatus::setProvider(std::make_shared<FakeProvider>());
  EXPECT_EQ(capture
                .containing("Attempted to set the NetworkStatusProvider on an uninitialized "
                            "NetworkStatus singleton.")
                .size(),
            1u);
  // The refused provider was not kept for later: initializing afterwards starts without one.
  NetworkStatus::initialize();
  EXPECT_TRUE(NetworkStatus::isInitialized());
  EXPECT_FALSE(NetworkStatus::hasProvider());
}

TEST_F(NetworkStatusTest, QueriesForwardToTheProvider) {
  NetworkStatus::initialize();
  auto provider = std::make_shared<FakeProvider>("WIRED", true);
  NetworkStatus::setProvider(provider);
  EXPECT_TRUE(NetworkStatus::hasProvider());
  EXPECT_TRUE(NetworkStatus::isConnected());
  EXPECT_EQ(NetworkStatus::getNetworkType(), "WIRED");
  // The direct type query above was counted as well, so the counter starts over. A single query
  // per source lookup means that the whole decision rests on one value.
  provider->typeQueries = 0;
  EXPECT_EQ(NetworkStatus::getNetworkSource(), "WIFI");
  EXPECT_EQ(provider->typeQueries.load(), 1);
}

TEST_F(NetworkStatusTest, SourceTable) {
  NetworkStatus::initialize();
  auto provider = std::make_shared<FakeProvider>();
  NetworkStatus::setProvider(provider);
  // Types are matched exactly, case included: "WIFI" gives "WIFI", but "wifi" falls through to
  // "OTA". So does any other type without a rule of its own, such as "LTE" or the empty one.
  struct Case {
    const char* type;
    const char* source;
  } cases[] = {
      {"UNKNOWN", "NONE"}, {"LOCAL", "NONE"},  {"SD_CARD", "NONE"}, {"WIFI", "WIFI"},
      {"WIRED", "WIFI"},   {"", "OTA"},        {"LTE", "OTA"},      {"wifi", "OTA"},
      {"Wired", "OTA"},    {"unknown", "OTA"},
  };
  for (const Case& c : cases) {
    provider->type = c.type;
    EXPECT_EQ(NetworkStatus::getNetworkSource(), c.source) << '"' << c.type << '"';
  }
}

TEST_F(NetworkStatusTest, SecondInitializeKeepsTheProvider) {
  NetworkStatus::initialize();
  NetworkStatus::setProvider(std::make_shared<FakeProvider>());
  // Initializing again must not replace the existing instance, which would drop its provider.
  NetworkStatus::initialize();
  EXPECT_TRUE(NetworkStatus::hasProvider());
}

TEST_F(NetworkStatusTest, ReplacedProviderIsNotStoppedAndShutdownStopsTheCurrentOnce) {
  NetworkStatus::initialize();
  auto first = std::make_shared<FakeProvider>();
  auto second = std::make_shared<FakeProvider>();
  NetworkStatus::setProvider(first);
  NetworkStatus::setProvider(second);
  NetworkStatus::shutdown();
  // Replacing a provider only releases it; stopping it beforehand is left to the caller.
  EXPECT_EQ(first->stops.load(), 0);
  EXPECT_EQ(second->stops.load(), 1);
  EXPECT_EQ(second.use_count(), 1) << "released after stopping";
  EXPECT_FALSE(NetworkStatus::isInitialized());
  EXPECT_EQ(NetworkStatus::getNetworkType(), "UNKNOWN");
  // Nothing is left to stop, so the count stays at 1.
  NetworkStatus::shutdown();
  EXPECT_EQ(second->stops.load(), 1);

  NetworkStatus::initialize();
  EXPECT_FALSE(NetworkStatus::hasProvider());
}

TEST_F(NetworkStatusTest, EmptyProviderLeavesNoneToStop) {
  NetworkStatus::initialize();
  auto provider = std::make_shared<FakeProvider>();
  NetworkStatus::setProvider(provider);
  // A null provider is accepted and removes the current one, again without stopping it. Queries
  // then answer as if none had ever been set.
  NetworkStatus::setProvider(nullptr);
  EXPECT_FALSE(NetworkStatus::hasProvider());
  EXPECT_FALSE(NetworkStatus::isConnected());
  NetworkStatus::shutdown();
  EXPECT_EQ(provider->stops.load(), 0);
}

}  // namespace
}  // namespace plenkor
