// The Linux probe against this machine's kernel. Nothing is sent over the
// network: routes are kernel queries and names resolve from the hosts file or
// are numeric.
#include "network/NetworkStatusProviderImpl.h"
#include "platform/network/LinuxNetworkChangeWatcher.h"
#include "platform/network/LinuxNetworkProbe.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace plenkor {
namespace {

// Resolves every host as a numeric address, so that no name lookup leaves the machine.
class NumericHostProbe : public LinuxNetworkProbe {
 public:
  int resolveIPv4(const std::string&, uint32_t& address) override {
    return LinuxNetworkProbe::resolveIPv4("8.8.8.8", address);
  }
};

class RecordingNotifier : public NetworkReachabilityNotifier {
 public:
  void onReachabilityChanged(bool) override {}
  void onNetworkTypeChanged(const std::string&) override {}
};

// The interface of the IPv4 default route, read from /proc: empty when there is none.
std::string defaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    fields >> name >> destination >> gateway >> flags;
    // RTF_UP
    if (destination == "00000000" && (std::stoul(flags, nullptr, 16) & 1)) return name;
  }
  return "";
}

bool isPlainEthernet(const std::string& name) {
  struct stat info {};
  if (stat(("/sys/class/net/" + name + "/wireless").c_str(), &info) == 0) return false;
  std::ifstream type("/sys/class/net/" + name + "/type");
  int value = 0;
  return (type >> value) && value == 1;
}

TEST(LinuxNetworkProbe, ResolvesFromTheHostsFileAndNumerically) {
  LinuxNetworkProbe probe;
  uint32_t address = 0;
  ASSERT_EQ(probe.resolveIPv4("localhost", address), 0);
  EXPECT_EQ(address, inet_addr("127.0.0.1"));
  ASSERT_EQ(probe.resolveIPv4("192.0.2.33", address), 0);
  EXPECT_EQ(address, inet_addr("192.0.2.33"));
}

TEST(LinuxNetworkProbe, LoopbackIsRoutedButIsNoInternet) {
  LinuxNetworkProbe probe;
  const uint32_t loopback = inet_addr("127.0.0.1");
  const boost::optional<std::string> name = probe.routeInterface(loopback);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "lo");
  EXPECT_EQ(probe.linkType("lo"), NetworkSystemProbe::LinkType::kOther);
  const boost::optional<bool> connected = probe.queryConnectivity(loopback);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(*connected);
}

TEST(LinuxNetworkProbe, UnknownInterfacesAreOther) {
  LinuxNetworkProbe probe;
  EXPECT_EQ(probe.linkType("plenkor-none0"), NetworkSystemProbe::LinkType::kOther);
  EXPECT_EQ(probe.linkType("../../../etc"), NetworkSystemProbe::LinkType::kOther);
  EXPECT_EQ(probe.linkType(""), NetworkSystemProbe::LinkType::kOther);
}

TEST(LinuxNetworkProbe, RouteToTheDefaultGatewayMatchesTheKernelTable) {
  const std::string expected = defaultRouteInterface();
  if (expected.empty()) GTEST_SKIP() << "this machine has no IPv4 default route";
  LinuxNetworkProbe probe;
  const boost::optional<std::string> name = probe.routeInterface(inet_addr("8.8.8.8"));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, expected);
  if (isPlainEthernet(expected)) {
    EXPECT_EQ(probe.linkType(expected), NetworkSystemProbe::LinkType::kWired);
  }
}

TEST(LinuxNetworkChangeWatcher, StopBeforeWaitingIsNotLost) {
  std::string error;
  auto watcher = LinuxNetworkChangeWatcher::open(error);
  ASSERT_TRUE(watcher) << error;
  watcher->stop();
  EXPECT_EQ(watcher->waitForChange(), NetworkChangeWatcher::kStopped);
  EXPECT_EQ(watcher->waitForChange(), NetworkChangeWatcher::kStopped);
}

TEST(LinuxNetworkChangeWatcher, StopFromAnotherThreadEndsTheWait) {
  std::string error;
  auto watcher = LinuxNetworkChangeWatcher::open(error);
  ASSERT_TRUE(watcher) << error;
  auto waited = std::async(std::launch::async, [watcher] {
    unsigned change;
    // Changes on the machine may come first; the stop still ends it.
    while (((change = watcher->waitForChange()) & NetworkChangeWatcher::kStopped) == 0) {
    }
    return change;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watcher->stop();
  ASSERT_EQ(waited.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(waited.get(), NetworkChangeWatcher::kStopped);
}

TEST(LinuxNetworkStatusProvider, ReportsThisMachinesEthernetRouteAsWiredAndConnected) {
  const std::string interface = defaultRouteInterface();
  if (interface.empty() || !isPlainEthernet(interface)) {
    GTEST_SKIP() << "the default route is not over plain Ethernet here ('" << interface << "')";
  }
  NetworkStatusProviderImpl provider(std::make_shared<NumericHostProbe>());
  EXPECT_EQ(provider.reachabilityAddress(), inet_addr("8.8.8.8"));
  provider.startMonitoring(std::make_shared<RecordingNotifier>());
  // The first reading is taken on the monitor thread.
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  while (provider.getNetworkType().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(provider.getNetworkType(), "WIRED");
  EXPECT_TRUE(provider.isConnected());
  provider.stopMonitoring();
}

TEST(LinuxNetworkStatusProvider, StopRightAfterStartReturns) {
  NetworkStatusProviderImpl provider(std::make_shared<NumericHostProbe>());
  for (int i = 0; i < 20; ++i) {
    provider.startMonitoring(std::make_shared<RecordingNotifier>());
    provider.stopMonitoring();
  }
}

// The real probe, counting name lookups (and answering none).
class CountingProbe : public LinuxNetworkProbe {
 public:
  int resolveIPv4(const std::string&, uint32_t&) override {
    ++resolutions;
    return EAI_FAIL;
  }
  std::atomic<int> resolutions{0};
};

// As the player's creation builds it on a healthy machine: no reachability host
// is configured, so no name is looked up and nothing logs an error, from the
// construction through the first reading to the stop.
TEST(LinuxNetworkStatusProvider, WithoutAReachabilityHostNothingIsLookedUpOrLoggedAsAnError) {
  LogCapture capture;
  auto probe = std::make_shared<CountingProbe>();
  NetworkStatusProviderImpl provider(probe);
  provider.startMonitoring(std::make_shared<RecordingNotifier>());
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  while (provider.getNetworkType().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(provider.getNetworkType().empty());
  provider.stopMonitoring();
  EXPECT_EQ(probe->resolutions, 0);
  EXPECT_EQ(provider.reachabilityAddress(), inet_addr("8.8.8.8"));
  for (const CapturedRecord& record : capture.records()) {
    EXPECT_NE(record.level, PlayerLogLevel::Error) << record.message;
  }
}

}  // namespace
}  // namespace plenkor
