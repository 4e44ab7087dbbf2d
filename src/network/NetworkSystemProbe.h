// What the built-in network-status provider asks of the operating system.
#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

// Blocks the monitor thread until the network changes or the watch is stopped.
class NetworkChangeWatcher {
 public:
  enum Change : unsigned {
    kNoChange = 0,
    // Links or routes changed: internet connectivity may have changed.
    kConnectivityChanged = 1u << 0,
    // A property of a network (its addresses among them) changed.
    kPropertiesChanged = 1u << 1,
    kStopped = 1u << 2,
  };

  virtual ~NetworkChangeWatcher() = default;

  // A set of Change bits; kStopped once stop was called, and from then on.
  virtual unsigned waitForChange() = 0;
  // Callable from any thread, also before waitForChange: a stop is never lost.
  virtual void stop() = 0;
};

class NetworkSystemProbe {
 public:
  enum class LinkType { kWireless, kWired, kOther };

  virtual ~NetworkSystemProbe() = default;

  // The first IPv4 address of the host, in network byte order. Returns 0 on
  // success, otherwise the resolver's error code.
  virtual int resolveIPv4(const std::string& host, uint32_t& address) = 0;

  // Whether the internet can be reached towards the address; none when the
  // system could not be asked.
  virtual boost::optional<bool> queryConnectivity(uint32_t address) = 0;

  // The interface through which the system routes towards the address; none
  // when there is no route.
  virtual boost::optional<std::string> routeInterface(uint32_t address) = 0;

  virtual LinkType linkType(const std::string& interfaceName) = 0;

  // Starts watching for changes; the watch exists before the first reading is
  // taken so that no change in between is missed. Empty on failure, with the
  // reason in `error`.
  virtual std::shared_ptr<NetworkChangeWatcher> openChangeWatcher(std::string& error) = 0;
};

}  // namespace plenkor
