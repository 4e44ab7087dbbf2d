// An NTP server on 127.0.0.1 for the live time tests: its clock runs a set
// time ahead of this machine's, so that a player that reads it is told
// apart from one that keeps its local clock.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace plenkor {
namespace test {

// This machine's clock in ms since 1970.
inline int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `ms` since 1970 as a 64-bit NTP timestamp (seconds since 1900, fraction).
inline uint64_t ntpStamp(int64_t ms) {
  constexpr int64_t kNtpEpochOffsetSeconds = 2208988800LL;
  const auto seconds = static_cast<uint64_t>(ms / 1000 + kNtpEpochOffsetSeconds);
  return (seconds << 32) | ((static_cast<uint64_t>(ms % 1000) << 32) / 1000);
}

// Answers every request with its clock `aheadMs` ahead of this machine's
// until it is destroyed.
class LoopbackNtpServer {
 public:
  explicit LoopbackNtpServer(int64_t aheadMs) : mAheadMs(aheadMs) {
    mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (mSocket < 0 ||
        ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback UDP socket";
      return;
    }
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { serve(); });
  }
  ~LoopbackNtpServer() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mSocket >= 0) ::close(mSocket);
  }
  LoopbackNtpServer(const LoopbackNtpServer&) = delete;
  LoopbackNtpServer& operator=(const LoopbackNtpServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }

 private:
  void serve() {
    while (!mStop) {
      // The wait only lets the loop see the stop mark.
      pollfd ready{mSocket, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      std::array<unsigned char, 68> request{};
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      const ssize_t got = ::recvfrom(mSocket, request.data(), request.size(), 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
      if (got < 48) continue;
      std::array<unsigned char, 48> answer{};
      answer[0] = 0x24;  // version 4, server
      answer[1] = 1;     // stratum 1
      std::copy(request.begin() + 40, request.begin() + 48, answer.begin() + 24);
      const uint64_t now = ntpStamp(systemMs() + mAheadMs);
      for (int field : {32, 40}) {
        for (int i = 0; i < 8; ++i)
          answer[field + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
      }
      ::sendto(mSocket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
    }
  }

  const int64_t mAheadMs;
  int mSocket = -1;
  uint16_t mPort = 0;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

}  // namespace test
}  // namespace plenkor
