// The one play or prebuffer, with the enqueues behind it, that the engine
// keeps while the customer's home data (customer id, marketplace,
// territory) is missing, and runs on the pipeline once the data arrives or
// fails back to the host's playback listener when it cannot be had.
//
// Threads: isCustomerHomePending runs on any thread; everything else on the
// engine's main pool only, which is what keeps the kept command consistent.
#pragma once

#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackURI.h"

#include <plenkor/SequenceEntry.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {

class AudioPipeline;
class PlaybackListener;

class DeferredCommands {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  // A deferred enqueue, kept behind the pending play or prebuffer.
  struct EnqueueAction {
    SequenceEntry anchor;
    std::vector<TrackURI> tracks;
  };

  // The one play or prebuffer kept while the customer's home data is missing.
  struct PendingAction {
    enum Kind : int32_t { kPlay = 0, kPrebuffer = 1 };
    int32_t kind = kPlay;
    std::vector<TrackURI> tracks;
    std::vector<EnqueueAction> enqueueActions;
    SteadyTime requestTime;
  };

  explicit DeferredCommands(std::shared_ptr<PlaybackListener> playbackListener);

  DeferredCommands(const DeferredCommands&) = delete;
  DeferredCommands& operator=(const DeferredCommands&) = delete;

  // True while a command has to be kept rather than run.
  static bool isCustomerHomePending();
  // True when a kept command could wait for ever: the stored customer data
  // has been read, no customer field (id, marketplace, territory) is known
  // and no credentials are installed to ask the account service for them.
  // Such a command is refused instead. Any thread.
  bool isCustomerHomeUnobtainable() const;
  // The stored customer data has been read: a command kept in the meantime
  // that can no longer get the customer's home fails back to the host.
  void customerInfoLoaded();

  // A newer play or prebuffer replaces the kept one, enqueues included; an
  // enqueue with nothing kept ahead of it is dropped with a warning. Both ask
  // for the customer's home.
  void keep(PendingAction action);
  void keepEnqueue(EnqueueAction action);

  // The customer's home arrived: runs the kept command on the pipeline.
  void runKept(AudioPipeline& pipeline);
  // The customer's home could not be had: the kept command is dropped and
  // the host hears that its first track failed to start.
  void failKept(const Error& error);

 private:
  // Fails the kept command when no home can ever come for it; true then.
  bool failKeptIfHomeUnobtainable();
  // Drops the kept command; the host hears its first track failed to start
  // with the error given.
  void reportKeptFailed(const Error& reported);

  std::optional<PendingAction> mPendingAction;
  std::atomic<bool> mCustomerInfoLoaded{false};
  const std::shared_ptr<PlaybackListener> mPlaybackListener;
};

}  // namespace plenkor
