/*
 * Attaches slots to a decoder's signals and republishes fragment changes, finished seeks and
 * failures as events. The reader's signals and the decoder's own failure are held in separate
 * connections, so that either group can be attached or dropped without touching the other. The
 * URI, manifest state and play time are references to the owner's objects and are read when a
 * signal fires. Audio attributes come in by a direct call, not through a signal.
 */
#include "tracks/TrackReaderEvents.h"

#include "core/TrackKey.h"
#include "core/TrackSchemes.h"
#include "formats/TrackManifest.h"
#include "tracks/TrackDecoder.h"
#include "tracks/TrackEvents.h"
#include "tracks/TrackFragmentChangedEvent.h"
#include "tracks/TrackManifestState.h"
#include "tracks/TrackPlayTime.h"

#include <memory>

namespace plenkor {

TrackReaderEvents::TrackReaderEvents(const TrackURI& uri, const TrackManifestState& manifests,
                                     TrackPlayTime& playTime)
    : mTrackURI(uri), mManifests(manifests), mPlayTime(playTime) {
  // Known from the scheme alone, so the flag can be read before the first attribute report; a
  // report later replaces the whole struct.
  mAudioAttributes.downloadedTrack = isDownloadedZelnScheme(mTrackURI.getScheme());
}

void TrackReaderEvents::connectReaderSignals(TrackDecoder& decoder) {
  // Clearing scoped connections disconnects them. Without this a second call would leave the old
  // slots attached, and each signal would be published twice.
  mReaderConnections.clear();
  // The decoder owns the signal, so it is alive whenever the slot runs.
  mReaderConnections.emplace_back(decoder.mFragmentChangedSignal.connect(
      [this, &decoder](uint32_t index, bool newFragment, bool viaSeek, PlayerAudioQuality quality) {
        onFragmentChanged(decoder, index, newFragment, viaSeek, quality);
      }));
  mReaderConnections.emplace_back(
      decoder.mLoadFailedSignal.connect([this](const Error& error) { onPlaybackFailed(error); }));
  mReaderConnections.emplace_back(decoder.mCodecRefreshSignal.connect(
      [this](bool buffering, bool seeking) { onBufferingStateChanged(buffering, seeking); }));
  mReaderConnections.emplace_back(decoder.mSeekFinishedSignal.connect(
      [this](int64_t positionMs) { onSeekFinished(positionMs); }));
}

void TrackReaderEvents::connectDecoderFailure(TrackDecoder& decoder) {
  // Assigning a plain connection does not disconnect the one it replaces, so the earlier slot is
  // dropped first.
  mFailureConnection.disconnect();
  mFailureConnection = decoder.mDecoderFailureSignal.connect(
      [this](const Error& error) { onPlaybackFailed(error); });
}

void TrackReaderEvents::onPlaybackFailed(const Error& error) {
  TrackPlaybackFailedEvent::publish(TrackKey(mTrackURI), error);
}

void TrackReaderEvents::onFragmentChanged(const TrackDecoder& decoder, uint32_t index,
                                          bool newFragment, bool viaSeek,
                                          PlayerAudioQuality quality) {
  const int32_t bitrate = decoder.getBitrate();
  std::vector<int32_t> bandwidths;
  uint32_t fragmentCount = 0;
  // With no manifest the event still goes out, with no bandwidths and a fragment count of 0.
  if (const std::shared_ptr<TrackManifest>& manifest = mManifests.getManifest()) {
    for (uint32_t bandwidth : manifest->getBandwidths())
      bandwidths.push_back(static_cast<int32_t>(bandwidth));
    fragmentCount = static_cast<uint32_t>(manifest->getFragmentCount());
  }
  TrackFragmentChangedEvent::publish(mTrackURI.getSequenceId(), index, fragmentCount, viaSeek,
                                     newFragment, bitrate, bandwidths, quality);
  // The seek is accounted before the bit rate of the fragment it led to is reported.
  if (viaSeek) mPlayTime.accountSeek();
  mPlayTime.onFragmentBitrate(bitrate, newFragment);
}

void TrackReaderEvents::onBufferingStateChanged(bool /*buffering*/, bool /*seeking*/) {}

void TrackReaderEvents::onSeekFinished(int64_t positionMs) {
  TrackSeekFinishedEvent::publish(positionMs);
}

void TrackReaderEvents::onAudioAttributesChanged(const AudioAttributes& attributes) {
  // Read before the assignment overwrites it. Going from bit rate 0 to 128000 is only stored,
  // while 128000 to 256000 is stored and published.
  const bool hadBitrate = mAudioAttributes.bitrate != 0;
  mAudioAttributes = attributes;
  if (hadBitrate) TrackAudioAttributesChangedEvent::publish(attributes, TrackKey(mTrackURI));
}

}  // namespace plenkor
