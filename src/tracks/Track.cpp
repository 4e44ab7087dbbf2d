#include "tracks/Track.h"

#include "audio/Filter.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackKey.h"
#include "formats/TrackManifest.h"
#include "tracks/TrackDecoder.h"
#include "tracks/TrackEvents.h"
#include "tracks/TrackSchemes.h"

#include <boost/make_shared.hpp>

namespace plenkor {

namespace {
constexpr char kTrackUpdateThreadMessage[] = "Track update changes must happen on the main thread";
}  // namespace

Track::Ptr Track::create(const TrackURI& uri, const TrackConfig& config) {
  return boost::make_shared<Track>(uri, config);
}

Track::Track(const TrackURI& uri, const TrackConfig& config)
    : mTrackURI(uri),
      mFilter(std::make_unique<Filter>(Filter::kAllStages, config.equalizerSettings, config.bassGain,
                                       config.trebleGain)),
      mQualitySetting(config.qualitySetting),
      mLoudnessNormalization(config.loudnessNormalization) {
  mAudioAttributes.downloadedTrack = isDownloadedZelnScheme(mTrackURI.getScheme());
}

Track::~Track() {
  mFailureConnection.disconnect();
  mReaderConnections.clear();
  mManifest.reset();
  mFilter.reset();
  mPacketDecoder.reset();
}

void Track::setManifest(const std::shared_ptr<TrackManifest>& manifest) { mManifest = manifest; }

void Track::setComponents(const std::shared_ptr<TrackDecoder>& decoder) {
  mPacketDecoder = decoder;
  if (!mPacketDecoder) return;
  boost::weak_ptr<Track> weakSelf = shared_from_this();
  mPacketDecoder->setAttributesCallback([weakSelf](const AudioAttributes& attributes) {
    if (Track::Ptr self = weakSelf.lock()) self->onAudioAttributesChanged(attributes);
  });
  connectReaderSignals();
}

void Track::connectReaderSignals() {
  mReaderConnections.clear();
  mReaderConnections.emplace_back(mPacketDecoder->mReaderFailureSignal.connect(
      [this](const Error& error) { onPlaybackFailed(error); }));
  mReaderConnections.emplace_back(mPacketDecoder->mBufferingSignal.connect(
      [this](bool buffering, bool seeking) { onBufferingStateChanged(buffering, seeking); }));
  mReaderConnections.emplace_back(mPacketDecoder->mSeekFinishedSignal.connect(
      [this](int64_t positionMs) { onSeekFinished(positionMs); }));
}

void Track::prepareForPlayback() {
  mPacketDecoder->raiseTargetToMax();
  mFailureConnection.disconnect();
  mFailureConnection = mPacketDecoder->mDecoderFailureSignal.connect(
      [this](const Error& error) { onPlaybackFailed(error); });
}

void Track::setRangeFlag(bool enabled) { mPacketDecoder->setRangeFlag(enabled); }

void Track::seekToClipStart() {
  if (mPacketDecoder->getClipStartMs() != 0) seek(0, false);
}

void Track::setOutputFormat(const AudioDriver::AudioFormat& format) {
  const std::optional<double> loudness =
      mLoudnessNormalization ? getLoudness() : std::optional<double>();
  mFilter->reinitialize(format, loudness);
  mPacketDecoder->setOutputFormat(format);
}

bool Track::seek(int64_t positionMs, bool notifyWhenFinished) {
  mPreSeekPositionMs = getPlaybackPosition();
  if (positionMs < mPreSeekPositionMs) ++mBackwardSeekCount;
  bool deferred = false;
  return mPacketDecoder->seek(positionMs, notifyWhenFinished, deferred);
}

void Track::resume(int64_t positionMs) {
  if (!mPacketDecoder) {
    ENGINE_LOG(warning) << "Trying to resume when Track has not yet been initialized";
    return;
  }
  seek(positionMs, false);
  mPacketDecoder->notifyResumed();
}

void Track::notifyPaused() {
  if (mPacketDecoder) mPacketDecoder->notifyPaused();
}

void Track::setPrebufferController(const std::shared_ptr<PrebufferController>& /*controller*/) {}

void Track::setQualitySetting(QualitySetting setting) { mQualitySetting = setting; }

void Track::setLoudnessNormalization(bool enabled) {
  if (enabled == mLoudnessNormalization) return;
  mLoudnessNormalization = enabled;
  mFilter->setLoudnessVolume(enabled ? getLoudness() : std::optional<double>());
}

bool Track::setBassGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setBassGain(gain);
}

bool Track::setTrebleGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setTrebleGain(gain);
}

bool Track::setEqualizer(const std::vector<EqualizerBandGain>& gains) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setEqualizerSettings(gains);
}

bool Track::isFilterInitialized() const { return mFilter->isReady(); }

bool Track::isInitialized() {
  if (!mInitialized.load() && mPacketDecoder && mPacketDecoder->hasCodecContext()) {
    mInitialized.store(true);
  }
  return mInitialized.load();
}

bool Track::isAtLastPacket() const { return mPacketDecoder && mPacketDecoder->isAtLastPacket(); }

int64_t Track::getPlaybackPosition() const {
  return mPacketDecoder ? mPacketDecoder->getPosition() : 0;
}

int64_t Track::getDuration() const {
  if (!mPacketDecoder || isLive()) return 0;
  return mPacketDecoder->getDuration();
}

std::optional<double> Track::getLoudness() const {
  if (!mManifest) return std::nullopt;
  const bool useAnchor = settings::kDeviceUseAnchorLoudness.get();
  const std::optional<double> anchor = mManifest->getAnchorLoudness();
  const std::optional<double> track = mManifest->getProgramLoudness();
  if (useAnchor) return anchor ? anchor : track;
  return track ? track : anchor;
}

int32_t Track::getBitrate() const { return mPacketDecoder ? mPacketDecoder->getBitrate() : 0; }

PlayerAudioQuality Track::getBestAvailableQuality() const {
  if (!mManifest) return PlayerAudioQuality::Unknown;
  return static_cast<PlayerAudioQuality>(mManifest->getHighestQuality());
}

std::string Track::getPrebufferState() { return isInitialized() ? "PARTIAL" : "NONE"; }

std::string Track::getLatchedPrebufferState() const {
  return mInitialized.load() ? "PARTIAL" : "NONE";
}

bool Track::isDash() const { return isDashScheme(mTrackURI.getScheme()); }
bool Track::isLive() const { return isLiveScheme(mTrackURI.getScheme()); }
bool Track::isLocal() const { return isFileScheme(mTrackURI.getScheme()); }

void Track::onPlaybackFailed(const Error& error) {
  TrackPlaybackFailedEvent::publish(TrackKey(mTrackURI), error);
}

void Track::onBufferingStateChanged(bool /*buffering*/, bool /*seeking*/) {}

void Track::onSeekFinished(int64_t positionMs) { TrackSeekFinishedEvent::publish(positionMs); }

void Track::onAudioAttributesChanged(const AudioAttributes& attributes) {
  const bool hadBitrate = mAudioAttributes.bitrate != 0;
  mAudioAttributes = attributes;
  if (hadBitrate) TrackAudioAttributesChangedEvent::publish(attributes, TrackKey(mTrackURI));
}

}  // namespace plenkor
