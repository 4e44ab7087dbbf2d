// The built-in network-status provider.
#pragma once

#include "core/Mutex.h"
#include "network/NetworkSystemProbe.h"

#include <plenkor/NetworkStatusProvider.h>

#include <boost/thread/thread.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace plenkor {

// Learns whether the internet can be reached and over what kind of link from
// the system, on a monitor thread of its own, and reports changes to the
// notifier. Queries never call the system: they return the cached answers.
//
// "Connected" means the system has a usable route towards the reachability
// address (an interface that is up, running and addressed carries it); no
// packet is ever sent, so this is weaker than an active probe of the internet.
class NetworkStatusProviderImpl : public NetworkStatusProvider {
 public:
  NetworkStatusProviderImpl();
  // Resolves the reachability address through the probe, on the caller's thread.
  explicit NetworkStatusProviderImpl(std::shared_ptr<NetworkSystemProbe> probe);
  ~NetworkStatusProviderImpl() override;

  // Empty until the monitor thread has taken its first reading.
  std::string getNetworkType() override;
  bool isConnected() override;
  // A second start while a monitor thread is held keeps the first one and its notifier.
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>& notifier) override;
  // Must not be called from a notification: joining the monitor thread from
  // itself throws boost::thread_resource_error.
  void stopMonitoring() override;

  // Network byte order.
  uint32_t reachabilityAddress() const { return mReachabilityAddress; }

 private:
  // The monitor thread's body; it keeps its own copies of the watcher and the notifier.
  void monitor(std::shared_ptr<NetworkChangeWatcher> watcher, std::string watchError,
               std::shared_ptr<NetworkReachabilityNotifier> notifier);
  // The connectivity and the network type as they are now, not reported.
  void takeFirstReading();
  std::string computeNetworkType();
  bool queryInternetConnectivity();
  void onConnectivityChanged(NetworkReachabilityNotifier* notifier);
  void onPropertyChanged();

  // Written only by the monitor thread, under the connected lock; the monitor
  // thread itself reads it without the lock.
  bool mConnected PLENKOR_NOT_GUARDED(
      "the monitor thread writes it under mConnectedMutex and reads it without; others read it "
      "under mConnectedMutex") = false;
  std::string mNetworkType PLENKOR_GUARDED_BY(mTypeMutex);
  // Neither lock is held while the other is taken, nor while the notifier is called.
  Mutex mTypeMutex;
  Mutex mConnectedMutex;
  uint32_t mReachabilityAddress PLENKOR_NOT_GUARDED("set by the constructor, read-only after") = 0;
  // Guards the thread object, the notifier and the watcher against
  // concurrent starts and stops; never held while joining.
  Mutex mLifecycleMutex;
  boost::thread mMonitorThread PLENKOR_GUARDED_BY(mLifecycleMutex);
  std::shared_ptr<NetworkReachabilityNotifier> mNotifier PLENKOR_GUARDED_BY(mLifecycleMutex);
  std::shared_ptr<NetworkChangeWatcher> mWatcher PLENKOR_GUARDED_BY(mLifecycleMutex);
  const std::shared_ptr<NetworkSystemProbe> mProbe;
};

}  // namespace plenkor
