/*
 * Drives NetworkStatusProviderImpl with a scripted system probe, so that connectivity, route and
 * link kind are set by the test instead of read from the machine. The provider's monitor reads a
 * FakeProbe and then blocks in the FakeWatcher that the probe handed out. A test changes the
 * probe's answers, delivers a change mask and goes on once the monitor has come back to wait, so
 * answers and recorded notifications are compared only after the change was handled. The first
 * wait has to be seen before a change is delivered, because otherwise that first wait would be
 * taken for the handling of the change.
 */
#include "core/Log.h"
#include "network/NetworkStatus.h"
#include "network/NetworkStatusProviderImpl.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Upper limit for waits that normally end much sooner. The predicates end them early, so a large
// value costs time only where the awaited condition does not come true.
constexpr std::chrono::seconds kWait{20};

// Hands out scripted changes; counts how often the monitor came back to wait,
// which tells the test that the previous change has been handled.
class FakeWatcher : public NetworkChangeWatcher {
 public:
  unsigned waitForChange() override {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counted and announced before blocking, because coming back here is the signal that deliver()
    // and waitUntilWatching() look for. One condition variable serves both directions, hence
    // notify_all throughout.
    ++mWaits;
    mChanged.notify_all();
    // The predicate also covers a change or a stop that came before the monitor got here, so
    // neither is lost.
    mChanged.wait(lock, [this] { return mStopped || !mQueue.empty(); });
    // A stop wins over changes still in the queue. mStopped is never reset, so every later call
    // returns kStopped at once.
    if (mStopped) return kStopped;
    const unsigned change = mQueue.front();
    mQueue.pop_front();
    return change;
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopped = true;
    mChanged.notify_all();
  }

  // Queues a change and waits until the monitor has handled it.
  bool deliver(unsigned change) {
    // The count is read under the same lock as the push, so the monitor cannot slip in between.
    // With the monitor blocked in its first wait, waits is 1; handling the change brings mWaits to
    // 2 and ends the wait. A false result means that the monitor did not return within kWait.
    std::unique_lock<std::mutex> lock(mMutex);
    const int waits = mWaits;
    mQueue.push_back(change);
    mChanged.notify_all();
    return mChanged.wait_for(lock, kWait, [&] { return mWaits > waits; });
  }

  // Waits until the monitor has taken its first reading and waits for changes.
  bool waitUntilWatching() {
    // mWaits never goes down, so this returns at once when the monitor is already waiting.
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kWait, [this] { return mWaits > 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<unsigned> mQueue;
  bool mStopped = false;
  int mWaits = 0;
};

// The fields are public so that tests can script answers and read counters directly. Once a
// monitor is running, answers must be changed under the mutex, since its thread may be reading
// them.
class FakeProbe : public NetworkSystemProbe {
 public:
  int resolveIPv4(const std::string& host, uint32_t& address) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++resolutions;
    resolvedHost = host;
    // On failure the address stays untouched, so any fallback address has to come from the
    // provider itself.
    if (resolveResult == 0) address = resolvedAddress;
    return resolveResult;
  }
  // An empty optional stands for a query that failed, as distinct from one that answered "not
  // connected".
  boost::optional<bool> queryConnectivity(uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    return connected;
  }
  boost::optional<std::string> routeInterface(uint32_t address) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++routeQueries;
    routedAddress = address;
    return route;
  }
  LinkType linkType(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    return link;
  }
  std::shared_ptr<NetworkChangeWatcher> openChangeWatcher(std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (watcherFails) {
      error = "no netlink here";
      return nullptr;
    }
    // Each opening gets a new watcher, as a stopped one can deliver nothing more. The probe keeps
    // a reference, which the use counts in the destruction test include.
    watcher = std::make_shared<FakeWatcher>();
    return watcher;
  }

  // Changes only what the next query will answer; a monitor that is already waiting notices
  // nothing until a change is delivered.
  void set(boost::optional<bool> isConnected, LinkType kind) {
    std::lock_guard<std::mutex> lock(mutex);
    connected = isConnected;
    link = kind;
  }

  std::mutex mutex;
  int resolveResult = 0;
  // inet_addr() yields network byte order, so the addresses in the expectations are built with it
  // too.
  uint32_t resolvedAddress = inet_addr("192.0.2.7");
  std::string resolvedHost;
  int resolutions = 0;
  boost::optional<bool> connected = true;
  // boost::none means that no interface routes to the address.
  boost::optional<std::string> route = std::string("wlan0");
  LinkType link = LinkType::kWireless;
  int routeQueries = 0;
  uint32_t routedAddress = 0;
  bool watcherFails = false;
  std::shared_ptr<FakeWatcher> watcher;
};

