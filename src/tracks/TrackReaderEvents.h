// Turns a track's reader and decoder signals into Broker events:
// "Track.PlaybackFailed" from the reader, and from the decoder once the track
// is current; "Track.SeekFinished"; "Track.FragmentChanged", with the
// manifest's bandwidths, after which the play-time accounting hears of the
// fragment's bit rate; and "Track.AudioAttributesChanged" for every report of
// new audio attributes but the first, which it keeps.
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
#include <vector>

namespace plenkor {

class TrackDecoder;
class TrackManifestState;
class TrackPlayTime;

class TrackReaderEvents {
 public:
  // uri, manifests and playTime are the owning Track's and outlive this object.
  TrackReaderEvents(const TrackURI& uri, const TrackManifestState& manifests,
                    TrackPlayTime& playTime);

  void connectReaderSignals(TrackDecoder& decoder);
  // The decoder's own failures count once the track is current.
  void connectDecoderFailure(TrackDecoder& decoder);
  void disconnectDecoderFailure() { mFailureConnection.disconnect(); }

  void onAudioAttributesChanged(const AudioAttributes& attributes);
  AudioAttributes getAudioAttributes() const { return mAudioAttributes; }

 private:
  void onPlaybackFailed(const Error& error);
  void onFragmentChanged(const TrackDecoder& decoder, uint32_t index, bool newFragment,
                         bool viaSeek, PlayerAudioQuality quality);
  void onBufferingStateChanged(bool buffering, bool seeking);
  void onSeekFinished(int64_t positionMs);

  const TrackURI& mTrackURI;
  const TrackManifestState& mManifests;
  TrackPlayTime& mPlayTime;
  boost::signals2::connection mFailureConnection;
  std::vector<boost::signals2::scoped_connection> mReaderConnections;
  AudioAttributes mAudioAttributes;
};

}  // namespace plenkor
