// Turns a track's reader and decoder signals into Broker events:
// "Track.PlaybackFailed" from the reader, and from the decoder once the track
// is current; "Track.SeekFinished"; and "Track.AudioAttributesChanged" for
// every report of new audio attributes but the first, which it keeps. The
// fragment-change signal goes to the handler the Track gives.
//
// Owned by its Track. The reader's signals end with the decoder, but a
// decoder may outlive the Track (the pipeline shares it): the connections
// made here end with this object instead. Main thread.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/PlayerAudioQuality.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace plenkor {

class TrackDecoder;

class TrackReaderEvents {
 public:
  using FragmentHandler = std::function<void(uint32_t index, bool newFragment, bool viaSeek,
                                             PlayerAudioQuality quality)>;

  // uri is the owning Track's and outlives this object.
  explicit TrackReaderEvents(const TrackURI& uri);

  void connectReaderSignals(TrackDecoder& decoder, const FragmentHandler& onFragmentChanged);
  // The decoder's own failures count once the track is current.
  void connectDecoderFailure(TrackDecoder& decoder);
  void disconnectDecoderFailure() { mFailureConnection.disconnect(); }

  void onAudioAttributesChanged(const AudioAttributes& attributes);
  AudioAttributes getAudioAttributes() const { return mAudioAttributes; }

 private:
  void onPlaybackFailed(const Error& error);
  void onBufferingStateChanged(bool buffering, bool seeking);
  void onSeekFinished(int64_t positionMs);

  const TrackURI& mTrackURI;
  boost::signals2::connection mFailureConnection;
  std::vector<boost::signals2::scoped_connection> mReaderConnections;
  AudioAttributes mAudioAttributes;
};

}  // namespace plenkor
