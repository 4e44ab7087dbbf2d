// The tracks still to play after the current one, in play order, turned into
// Tracks ahead of time: one Track per preparation, paced by the track
// prefetcher, so that the next track is ready when the current one ends.
// Builds each with the settings its PlayQueueSettings keeps; rebuilds the ones
// that failed for lack of network when the network comes back.
//
// Owned by the audio pipeline. Main thread only.
#pragma once

#include "core/Error.h"
#include "core/TrackKey.h"
#include "core/TrackURI.h"
#include "tracks/PlayQueueEntry.h"
#include "tracks/PlayQueueSettings.h"
#include "tracks/Track.h"
#include "tracks/TrackBuilder.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plenkor {

class Connection;
class PrebufferController;
class TrackFactory;
class TrackPreFetcher;

class PlayQueue {
 public:
  using TrackReadyCallback = std::function<void(Track::Ptr, std::shared_ptr<PrebufferController>)>;
  using TrackFailedCallback = TrackBuilder::FailureCallback;

  // The equaliser kind picks the preset bands new Tracks start with.
  explicit PlayQueue(int32_t equalizerKind);
  // The same with the factory to build through.
  PlayQueue(int32_t equalizerKind, std::unique_ptr<TrackFactory> factory);
  ~PlayQueue();

  PlayQueue(const PlayQueue&) = delete;
  PlayQueue& operator=(const PlayQueue&) = delete;

  // Fired when an enqueue names an anchor that is neither queued nor playing.
  boost::signals2::signal<void(const TrackKey&, const Error&)> mPlaybackFailedSignal;

  void setOnTrackReady(TrackReadyCallback callback) { mOnTrackReady = std::move(callback); }
  void setOnTrackFailed(TrackFailedCallback callback) { mOnTrackFailed = std::move(callback); }

  // The queue becomes exactly these tracks, unbuilt.
  void replaceTracks(const std::vector<TrackURI>& uris);
  // The tracks replace everything queued after the anchor; an anchor that is
  // the playing track (currentSequenceId, 0 for none) replaces the queue.
  void enqueue(const TrackURI& anchor, const std::vector<TrackURI>& uris,
               int32_t currentSequenceId);
  // Drops every entry ahead of that track's entry.
  void remove(const TrackURI& uri);
  void clear();
  bool contains(const TrackURI& uri) const;
  bool isEmpty() const { return mPlaySequence.empty(); }
  // 0 when empty.
  int32_t frontSequenceId() const;
  // Removes the front entry and returns its Track, built first when needed.
  Track::Ptr next();
  Track::Ptr previousTrack(const Track::Ptr& track) const;

  // Builds the Track of the first unbuilt entry, if any.
  void prepareNextTracks();
  // Builds a Track outside the queue with the queue's settings and callbacks.
  Track::Ptr createTrack(const TrackURI& uri);
  void retryFailedTracks();
  void onTrackReady(Track::Ptr track, std::shared_ptr<PrebufferController> controller);

  // What new Tracks start with; a change reaches the queued Tracks too.
  PlayQueueSettings& settings() { return mSettings; }
  // The playability rules new Tracks are checked against.
  void setOfflineMode(bool offline);
  void setStreamOnWifiOnly(bool wifiOnly);

  // The entries, front first (the prefetcher and tests read them).
  const std::vector<PlayQueueEntry>& getPlaySequence() const { return mPlaySequence; }

 private:
  void addEntry(const TrackURI& uri, std::vector<PlayQueueEntry>& entries) const;
  void clearEntries();
  TrackReadyCallback makeSuccessCallback();
  // The playability refusal as a bare Track carrying it, or empty when allowed.
  Track::Ptr refusedTrack(const TrackURI& uri, const Error& refusal) const;
  std::vector<PlayQueueEntry>::iterator find(int32_t sequenceId);
  std::vector<PlayQueueEntry>::const_iterator find(int32_t sequenceId) const;

  std::unique_ptr<TrackFactory> mTrackFactory;
  TrackReadyCallback mOnTrackReady;
  TrackFailedCallback mOnTrackFailed;
  std::vector<PlayQueueEntry> mPlaySequence;
  PlayQueueSettings mSettings;
  std::unique_ptr<TrackPreFetcher> mPreFetcher;
  bool mPreparedToEnd = false;
  std::shared_ptr<Connection> mNetworkRestoredConnection;
  bool mStreamOnWifiOnly = false;
  bool mOfflineMode = false;
  // Builders may call back after the queue is gone; they hold this weakly.
  std::shared_ptr<PlayQueue*> mSelf;
};

}  // namespace plenkor
