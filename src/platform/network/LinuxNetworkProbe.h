// The network-status provider's questions, answered by the Linux kernel.
#pragma once

#include "network/NetworkSystemProbe.h"

namespace plenkor {

// Routes come from the kernel's own route choice (a netlink route query, as
// "ip route get" does), link kinds from /sys/class/net, changes from a netlink
// socket. Nothing is ever sent over the network.
class LinuxNetworkProbe : public NetworkSystemProbe {
 public:
  int resolveIPv4(const std::string& host, uint32_t& address) override;
  // True when the kernel routes the address through an interface that is up,
  // running, not the loopback, and has an address to send from.
  boost::optional<bool> queryConnectivity(uint32_t address) override;
  boost::optional<std::string> routeInterface(uint32_t address) override;
  // Wireless when the interface has a wireless extension or an 802.11 PHY;
  // wired for other Ethernet-framed interfaces except mobile broadband.
  LinkType linkType(const std::string& interfaceName) override;
  std::shared_ptr<NetworkChangeWatcher> openChangeWatcher(std::string& error) override;
};

}  // namespace plenkor
