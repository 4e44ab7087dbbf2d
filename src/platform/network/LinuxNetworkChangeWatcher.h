// Waits for link, address and route changes reported by the kernel.
#pragma once

#include "network/NetworkSystemProbe.h"

#include <atomic>
#include <string>

namespace plenkor {

// A netlink socket subscribed to link, address and route changes, and an
// eventfd that stop() signals, both polled by waitForChange.
class LinuxNetworkChangeWatcher : public NetworkChangeWatcher {
 public:
  // Empty with the reason in `error` when either descriptor cannot be made.
  static std::shared_ptr<LinuxNetworkChangeWatcher> open(std::string& error);

  ~LinuxNetworkChangeWatcher() override;
  LinuxNetworkChangeWatcher(const LinuxNetworkChangeWatcher&) = delete;
  LinuxNetworkChangeWatcher& operator=(const LinuxNetworkChangeWatcher&) = delete;

  // A link or route change reports both connectivity and properties (on the
  // system this design comes from, a connectivity change is also a property
  // change of the network); an address change only the properties.
  unsigned waitForChange() override;
  void stop() override;

 private:
  LinuxNetworkChangeWatcher(int netlinkSocket, int stopEvent);

  // Reads every queued message; the Change bits they stand for.
  unsigned drainMessages();

  int mNetlinkSocket;
  int mStopEvent;
  std::atomic<bool> mStopped{false};
};

}  // namespace plenkor