// Notifications arrive on the monitor thread while the test thread reads the list, so both sides
// take the mutex and calls() returns a copy.
class RecordingNotifier : public NetworkReachabilityNotifier {
 public:
  void onReachabilityChanged(bool reachable) override {
    record(reachable ? "reachable" : "unreachable");
  }
  void onNetworkTypeChanged(const std::string& type) override { record("type " + type); }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }

 protected:
  // Open to derived notifiers, so that their own entries land in the same ordered list as the
  // notifications.
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mCalls;
};

using Strings = std::vector<std::string>;
using LinkType = NetworkSystemProbe::LinkType;
// The two changes are bits, so one delivery can carry both, ORed together.
constexpr unsigned kConnectivity = NetworkChangeWatcher::kConnectivityChanged;
constexpr unsigned kProperties = NetworkChangeWatcher::kPropertiesChanged;

class NetworkStatusProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Debug); }

  // Starts monitoring and waits for the first reading.
  void start() {
    // The watcher is checked right after startMonitoring(), so it has to be opened before that
    // call returns, not later on the monitor thread.
    mProvider->startMonitoring(mNotifier);
    ASSERT_TRUE(mProbe->watcher);
    ASSERT_TRUE(mProbe->watcher->waitUntilWatching());
  }

  LogLevelGuard mLevelGuard;
  // Declared before mProvider, whose initializer uses it.
  std::shared_ptr<FakeProbe> mProbe = std::make_shared<FakeProbe>();
  std::shared_ptr<NetworkStatusProviderImpl> mProvider =
      std::make_shared<NetworkStatusProviderImpl>(mProbe);
  std::shared_ptr<RecordingNotifier> mNotifier = std::make_shared<RecordingNotifier>();
};

TEST_F(NetworkStatusProviderTest, BeforeMonitoringNothingIsKnown) {
  EXPECT_FALSE(mProvider->isConnected());
  // The empty type means that no reading was taken yet, unlike "UNKNOWN", which is the result of a
  // reading. NetworkStatus maps the empty type to "OTA", not to "NONE".
  EXPECT_EQ(mProvider->getNetworkType(), "");
  NetworkStatus::initialize();
  NetworkStatus::setProvider(mProvider);
  EXPECT_EQ(NetworkStatus::getNetworkSource(), "OTA");
  NetworkStatus::shutdown();
}

// Without a reachability host of its own, the route towards a fixed public
// address decides: no name is looked up and nothing is logged as an error.
TEST_F(NetworkStatusProviderTest, WithoutAReachabilityHostTheRouteTableAloneDecides) {
  // Created before the provider, so that messages logged during construction are captured too.
  LogCapture capture;
  // The fixture's provider is already constructed, so a test about construction needs a probe and
  // a provider of its own.
  auto probe = std::make_shared<FakeProbe>();
  NetworkStatusProviderImpl provider(probe);
  EXPECT_EQ(probe->resolutions, 0);
  EXPECT_EQ(provider.reachabilityAddress(), inet_addr("8.8.8.8"));
  provider.startMonitoring(mNotifier);
  ASSERT_TRUE(probe->watcher->waitUntilWatching());
  EXPECT_EQ(probe->routedAddress, inet_addr("8.8.8.8"));
  EXPECT_TRUE(provider.isConnected());
  EXPECT_EQ(provider.getNetworkType(), "WIFI");
  provider.stopMonitoring();
  for (const CapturedRecord& record : capture.records()) {
    EXPECT_NE(record.level, PlayerLogLevel::Error) << record.message;
  }
}

TEST_F(NetworkStatusProviderTest, ReachabilityHostFromTheSettingsIsResolvedAtConstruction) {
  // The settings must be in place before the constructor runs, because the host is looked up
  // there: one resolution is counted although monitoring never starts.
  test::ScopedSettings settings(
      "{\"zarnel\":{\"reachability\":{\"host\":\"probe.example.invalid\"}}}");
  auto probe = std::make_shared<FakeProbe>();
  NetworkStatusProviderImpl provider(probe);
  EXPECT_EQ(probe->resolutions, 1);
  EXPECT_EQ(probe->resolvedHost, "probe.example.invalid");
  EXPECT_EQ(provider.reachabilityAddress(), inet_addr("192.0.2.7"));
}

