// Decides when the play queue builds its next track, and passes buffer budget
// from a track that is buffered to its end on to the next track that still
// has data to load, so that the audio held for the playing and the prepared
// tracks stays near the controllers' maximum target.
//
// Owned by the play queue; reads the queue's entries directly. Main thread
// only: its Broker handlers run there and the queue calls it there.
#pragma once

#include "core/AnyArgs.h"
#include "tracks/PlayQueueEntry.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace plenkor {

class Connection;
class PrebufferController;

class TrackPreFetcher {
 public:
  // The most audio, in ms, that the playing and prepared tracks hold together.
  static constexpr int64_t kTotalBufferLimitMs = 240000;

  TrackPreFetcher(const std::vector<PlayQueueEntry>& playSequence, uint32_t lookahead);
  ~TrackPreFetcher();

  TrackPreFetcher(const TrackPreFetcher&) = delete;
  TrackPreFetcher& operator=(const TrackPreFetcher&) = delete;

  // Fired when the queue should build its first unbuilt entry.
  boost::signals2::signal<void()> mPrepareNextSignal;

  // A track's builder succeeded; older tracks than the playing one are ignored.
  void addPrebufferController(int32_t sequenceId,
                              const std::shared_ptr<PrebufferController>& controller);
  void onNewTrackPlaying(int32_t sequenceId);
  // Forgets every registered controller.
  void reset();

  void onReadyForNextTrack(const AnyArgs& values);
  void onBufferedToEnd(const AnyArgs& values);
  void onBufferedDurationReduced(const AnyArgs& values);
  void onFragmentChanged(const AnyArgs& values);

 private:
  using ControllerMap = std::map<int32_t, std::weak_ptr<PrebufferController>>;

  void subscribe();
  bool canPrepareMore() const;
  bool isLastPreparedTrack(int32_t sequenceId) const;
  ControllerMap::iterator findUnfinishedTrack(int32_t sequenceId);
  int64_t totalBufferedBefore(ControllerMap::const_iterator position) const;
  void forgetTracks(int32_t from, int32_t to);
  void requestNextTrack();

  int32_t mCurrentTrackId = 0;
  uint32_t mLookahead;
  const std::vector<PlayQueueEntry>& mPlaySequence;
  std::vector<std::shared_ptr<Connection>> mConnections;
  uint32_t mPrepareNextPending = 0;
  ControllerMap mPrebufferControllers;
};

}  // namespace plenkor
