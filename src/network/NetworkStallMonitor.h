// A one-shot timer on the main thread that reports a stall lasting too long.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class AnyArgs;

// Armed by the audio pipeline when playback stalls. When the stall lasts the
// whole time-out without the HTTP layer reporting that the network is back,
// publishes "NetworkStallMonitor.kNetworkStallTimeout". Each
// "NetworkFailureRetryPolicy.NetworkRestored" disarms it and is republished as
// "NetworkStallMonitor.kNetworkRestored". Used on the main thread only.
class NetworkStallMonitor {
 public:
  static const std::string kNetworkStallTimeout;
  static const std::string kNetworkRestored;

  explicit NetworkStallMonitor(int64_t timeoutMs);
  ~NetworkStallMonitor();
  NetworkStallMonitor(const NetworkStallMonitor&) = delete;
  NetworkStallMonitor& operator=(const NetworkStallMonitor&) = delete;

  // Arms (or re-arms) the timer, counting the time-out from now.
  void start();
  void stop();
  // Applies from the next start; a pending timer keeps its due time.
  void setTimeout(int64_t timeoutMs);
  void cancelTimer();

  bool isArmed() const;
  int64_t timeoutMs() const;

 private:
  // The state lives apart from the monitor so that the delayed task and the
  // subscription's handler, which hold it weakly, never reach a destroyed one.
  struct State;

  static void onTimeout(const std::weak_ptr<State>& state, uint64_t generation);
  static void onNetworkRestored(const std::weak_ptr<State>& state, const AnyArgs& values);

  std::shared_ptr<State> mState;
};

}  // namespace plenkor