TEST_F(NetworkStatusProviderTest, UnresolvableHostFallsBackTo8888) {
  test::ScopedSettings settings(
      "{\"zarnel\":{\"reachability\":{\"host\":\"probe.example.invalid\"}}}");
  LogCapture capture;
  auto probe = std::make_shared<FakeProbe>();
  probe->resolveResult = -2;
  NetworkStatusProviderImpl provider(probe);
  EXPECT_EQ(provider.reachabilityAddress(), inet_addr("8.8.8.8"));
  EXPECT_EQ(capture.containing("getaddrinfo() failed with error code : -2").size(), 1u);
  provider.startMonitoring(mNotifier);
  ASSERT_TRUE(probe->watcher->waitUntilWatching());
  // The route query shows that the fallback is really used by the monitor and not merely reported
  // by reachabilityAddress().
  EXPECT_EQ(probe->routedAddress, inet_addr("8.8.8.8"));
  provider.stopMonitoring();
}

// The first reading only sets the baseline that later changes are compared with. The notifier is
// checked after the stop, when no further call can add to it.
TEST_F(NetworkStatusProviderTest, FirstReadingIsTakenButNotReported) {
  start();
  EXPECT_TRUE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "WIFI");
  mProvider->stopMonitoring();
  EXPECT_TRUE(mNotifier->calls().empty());
}

