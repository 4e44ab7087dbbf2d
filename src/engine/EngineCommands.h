// The playback commands of the Player interface (play, prebuffer, enqueue,
// skip, seek, pause) and the pipeline's play and stop the engine posts for
// itself: each checked on the host's thread and posted to the main pool, or,
// while the customer's home data is missing, kept by the deferred commands,
// which the customer-data callbacks registered here run or fail.
//
// Each command owns the work it posts (HeldOwnerScope), on every pool and for
// as long as that work lasts: an exception escaping any of it is answered to
// the host once, on the main pool, by the command's own failure, since a
// command whose work broke before any track was made would otherwise be
// answered by nothing at all.
//
// Threads: the commands run on the host's threads; what they post, and the
// kept commands, on the main pool, under the engine's lifetime lock.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/MonotonicClock.h"
#include "engine/DeferredCommands.h"

#include <plenkor/EngineError.h>
#include <plenkor/SequenceEntry.h>
#include <plenkor/TrackListResult.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class EngineLiveness;
class EnginePipeline;
class ListenerRelay;
class PlaybackListener;
class TaskOwner;

class EngineCommands {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  EngineCommands(EnginePipeline& pipeline, ListenerRelay& relay, const EngineLiveness& liveness,
                 std::shared_ptr<PlaybackListener> playbackListener);

  EngineCommands(const EngineCommands&) = delete;
  EngineCommands& operator=(const EngineCommands&) = delete;

  TrackListResult play(const std::vector<std::string>& tracks);
  TrackListResult prebuffer(const std::vector<std::string>& tracks);
  TrackListResult enqueue(const SequenceEntry& anchor, const std::vector<std::string>& tracks);
  void skipToTrack(const SequenceEntry& target);
  void seek(const SequenceEntry& target, int64_t positionMs);
  EngineError setPaused(bool paused);

  // Posts AudioPipeline::stopPipeline to the main pool; dropped when the
  // engine is not initialised by the time it runs.
  void postStop(AudioPipeline::TerminationReason reason);

  // The customer's home arriving runs the kept command; its sync failing
  // fails it (init's step).
  void registerCustomerCallbacks();

  // The owner of a command's work, for a HeldOwnerScope around its posting:
  // a throw in it runs `answer` once, on the main pool, while the engine
  // lives.
  std::shared_ptr<TaskOwner> commandOwner(const char* command, std::function<void()> answer) const;
  // The answers: the track fails (trackPlaybackFailed with kInternalError),
  // the current one when the command names none (0 without one, either).
  std::function<void()> failTrack(const TrackURI& track) const;
  std::function<void()> failCurrentTrack() const;

 private:
  // Posts AudioPipeline::play; dropped when there is no pipeline by then.
  void postPlay(SteadyTime requestTime, AudioPipeline::InitiationReason reason);
  TrackListResult acceptTrackList(const std::vector<std::string>& tracks,
                                  DeferredCommands::PendingAction::Kind kind);

  EnginePipeline& mPipeline;
  ListenerRelay& mRelay;
  const EngineLiveness& mLiveness;
  // Main pool only.
  DeferredCommands mKept;
};

}  // namespace plenkor
