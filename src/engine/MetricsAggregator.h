// Turns the playback pipeline's events into per-track playback metrics for
// the host.
//
// Listens on the Broker, on the application-callback pool, to the events of
// the pipeline, the frame queue, the tracks, the fragment loaders, the DASH
// builders and the fetch-result reporting; keeps one TrackState per track;
// measures the initial playback delay, stalls and recent transfer speed; and
// publishes the events of MetricsAggregatorEvents.h. All state is touched on
// the application-callback pool only, so nothing is locked.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"
#include "engine/MetricsAggregatorPublisher.h"
#include "engine/MetricsAggregatorTransferSpeed.h"
#include "engine/TrackState.h"

#include <plenkor/MTSAttributes.h>
#include <plenkor/PlayerAudioQuality.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

class Connection;
class Track;
class TrackComponentFetchResults;

class MetricsAggregator : public std::enable_shared_from_this<MetricsAggregator> {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  // Subscribes at once; needs a Broker and an application-callback pool.
  // Dropping the last reference ends the subscriptions; a delivery that is
  // running keeps the aggregator alive until it returns.
  static std::shared_ptr<MetricsAggregator> create();

  ~MetricsAggregator();
  MetricsAggregator(const MetricsAggregator&) = delete;
  MetricsAggregator& operator=(const MetricsAggregator&) = delete;

 private:
  MetricsAggregator();
  void subscribe();
  template <typename Event, typename Handler>
  void listen(Handler handler);

  TrackState& getOrCreateTrackState(int32_t id);
  TrackState* findTrackState(int32_t id);
  // As findTrackState, with the warning for a missing state.
  TrackState* lookUp(int32_t id);

  void onPlay(SteadyTime time, int32_t id);
  void onCurrentTrackChanged(const TrackKey& key, const std::string& buffering, int32_t previousId,
                             QualitySetting qualitySetting);
  void onFrameQueueTrackChanged(SteadyTime time, int32_t endedId, int64_t playedMs,
                                int32_t startingId, int64_t endedDurationMs);
  void onTrackChangedTrackInit(TrackState& starting, SteadyTime time);
  void onTrackChangedUserNext(const TrackState& ended, TrackState& starting, SteadyTime time);
  void finishTrack(TrackState& ended, SteadyTime time, int64_t playedMs);
  void onPlaybackResumed(SteadyTime time, int32_t id);
  void onPause(int32_t id, int64_t positionMs, AudioPipeline::TerminationReason reason,
               int64_t durationMs, SteadyTime time, const std::shared_ptr<Track>& track);
  void onResume(int32_t id, AudioPipeline::InitiationReason reason);
  void onSeek(const std::shared_ptr<Track>& track, int64_t positionMs, SteadyTime time);
  void onSeekFinished(SteadyTime requested, SteadyTime finished, int32_t id);
  void onSkipToNext(SteadyTime time, int32_t id, int64_t durationMs);
  void onUserStop(int32_t id);
  void onStallBegin(int32_t id, int64_t positionMs, SteadyTime time);
  void onStallEnd(int32_t id, int64_t durationMs, const std::string& buffering, SteadyTime time);
  void endStallOnInterrupt(TrackState& state, SteadyTime time, int64_t durationMs);
  void clearStall(TrackState& state);
  void onFragmentChanged(int32_t id, PlayerAudioQuality quality);
  void onTrackInitFailed(const TrackKey& key, const Error& error, const std::string& reason,
                         SteadyTime time);
  void onFetchResults(int32_t id, const TrackComponentFetchResults& results);
  void onZelnSubstituted(const TrackKey& key, const std::optional<std::string>& substitute);
  void onFragmentLoaderComplete(SteadyTime time, int64_t durationMs, uint64_t bytes);

  void finishPlayback(TrackState& state, SteadyTime time);
  // The delay from start to end in ms; a negative one is logged, reported
  // and counted as 0.
  int64_t computeIpd(SteadyTime end, SteadyTime start, const std::string& step);

  // Publishes the start of a stream's audio, or keeps it for when the
  // track's kind is known; local tracks announce nothing.
  void announceStreamingStart(TrackState& state);

  std::vector<std::shared_ptr<Connection>> mSubscriptions;
  std::unordered_map<uint32_t, TrackState> mTrackStates;
  // The latest tracks whose record closed at their end: their late events
  // (the pause after the last one) find no state, and that is no fault.
  static constexpr size_t kEndedIdsKept = 8;
  std::deque<int32_t> mEndedIds;
  bool mNextBySkip = false;
  // When the latest skip was asked for: the play of the track it leads to
  // was initiated then.
  SteadyTime mSkipRequestedAt{};
  MetricsAggregatorTransferSpeed mTransferSpeed;
  MetricsAggregatorPublisher mPublisher;
};

}  // namespace plenkor
