// A track's manifest and what is read from it: the live values kept for
// readers on any thread, the loudness and the best available quality, and the
// manifest refresh. The periodic "TrackManifest.Refresh" reaches the track
// once refresh is enabled; the reader's requests always do. A fetcher made by
// the manifest fetches again; its answer (or the old manifest after a
// failure) goes to the reader through mManifestRefreshed.
//
// Owned by its Track. Callbacks that may come after the Track has gone run
// only through the Track's KeepAlive, which holds the Track while they run.
// Main thread, but for the live values.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"

#include <plenkor/PlayerAudioQuality.h>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace plenkor {

class Connection;
class TrackDecoder;
class TrackManifest;

class TrackManifestState {
 public:
  // Runs a step only while the owner is alive, holding it meanwhile.
  using KeepAlive = std::function<void(const std::function<void()>&)>;

  // uri is the owning Track's and outlives this object; keepAlive makes the
  // owner's KeepAlive when a callback that may outlive it is made.
  TrackManifestState(const TrackURI& uri, std::function<KeepAlive()> keepAlive);
  ~TrackManifestState();

  TrackManifestState(const TrackManifestState&) = delete;
  TrackManifestState& operator=(const TrackManifestState&) = delete;

  void setManifest(const std::shared_ptr<TrackManifest>& manifest);
  const std::shared_ptr<TrackManifest>& getManifest() const { return mManifest; }

  // The reader's refresh requests, and the reader's side of mManifestRefreshed.
  void connectDecoder(const std::shared_ptr<TrackDecoder>& decoder);
  void enableManifestRefresh();
  void refreshManifest(bool retry);
  // Ends the subscription and the reader's connections.
  void disconnect();
  boost::signals2::signal<void(const std::shared_ptr<TrackManifest>&, bool)> mManifestRefreshed;

  // Requires a manifest.
  std::optional<double> getLoudness() const;
  PlayerAudioQuality getBestAvailableQuality() const;
  // For a live track: what positions count from, and the live start time.
  int64_t getLivePresentationOffsetMs() const { return mLivePresentationOffsetMs.load(); }
  std::optional<int64_t> getLiveStartTime() const;
  // A manifest is known and it is not a live one (a live track's URI may
  // name a static MPD, which plays as on demand). Any thread.
  bool hasOnDemandManifest() const { return mHasOnDemandManifest.load(); }

 private:
  void noteLiveManifest();
  void onManifestRefreshed(const std::shared_ptr<TrackManifest>& manifest, bool retry);
  void onManifestRefreshFailed(const Error& error, bool retry);

  const TrackURI& mTrackURI;
  std::function<KeepAlive()> mKeepAlive;
  std::shared_ptr<TrackManifest> mManifest;
  boost::signals2::scoped_connection mRefreshManifestConnection;
  boost::signals2::scoped_connection mManifestConnection;
  std::shared_ptr<Connection> mManifestRefreshSubscription;
  // From the live manifest, for readers on any thread.
  std::atomic<int64_t> mLivePresentationOffsetMs{0};
  std::atomic<int64_t> mLiveStartTimeMs{0};
  std::atomic<bool> mHasLiveManifest{false};
  std::atomic<bool> mHasOnDemandManifest{false};
};

}  // namespace plenkor