TEST_F(NetworkStatusProviderTest, NotConnectedAtFirstReadingMeansUnknownWithoutRouteQuery) {
  mProbe->set(false, LinkType::kWired);
  start();
  EXPECT_FALSE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "UNKNOWN");
  // With the connectivity flag false the type is settled before the route is asked for. The wired
  // link would otherwise have given "WIRED".
  EXPECT_EQ(mProbe->routeQueries, 0);
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, LinkKindsMapToNetworkTypes) {
  // The probe's default of being connected is kept, so each row gets as far as the route. The last
  // row has a wired link but no route, which shows that a missing route outweighs the link kind.
  struct Case {
    LinkType link;
    bool routed;
    const char* type;
  } cases[] = {
      {LinkType::kWired, true, "WIRED"},
      {LinkType::kWireless, true, "WIFI"},
      {LinkType::kOther, true, "UNKNOWN"},
      {LinkType::kWired, false, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh provider, because the type is checked as its first reading left it.
    auto probe = std::make_shared<FakeProbe>();
    probe->link = c.link;
    if (!c.routed) probe->route = boost::none;
    NetworkStatusProviderImpl provider(probe);
    provider.startMonitoring(mNotifier);
    ASSERT_TRUE(probe->watcher->waitUntilWatching());
    EXPECT_EQ(provider.getNetworkType(), c.type);
    provider.stopMonitoring();
  }
}

TEST_F(NetworkStatusProviderTest, ConnectivityLostWhileTheLinkStillRoutes) {
  start();
  // Only the flag changes, while route and link still say "WIFI". The type step therefore sees no
  // difference and the loss is the single notification.
  mProbe->set(false, LinkType::kWireless);
  ASSERT_TRUE(mProbe->watcher->deliver(kConnectivity));
  // The type was computed with the flag from before the change.
  EXPECT_EQ(mProvider->getNetworkType(), "WIFI");
  EXPECT_FALSE(mProvider->isConnected());
  EXPECT_EQ(mNotifier->calls(), Strings{"unreachable"});
  // Now the type is computed with the flag already false, which turns "WIFI" into "UNKNOWN"
  // without a notification.
  ASSERT_TRUE(mProbe->watcher->deliver(kProperties));
  EXPECT_EQ(mProvider->getNetworkType(), "UNKNOWN");
  EXPECT_EQ(mNotifier->calls(), Strings{"unreachable"}) << "a property change is never reported";
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, ConnectivityRegained) {
  mProbe->set(false, LinkType::kWired);
  start();
  // The reverse of losing connectivity: the old false flag keeps the type at "UNKNOWN" during the
  // connectivity change, and only the property change afterwards finds "WIRED".
  mProbe->set(true, LinkType::kWired);
  ASSERT_TRUE(mProbe->watcher->deliver(kConnectivity));
  EXPECT_EQ(mProvider->getNetworkType(), "UNKNOWN");
  EXPECT_TRUE(mProvider->isConnected());
  EXPECT_EQ(mNotifier->calls(), Strings{"reachable"});
  ASSERT_TRUE(mProbe->watcher->deliver(kProperties));
  EXPECT_EQ(mProvider->getNetworkType(), "WIRED");
  EXPECT_EQ(mNotifier->calls(), Strings{"reachable"});
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, LinkChangeLearnedThroughAConnectivityChangeIsReported) {
  start();
  // The flag stays true, so there is no reachability call; the type going from "WIFI" to "WIRED"
  // is what gets reported.
  mProbe->set(true, LinkType::kWired);
  ASSERT_TRUE(mProbe->watcher->deliver(kConnectivity));
  EXPECT_EQ(mNotifier->calls(), Strings{"type WIRED"});
  // Both steps for one change, connectivity first: the same outcome here.
  mProbe->set(true, LinkType::kWireless);
  // The connectivity step reports "WIFI", and the properties step then finds the same type. In the
  // opposite order the properties step would take in the new type silently and leave the
  // connectivity step nothing to report.
  ASSERT_TRUE(mProbe->watcher->deliver(kConnectivity | kProperties));
  EXPECT_EQ(mNotifier->calls(), (Strings{"type WIRED", "type WIFI"}));
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, LossReportedBeforeATypeChange) {
  start();
  mProbe->set(false, LinkType::kWireless);
  // Not routed any more: the type changes even with the old flag.
  {
    // set() does not cover the route, so it is changed under the probe's mutex here, while the
    // monitor is waiting.
    std::lock_guard<std::mutex> lock(mProbe->mutex);
    mProbe->route = boost::none;
  }
  ASSERT_TRUE(mProbe->watcher->deliver(kConnectivity));
  EXPECT_EQ(mNotifier->calls(), (Strings{"unreachable", "type UNKNOWN"}));
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, FailedConnectivityQueryCountsAsNotConnected) {
  LogCapture capture;
  // The failed query is logged once and leaves the flag false, so the wired link is not considered
  // and the type is "UNKNOWN".
  mProbe->set(boost::none, LinkType::kWired);
  start();
  EXPECT_FALSE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "UNKNOWN");
  EXPECT_EQ(capture.containing("failed to get network reachability").size(), 1u);
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, SecondStartLogsAndKeepsTheFirstMonitorAndNotifier) {
  LogCapture capture;
  start();
  // Kept for the comparison below: a second opening would replace the watcher stored in the probe.
  auto firstWatcher = mProbe->watcher;
  auto other = std::make_shared<RecordingNotifier>();
  mProvider->startMonitoring(other);
  EXPECT_EQ(capture.containing("the monitor thread is already started").size(), 1u);
  EXPECT_EQ(mProbe->watcher, firstWatcher) << "no second watch was opened";
  mProbe->set(false, LinkType::kWireless);
  ASSERT_TRUE(firstWatcher->deliver(kConnectivity));
  EXPECT_EQ(mNotifier->calls(), Strings{"unreachable"});
  EXPECT_TRUE(other->calls().empty());
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, StopWithoutStartReturnsAndLogs) {
  LogCapture capture;
  // With no thread to join, the call must still return, and it logs the same closing message as a
  // real stop.
  mProvider->stopMonitoring();
  EXPECT_EQ(capture.containing("monitor thread is finished").size(), 1u);
}

TEST_F(NetworkStatusProviderTest, StopRightAfterStartReturns) {
  // Repeated so that the stop meets the new thread at different points: before its first reading,
  // on its way to the wait, or inside it. A stop that comes early is not lost, because the watcher
  // remembers it.
  for (int i = 0; i < 50; ++i) {
    mProvider->startMonitoring(mNotifier);
    mProvider->stopMonitoring();
  }
  EXPECT_TRUE(mNotifier->calls().empty());
}

TEST_F(NetworkStatusProviderTest, AfterStopTheLastAnswersStayAndMonitoringCanStartAgain) {
  LogCapture capture;
  start();
  mProvider->stopMonitoring();
  EXPECT_TRUE(capture.waitFor("network status monitor is shut down", kWait));
  EXPECT_EQ(capture.containing("monitor thread is finished").size(), 1u);
  // After the stop no one reads the probe any more, so the answers below are still those of the
  // last reading.
  mProbe->set(false, LinkType::kOther);
  EXPECT_TRUE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "WIFI");

  auto again = std::make_shared<RecordingNotifier>();
  mProvider->startMonitoring(again);
  // The restart opened a new watcher whose count begins at zero, so this waits for the new
  // monitor's reading. On the old watcher it would succeed at once.
  ASSERT_TRUE(mProbe->watcher->waitUntilWatching());
  EXPECT_FALSE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "UNKNOWN");
  mProvider->stopMonitoring();
}

