#include "network/NetworkStatusProviderImpl.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadName.h"
#include "platform/network/LinuxNetworkProbe.h"

#include <boost/thread/exceptions.hpp>

#include <arpa/inet.h>

#include <cerrno>
#include <utility>

namespace plenkor {

namespace {

// Only selects the route that is examined; nothing is ever sent to it.
const char kFallbackReachabilityAddress[] = "8.8.8.8";

uint32_t fallbackReachabilityAddress() {
  uint32_t address = 0;
  inet_pton(AF_INET, kFallbackReachabilityAddress, &address);
  return address;
}

}  // namespace

NetworkStatusProviderImpl::NetworkStatusProviderImpl()
    : NetworkStatusProviderImpl(std::make_shared<LinuxNetworkProbe>()) {}

NetworkStatusProviderImpl::NetworkStatusProviderImpl(std::shared_ptr<NetworkSystemProbe> probe)
    : mProbe(std::move(probe)) {
  const std::string host = settings::kReachabilityHost.get();
  // Without a host of its own the route table alone decides: any public
  // address takes the default route, so no name needs to be looked up (and
  // a slow resolver cannot hold up the player's creation).
  if (host.empty()) {
    mReachabilityAddress = fallbackReachabilityAddress();
    return;
  }
  uint32_t address = 0;
  const int result = mProbe->resolveIPv4(host, address);
  if (result != 0) {
    ENGINE_LOG(error) << "getaddrinfo() failed with error code : " << result;
    address = fallbackReachabilityAddress();
  }
  mReachabilityAddress = address;
}

NetworkStatusProviderImpl::~NetworkStatusProviderImpl() {
  // The engine stops monitoring before it lets go; should an owner not have,
  // the monitor thread must still not outlive the object it works on.
  std::shared_ptr<NetworkChangeWatcher> watcher;
  boost::thread thread;
  {
    MutexLock lock(mLifecycleMutex);
    watcher = std::move(mWatcher);
    thread = std::move(mMonitorThread);
  }
  if (watcher) watcher->stop();
  if (!thread.joinable()) return;
  if (thread.get_id() == boost::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

std::string NetworkStatusProviderImpl::getNetworkType() {
  MutexLock lock(mTypeMutex);
  return mNetworkType;
}

bool NetworkStatusProviderImpl::isConnected() {
  MutexLock lock(mConnectedMutex);
  return mConnected;
}

void NetworkStatusProviderImpl::startMonitoring(
    const std::shared_ptr<NetworkReachabilityNotifier>& notifier) {
  MutexLock lock(mLifecycleMutex);
  if (mMonitorThread.joinable()) {
    ENGINE_LOG(debug) << "the monitor thread is already started";
    return;
  }
  mNotifier = notifier;
  // Opened here, before the thread exists, so that a stop requested at once
  // finds something to stop.
  std::string watchError;
  mWatcher = mProbe->openChangeWatcher(watchError);
  // The first reading (not reported) is taken before monitoring returns:
  // what the engine starts next (the metrics' first flush, say) asks at once
  // whether the network is there, and would otherwise race the thread's
  // first reading.
  if (mWatcher) takeFirstReading();
  // boost::thread throws boost::thread_resource_error when no thread can be made.
  mMonitorThread =
      boost::thread(&NetworkStatusProviderImpl::monitor, this, mWatcher, watchError, mNotifier);
}

void NetworkStatusProviderImpl::stopMonitoring() {
  std::shared_ptr<NetworkChangeWatcher> watcher;
  boost::thread thread;
  {
    MutexLock lock(mLifecycleMutex);
    if (mWatcher) mWatcher->stop();
    if (mMonitorThread.joinable() && mMonitorThread.get_id() == boost::this_thread::get_id()) {
      throw boost::thread_resource_error(EDEADLK, "boost thread: trying joining itself");
    }
    watcher = std::move(mWatcher);
    thread = std::move(mMonitorThread);
  }
  if (thread.joinable()) thread.join();
  ENGINE_LOG(debug) << "monitor thread is finished";
}

void NetworkStatusProviderImpl::monitor(std::shared_ptr<NetworkChangeWatcher> watcher,
                                        std::string watchError,
                                        std::shared_ptr<NetworkReachabilityNotifier> notifier) {
  nameCurrentThread("plenkor-network");
  if (!watcher) {
    ENGINE_LOG(error) << "failed to open the network change monitor : " << watchError;
    return;
  }
  for (;;) {
    const unsigned changes = watcher->waitForChange();
    if (changes & NetworkChangeWatcher::kStopped) break;
    if (changes & NetworkChangeWatcher::kConnectivityChanged) onConnectivityChanged(notifier.get());
    if (changes & NetworkChangeWatcher::kPropertiesChanged) onPropertyChanged();
  }
  ENGINE_LOG(debug) << "network status monitor is shut down ";
}

void NetworkStatusProviderImpl::takeFirstReading() {
  const bool connected = queryInternetConnectivity();
  {
    MutexLock lock(mConnectedMutex);
    mConnected = connected;
  }
  MutexLock lock(mTypeMutex);
  mNetworkType = computeNetworkType();
}

std::string NetworkStatusProviderImpl::computeNetworkType() {
  if (!mConnected) return "UNKNOWN";
  const boost::optional<std::string> interfaceName = mProbe->routeInterface(mReachabilityAddress);
  if (!interfaceName) return "UNKNOWN";
  switch (mProbe->linkType(*interfaceName)) {
    case NetworkSystemProbe::LinkType::kWireless:
      return "WIFI";
    case NetworkSystemProbe::LinkType::kWired:
      return "WIRED";
    case NetworkSystemProbe::LinkType::kOther:
      break;
  }
  return "UNKNOWN";
}

bool NetworkStatusProviderImpl::queryInternetConnectivity() {
  const boost::optional<bool> connected = mProbe->queryConnectivity(mReachabilityAddress);
  if (!connected) {
    ENGINE_LOG(error) << "failed to get network reachability";
    return false;
  }
  return *connected;
}

void NetworkStatusProviderImpl::onConnectivityChanged(NetworkReachabilityNotifier* notifier) {
  const std::string previousType = getNetworkType();
  std::string currentType;
  {
    // Computed with the connected flag from before this change.
    MutexLock lock(mTypeMutex);
    mNetworkType = computeNetworkType();
    currentType = mNetworkType;
  }
  const bool connected = queryInternetConnectivity();
  if (connected != mConnected) {
    {
      MutexLock lock(mConnectedMutex);
      mConnected = connected;
    }
    if (notifier) notifier->onReachabilityChanged(connected);
  }
  if (currentType != previousType && notifier) notifier->onNetworkTypeChanged(currentType);
}

void NetworkStatusProviderImpl::onPropertyChanged() {
  // Not reported, even when the type changes.
  MutexLock lock(mTypeMutex);
  mNetworkType = computeNetworkType();
}

}  // namespace plenkor
