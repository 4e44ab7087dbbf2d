/*
 * Turns the kernel's rtnetlink messages about links, addresses and routes into change flags for a
 * caller that blocks. The object owns a subscribed netlink socket and an eventfd; waiting polls
 * both, and a readable socket is drained before the flags are returned. Stopping sets a flag and
 * signals the eventfd, which wakes a wait in progress and ends later ones at once.
 */
#include "platform/network/LinuxNetworkChangeWatcher.h"

#include "core/Log.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plenkor {

namespace {

std::string systemErrorText(int error) { return std::strerror(error); }

}  // namespace

// Null with a text on failure; until the object exists nothing owns the descriptors, so each
// failing step closes those made before it.
std::shared_ptr<LinuxNetworkChangeWatcher> LinuxNetworkChangeWatcher::open(std::string& error) {
  const int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent < 0) {
    error = "eventfd: " + systemErrorText(errno);
    return nullptr;
  }
  const int netlinkSocket =
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlinkSocket < 0) {
    error = "netlink socket: " + systemErrorText(errno);
    ::close(stopEvent);
    return nullptr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (::bind(netlinkSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // The text is made before the closes, which may overwrite errno.
    error = "netlink bind: " + systemErrorText(errno);
    ::close(netlinkSocket);
    ::close(stopEvent);
    return nullptr;
  }
  return std::shared_ptr<LinuxNetworkChangeWatcher>(
      new LinuxNetworkChangeWatcher(netlinkSocket, stopEvent));
}

LinuxNetworkChangeWatcher::LinuxNetworkChangeWatcher(int netlinkSocket, int stopEvent)
    : mNetlinkSocket(netlinkSocket), mStopEvent(stopEvent) {}

LinuxNetworkChangeWatcher::~LinuxNetworkChangeWatcher() {
  ::close(mNetlinkSocket);
  ::close(mStopEvent);
}

void LinuxNetworkChangeWatcher::stop() {
  // Set before the write, so a waiter woken by the event finds it. The event is never read back
  // and stays readable.
  mStopped.store(true);
  const uint64_t one = 1;
  // The counter only grows; a failed write (counter full) still leaves it readable.
  ssize_t written = ::write(mStopEvent, &one, sizeof(one));
  (void)written;
}

unsigned LinuxNetworkChangeWatcher::waitForChange() {
  for (;;) {
    if (mStopped.load()) return kStopped;
    pollfd descriptors[2] = {{mNetlinkSocket, POLLIN, 0}, {mStopEvent, POLLIN, 0}};
    const int ready = ::poll(descriptors, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ENGINE_LOG(error) << "Failed to wait for network changes: " << systemErrorText(errno);
      return kStopped;
    }
    // Stopping wins over a change that arrived together with it.
    if (descriptors[1].revents != 0 || mStopped.load()) return kStopped;
    if (descriptors[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // An overrun shows as an error; the state is read afresh either way.
      const unsigned changes = drainMessages();
      // The drain found nothing to explain the error, so everything is reported as changed.
      if (changes == kNoChange) return kConnectivityChanged | kPropertiesChanged;
      return changes;
    }
    const unsigned changes = drainMessages();
    // Messages of other types alone set no flag, and the wait goes on.
    if (changes != kNoChange) return changes;
  }
}

// Reads until the socket has no more, so a burst gives one answer: RTM_NEWADDR followed by
// RTM_NEWROUTE returns both flags once.
unsigned LinuxNetworkChangeWatcher::drainMessages() {
  unsigned changes = kNoChange;
  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t received = ::recv(mNetlinkSocket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EINTR) continue;
      // Messages were lost: whatever they said, read everything again.
      if (errno == ENOBUFS) changes |= kConnectivityChanged | kPropertiesChanged;
      // After an overrun the socket can still hold queued messages, so reading goes on.
      if (errno == ENOBUFS) continue;
      break;
    }
    if (received == 0) break;
    // One read can carry several messages; NLMSG_NEXT takes each one's aligned length off this
    // count.
    int remaining = static_cast<int>(received);
    for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(buffer);
         NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
      switch (message->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changes |= kConnectivityChanged | kPropertiesChanged;
          break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changes |= kPropertiesChanged;
          break;
        default:
          break;
      }
    }
  }
  return changes;
}

}  // namespace plenkor
