#include "tracks/TrackReaderEvents.h"

#include "core/TrackKey.h"
#include "core/TrackSchemes.h"
#include "tracks/TrackDecoder.h"
#include "tracks/TrackEvents.h"

namespace plenkor {

TrackReaderEvents::TrackReaderEvents(const TrackURI& uri) : mTrackURI(uri) {
  mAudioAttributes.downloadedTrack = isDownloadedZelnScheme(mTrackURI.getScheme());
}

void TrackReaderEvents::connectReaderSignals(TrackDecoder& decoder,
                                             const FragmentHandler& onFragmentChanged) {
  mReaderConnections.clear();
  mReaderConnections.emplace_back(decoder.mFragmentChangedSignal.connect(onFragmentChanged));
  mReaderConnections.emplace_back(
      decoder.mLoadFailedSignal.connect([this](const Error& error) { onPlaybackFailed(error); }));
  mReaderConnections.emplace_back(decoder.mCodecRefreshSignal.connect(
      [this](bool buffering, bool seeking) { onBufferingStateChanged(buffering, seeking); }));
  mReaderConnections.emplace_back(decoder.mSeekFinishedSignal.connect(
      [this](int64_t positionMs) { onSeekFinished(positionMs); }));
}

void TrackReaderEvents::connectDecoderFailure(TrackDecoder& decoder) {
  mFailureConnection.disconnect();
  mFailureConnection = decoder.mDecoderFailureSignal.connect(
      [this](const Error& error) { onPlaybackFailed(error); });
}

void TrackReaderEvents::onPlaybackFailed(const Error& error) {
  TrackPlaybackFailedEvent::publish(TrackKey(mTrackURI), error);
}

void TrackReaderEvents::onBufferingStateChanged(bool /*buffering*/, bool /*seeking*/) {}

void TrackReaderEvents::onSeekFinished(int64_t positionMs) {
  TrackSeekFinishedEvent::publish(positionMs);
}

void TrackReaderEvents::onAudioAttributesChanged(const AudioAttributes& attributes) {
  const bool hadBitrate = mAudioAttributes.bitrate != 0;
  mAudioAttributes = attributes;
  if (hadBitrate) TrackAudioAttributesChangedEvent::publish(attributes, TrackKey(mTrackURI));
}

}  // namespace plenkor
