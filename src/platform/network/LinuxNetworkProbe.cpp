/*
 * Finds out which interface the kernel would use for an IPv4 address, whether that route is usable
 * and what kind of link carries it, through netlink, ioctl and /sys/class/net. queryConnectivity
 * and routeInterface both start with queryRoute, which opens its own socket per call, and turn the
 * interface index it returns into a name; such a name is what linkType expects. Addresses go from
 * resolveIPv4 into the route query in network byte order, without conversion. The route queries
 * share only an atomic sequence counter and take no lock.
 */
#include "platform/network/LinuxNetworkProbe.h"

#include "core/Log.h"
#include "platform/network/LinuxNetworkChangeWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace plenkor {

namespace {

// Closes a descriptor on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : mFd(fd) {}
  ~FileDescriptor() {
    // A failed socket() gives a negative value, so a result can be wrapped first and tested
    // afterwards.
    if (mFd >= 0) ::close(mFd);
  }
  // Two owners of one number would close it twice, and the second close could hit a descriptor
  // just opened by another thread.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

// The kernel's answer to "which route carries packets to this address".
struct RouteAnswer {
  // The kernel could not be asked at all.
  bool systemFailure = false;
  bool found = false;
  // Stays 0 when the answer names no interface; real indexes start at 1.
  int outputInterface = 0;
  bool hasSource = false;
  unsigned char type = RTN_UNSPEC;
};

// Sends one RTM_GETROUTE request and reads until a reply with its sequence number settles the
// matter. An error reply from the kernel leaves `found` false, while a failing socket, send or
// receive sets systemFailure; queryConnectivity turns the first into false and the second into
// none.
RouteAnswer queryRoute(uint32_t address) {
  RouteAnswer answer;
  FileDescriptor socketFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socketFd.get() < 0) {
    answer.systemFailure = true;
    return answer;
  }
  // The kernel answers at once; the limit only guards against a lost answer.
  timeval timeout{2, 0};
  ::setsockopt(socketFd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  static std::atomic<uint32_t> sequence{1};
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[RTA_SPACE(sizeof(uint32_t))];
  } request{};
  // 16 bytes of nlmsghdr and 12 of rtmsg make 28, and the one attribute takes 4 + 4 = 8, so 36
  // bytes are sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof(uint32_t));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence.fetch_add(1);
  request.route.rtm_family = AF_INET;
  // All 32 bits count: the question is about one host, not a subnet.
  request.route.rtm_dst_len = 32;
  auto* destination = reinterpret_cast<rtattr*>(request.attributes);
  destination->rta_type = RTA_DST;
  destination->rta_len = RTA_LENGTH(sizeof(uint32_t));
  std::memcpy(RTA_DATA(destination), &address, sizeof(uint32_t));

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socketFd.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    answer.systemFailure = true;
    return answer;
  }

  // The bytes are read through nlmsghdr pointers, so the buffer needs that type's alignment.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t received = ::recv(socketFd.get(), buffer, sizeof(buffer), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout ends here too, so a lost answer counts as a failure to ask and
      // not as a missing route.
      answer.systemFailure = true;
      return answer;
    }
    int remaining = static_cast<int>(received);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer);
         NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        // ENETUNREACH and its kin: there is no route.
        return answer;
      }
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      answer.found = true;
      answer.type = route->rtm_type;
      int attributesLength = static_cast<int>(RTM_PAYLOAD(message));
      for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
           attribute = RTA_NEXT(attribute, attributesLength)) {
        // The length is checked before the copy, so a short attribute cannot make memcpy read past
        // its payload.
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
          std::memcpy(&answer.outputInterface, RTA_DATA(attribute), sizeof(int));
        } else if (attribute->rta_type == RTA_PREFSRC) {
          answer.hasSource = true;
        }
      }
      return answer;
    }
  }
}

// Fails when the index no longer names an interface, as when it vanished after the route was read;
// `name` is then unchanged.
bool interfaceName(int index, std::string& name) {
  char buffer[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), buffer) == nullptr) return false;
  name = buffer;
  return true;
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// Returns 0 or a getaddrinfo error code, and writes `address` only on success. Just the first
// result is used, and the call blocks while the name is looked up.
int LinuxNetworkProbe::resolveIPv4(const std::string& host, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  const int result = ::getaddrinfo(host.c_str(), "https", &hints, &results);
  if (result != 0) return result;
  if (results == nullptr || results->ai_addr == nullptr) {
    if (results != nullptr) ::freeaddrinfo(results);
    return EAI_NONAME;
  }
  // The AF_INET hint makes this cast valid, since the results then hold sockaddr_in.
  address = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(results);
  return 0;
}

// None means that the kernel could not be asked, false that it answered and the route is of no
// use. An interface that disappears between the steps gives false.
boost::optional<bool> LinuxNetworkProbe::queryConnectivity(uint32_t address) {
  const RouteAnswer route = queryRoute(address);
  if (route.systemFailure) return boost::none;
  if (!route.found || route.type != RTN_UNICAST || !route.hasSource) return false;
  std::string name;
  if (!interfaceName(route.outputInterface, name)) return false;
  FileDescriptor socketFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return boost::none;
  ifreq request{};
  // The zeroed request keeps its last byte as terminator, because at most IFNAMSIZ - 1 characters
  // are copied.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(socketFd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  const auto flags = static_cast<unsigned>(request.ifr_flags);
  return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

// Checks neither route type nor interface flags, so it can name the loopback where
// queryConnectivity says false. A system failure needs no test of its own, as `found` is then
// still false.
boost::optional<std::string> LinuxNetworkProbe::routeInterface(uint32_t address) {
  const RouteAnswer route = queryRoute(address);
  if (!route.found || route.outputInterface <= 0) return boost::none;
  std::string name;
  if (!interfaceName(route.outputInterface, name)) return boost::none;
  return name;
}

NetworkSystemProbe::LinkType LinuxNetworkProbe::linkType(const std::string& interfaceName) {
  // Names come from the kernel; anything that could leave the folder is no interface.
  if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." ||
      interfaceName.find('/') != std::string::npos) {
    return LinkType::kOther;
  }
  const std::string folder = "/sys/class/net/" + interfaceName;
  if (pathExists(folder + "/wireless") || pathExists(folder + "/phy80211"))
    return LinkType::kWireless;
  std::ifstream typeFile(folder + "/type");
  int hardwareType = -1;
  if (!(typeFile >> hardwareType)) {
    ENGINE_LOG(error) << "Failed to read the link type of network interface " << interfaceName;
    return LinkType::kOther;
  }
  // ARPHRD_ETHER; mobile broadband modems present themselves as Ethernet too.
  if (hardwareType != 1) return LinkType::kOther;
  // If this file cannot be opened the loop body does not run, and the interface counts as wired.
  std::ifstream uevent(folder + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return LinkType::kOther;
  }
  return LinkType::kWired;
}

std::shared_ptr<NetworkChangeWatcher> LinuxNetworkProbe::openChangeWatcher(std::string& error) {
  return LinuxNetworkChangeWatcher::open(error);
}

}  // namespace plenkor