TEST_F(NetworkStatusProviderTest, WatchThatCannotOpenLeavesNothingKnown) {
  LogCapture capture;
  // Without a watch no reading is taken either, so the answers stay at their initial values
  // although the probe would say connected. start() cannot be used here, since it insists on a
  // watcher.
  mProbe->watcherFails = true;
  mProvider->startMonitoring(mNotifier);
  EXPECT_TRUE(
      capture.waitFor("failed to open the network change monitor : no netlink here", kWait));
  EXPECT_FALSE(mProvider->isConnected());
  EXPECT_EQ(mProvider->getNetworkType(), "");
  mProvider->stopMonitoring();
}

// A notifier that tries to stop the provider from inside a notification.
class StoppingNotifier : public RecordingNotifier {
 public:
  void onReachabilityChanged(bool reachable) override {
    try {
      // This runs on the monitor thread, so the join inside would wait for the calling thread
      // itself; Boost throws instead. The exception is caught here to keep it from leaving the
      // notification, and it is recorded before the base class records the call, which fixes the
      // order of the two entries.
      provider->stopMonitoring();
    } catch (const boost::thread_resource_error& error) {
      record(std::string("threw ") + error.what());
    }
    RecordingNotifier::onReachabilityChanged(reachable);
  }
  // A plain pointer that owns nothing; it must be set before monitoring starts and stay valid
  // while notifications can arrive.
  NetworkStatusProviderImpl* provider = nullptr;
};

TEST_F(NetworkStatusProviderTest, StopFromANotificationThrowsInsteadOfJoiningItself) {
  auto notifier = std::make_shared<StoppingNotifier>();
  notifier->provider = mProvider.get();
  mProvider->startMonitoring(notifier);
  ASSERT_TRUE(mProbe->watcher->waitUntilWatching());
  // The result of the delivery is left unchecked: with no further wait to count, deliver() runs
  // into its timeout and returns false.
  mProbe->set(false, LinkType::kWireless);
  // The monitor stops after this change, so it never comes back to wait.
  mProbe->watcher->deliver(kConnectivity);
  // Called from the test thread this time, so the join can succeed. After it the list of calls is
  // final.
  mProvider->stopMonitoring();
  const Strings calls = notifier->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("threw boost thread: trying joining itself"), std::string::npos)
      << calls[0];
  EXPECT_EQ(calls[1], "unreachable");
}

// Without a stopMonitoring first, the destructor stops the watch and joins the
// monitor thread. The thread's own copies of the watcher and the notifier are
// released only when its body has returned and the thread is joined; once
// they are gone, nothing is left that could call the notifier.
TEST_F(NetworkStatusProviderTest, DestroyingAMonitoringProviderStopsItsThread) {
  start();
  const std::shared_ptr<FakeWatcher> watcher = mProbe->watcher;
  mProbe->set(false, LinkType::kWireless);
  ASSERT_TRUE(watcher->deliver(kConnectivity));
  ASSERT_EQ(mNotifier->calls(), Strings{"unreachable"});
  // Makes the later count of 1 meaningful: it shows that another reference existed which had to be
  // given up.
  ASSERT_GT(mNotifier.use_count(), 1) << "the monitor thread holds the notifier while it runs";

  // The fixture holds the only reference to the provider, so this runs the destructor.
  mProvider.reset();
  EXPECT_EQ(mNotifier.use_count(), 1) << "the monitor thread still holds the notifier";
  // The two remaining references are the probe's member and the local variable above.
  EXPECT_EQ(watcher.use_count(), 2) << "someone besides the probe and this test holds the watcher";
  // The queue is empty, so this returns only because the destructor stopped the watcher; otherwise
  // the call would block.
  EXPECT_EQ(watcher->waitForChange(), NetworkChangeWatcher::kStopped);
  EXPECT_EQ(mNotifier->calls(), Strings{"unreachable"});
}

}  // namespace
}  // namespace plenkor
