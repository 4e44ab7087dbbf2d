// Watches the device for stalls: the render thread reports when the device
// runs dry or gets frames again, and the main thread publishes the stall's
// begin and end for the current track, arms the timer that bounds a network
// stall, and makes sure an announced stall always hears its end.
//
// Threads: construction needs the main pool (the poster is bound to it).
// onRenderCycle and onDriverStateChanged run on the render thread;
// isStalled and stopTimer on any thread; everything else on the main pool.
#pragma once

#include "core/MonotonicClock.h"
#include "network/NetworkStallMonitor.h"

#include <boost/function.hpp>

#include <atomic>
#include <cstdint>

namespace plenkor {

class FrameQueue;
class TrackHandOff;

class StallWatch {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  StallWatch(TrackHandOff& handOff, int64_t networkStallTimeoutMs);

  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // The frame queue the render thread reads, once it exists.
  void attach(const FrameQueue& queue) { mFrameQueue = &queue; }

  // --- Render thread ---
  // Whether the last render cycle delivered frames.
  void onRenderCycle(bool delivered) { mRenderDelivered = delivered; }
  // Only a change is posted to the main pool.
  void onDriverStateChanged(bool starved, bool network);
  // The device takes nothing of what it holds: a stall begins unless one
  // was posted already, even while the flag still says stopped.
  void onDeviceStuck();

  // --- Any thread ---
  // True until the first frames are heard, and again once playback stops.
  bool isStalled() const { return mStalled.load(); }
  // Disarms the network-stall timer.
  void stopTimer() { mNetworkStallMonitor.stop(); }

  // --- Main thread ---
  void setNetworkStallTimeout(int64_t milliseconds) {
    mNetworkStallMonitor.setTimeout(milliseconds);
  }
  // Publishes the stall a stream starts with, while it waits for its first
  // fragments.
  void announceInitialStall(int32_t sequenceId);
  void startTimer() { mNetworkStallMonitor.start(); }
  // Playback stopped: the device counts as stalled again, without an event.
  void onPlaybackStopped();

 private:
  using StallPoster = boost::function<void(SteadyTime, bool, int64_t, int32_t, bool)>;

  void onStallEvent(SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                    bool network);

  TrackHandOff& mHandOff;
  const FrameQueue* mFrameQueue = nullptr;
  NetworkStallMonitor mNetworkStallMonitor;
  // Written on the render thread and the main thread.
  std::atomic<bool> mStalled{true};
  // A stall begin was posted and no end since; a stop clears it, as it
  // sets mStalled without an event.
  std::atomic<bool> mBeginPosted{false};
  // Main thread: a stall begin (or the initial stall of a stream) was
  // published for mStallAnnouncedId and its end is still to come.
  bool mStallAnnounced = false;
  int32_t mStallAnnouncedId = 0;
  // Render thread only: the last render cycle delivered frames.
  bool mRenderDelivered = false;
  StallPoster mStallPoster;
};

}  // namespace plenkor
