#include "tracks/Track.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackKey.h"
#include "core/TrackSchemes.h"
#include "decode/Filter.h"
#include "formats/LiveManifest.h"
#include "formats/TrackManifest.h"
#include "formats/TrackManifestFetcher.h"
#include "tracks/TrackDecoder.h"
#include "tracks/TrackEvents.h"
#include "tracks/TrackFragmentChangedEvent.h"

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
      mPlayTime(std::make_unique<TrackPlayTime>(mTrackURI, config.qualitySetting,
                                                [this] { return getPlaybackPosition(); })),
      mLoudnessNormalization(config.loudnessNormalization) {
  mAudioAttributes.downloadedTrack = isDownloadedZelnScheme(mTrackURI.getScheme());
}

Track::~Track() {
  mFailureConnection.disconnect();
  mManifestRefreshSubscription.reset();
  mRefreshManifestConnection.disconnect();
  mManifestConnection.disconnect();
  mReaderConnections.clear();
  mManifest.reset();
  mFilter.reset();
  mPacketDecoder.reset();
}

void Track::setManifest(const std::shared_ptr<TrackManifest>& manifest) {
  mManifest = manifest;
  noteLiveManifest();
}

void Track::setComponents(const std::shared_ptr<TrackDecoder>& decoder) {
  mPacketDecoder = decoder;
  if (!mPacketDecoder) return;
  boost::weak_ptr<Track> weakSelf = shared_from_this();
  mPacketDecoder->setAttributesCallback([weakSelf](const AudioAttributes& attributes) {
    if (Track::Ptr self = weakSelf.lock()) self->onAudioAttributesChanged(attributes);
  });
  connectManifestSignals();
  connectReaderSignals();
}

void Track::connectManifestSignals() {
  // Plain `this`: both connections end with the Track.
  mRefreshManifestConnection = mPacketDecoder->mRefreshManifestSignal.connect(
      [this](bool retry) { refreshManifest(retry); });
  mManifestConnection = mManifestRefreshed.connect(
      [decoder = std::weak_ptr<TrackDecoder>(mPacketDecoder)](
          const std::shared_ptr<TrackManifest>& manifest, bool retry) {
        if (auto reader = decoder.lock()) reader->setManifest(manifest, retry);
      });
}

void Track::enableManifestRefresh() {
  // The subscription holds only a weak reference: it keeps no Track alive.
  boost::weak_ptr<Track> weakSelf = shared_from_this();
  mManifestRefreshSubscription = Broker::subscribe(
      EventNames::kTrackManifestRefresh,
      [weakSelf](const AnyArgs&) {
        if (Track::Ptr self = weakSelf.lock()) self->refreshManifest(false);
      },
      Dispatcher::kMainThread);
}

void Track::refreshManifest(bool retry) {
  if (!mManifest) return;
  boost::weak_ptr<Track> weakSelf = shared_from_this();
  auto onManifest = Dispatcher::bindCallback(
      Dispatcher::kMainThread, [weakSelf, retry](std::shared_ptr<TrackManifest> manifest) {
        if (Track::Ptr self = weakSelf.lock()) self->onManifestRefreshed(manifest, retry);
      });
  auto onFailure =
      Dispatcher::bindCallback(Dispatcher::kMainThread, [weakSelf, retry](const Error& error) {
        if (Track::Ptr self = weakSelf.lock()) self->onManifestRefreshFailed(error, retry);
      });
  const std::shared_ptr<TrackManifestFetcher> fetcher =
      mManifest->createFetcher(getURI(), onManifest, onFailure);
  ENGINE_LOG(debug) << "Starting manifest refresh " << (retry ? "retry " : "") << "for track uri "
                    << mManifest->getUri().toString();
  // A manifest of a kind that cannot be fetched again answers with its own.
  if (!fetcher) {
    onManifestRefreshFailed(Error(Error::kManifestFetchFailed), retry);
    return;
  }
  fetcher->refetch(mManifest);
}

void Track::onManifestRefreshed(const std::shared_ptr<TrackManifest>& manifest, bool retry) {
  ENGINE_LOG(trace) << "Manifest refreshing succeeded for track uri "
                    << (manifest ? manifest->getUri().toString() : std::string());
  if (retry) ENGINE_LOG(trace) << "Manifest refreshed due to retry after failing to load a fragment";
  if (manifest) {
    mManifest = manifest;
    noteLiveManifest();
  }
  mManifestRefreshed(mManifest, retry);
}

void Track::onManifestRefreshFailed(const Error& error, bool retry) {
  ENGINE_LOG(error) << "Manifest refreshing failed for track uri " << mManifest->getUri().toString()
                    << " with error " << error;
  mManifestRefreshed(mManifest, retry);
}

void Track::connectReaderSignals() {
  mReaderConnections.clear();
  mReaderConnections.emplace_back(mPacketDecoder->mFragmentChangedSignal.connect(
      [this](uint32_t index, bool newFragment, bool viaSeek, PlayerAudioQuality quality) {
        onFragmentChanged(index, newFragment, viaSeek, quality);
      }));
  mReaderConnections.emplace_back(mPacketDecoder->mLoadFailedSignal.connect(
      [this](const Error& error) { onPlaybackFailed(error); }));
  mReaderConnections.emplace_back(mPacketDecoder->mCodecRefreshSignal.connect(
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
  mPlayTime->beginSeek(positionMs);
  bool deferred = false;
  const bool ok = mPacketDecoder->seek(positionMs, notifyWhenFinished, deferred);
  if (ok && !deferred) mPlayTime->accountSeek();
  return ok;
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

void Track::setQualitySetting(QualitySetting setting) {
  if (!isDash()) return;
  if (setting == mPlayTime->getQualitySetting() || !isInitialized()) {
    mPlayTime->setQualitySetting(setting);
    return;
  }
  const int64_t bufferedEndMs = mPacketDecoder->setQualitySetting(static_cast<int32_t>(setting));
  if (setting == QualitySetting::kAdaptive) {
    // The new period starts where the fragments chosen under it will play.
    mPlayTime->startAdaptivePeriod(bufferedEndMs);
  } else if (mPlayTime->shouldReportAbrMetrics()) {
    mPlayTime->reportPlayedAtBitrate();
  }
  mPlayTime->setQualitySetting(setting);
}

bool Track::isSeekPending() const { return mPacketDecoder && mPacketDecoder->isSeekPending(); }

void Track::onFragmentChanged(uint32_t index, bool newFragment, bool viaSeek,
                              PlayerAudioQuality quality) {
  const int32_t bitrate = getBitrate();
  std::vector<int32_t> bandwidths;
  uint32_t fragmentCount = 0;
  if (mManifest) {
    for (uint32_t bandwidth : mManifest->getBandwidths()) bandwidths.push_back(static_cast<int32_t>(bandwidth));
    fragmentCount = static_cast<uint32_t>(mManifest->getFragmentCount());
  }
  TrackFragmentChangedEvent::publish(getSequenceId(), index, fragmentCount, viaSeek, newFragment,
                                     bitrate, bandwidths, quality);
  if (viaSeek) mPlayTime->accountSeek();
  mPlayTime->onFragmentBitrate(bitrate, newFragment);
}

void Track::reportAbrSummary() {
  if (mPlayTime->shouldReportAbrMetrics()) mPlayTime->reportPlayedAtBitrate();
}

void Track::onStall() {
  if (isSeekPending() || getPlaybackPosition() == 0) return;
  if (mPlayTime->getQualitySetting() == QualitySetting::kAdaptive) mPacketDecoder->startRebuffer();
  mPlayTime->countStall();
}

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
  if (!mPacketDecoder) return 0;
  return mPacketDecoder->getPosition() - mLivePresentationOffsetMs.load();
}

std::optional<int64_t> Track::getLiveStartTime() const {
  if (!mPacketDecoder || !mHasLiveManifest.load()) return std::nullopt;
  return mLiveStartTimeMs.load();
}

void Track::noteLiveManifest() {
  // Kept apart from the manifest: the position is read off the main thread.
  const auto live = isLive() ? std::dynamic_pointer_cast<LiveManifest>(mManifest) : nullptr;
  mLivePresentationOffsetMs.store(live ? live->getPresentationTimeOffset() : 0);
  mLiveStartTimeMs.store(live ? live->getLiveStartTime() : 0);
  mHasLiveManifest.store(live != nullptr);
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

// Asked for every decoded frame (through getDuration): the scheme is read in
// place rather than copied out.
bool Track::isDash() const { return isDashScheme(mTrackURI.getURI().getScheme()); }
bool Track::isLive() const { return isLiveScheme(mTrackURI.getURI().getScheme()); }
bool Track::isLocal() const { return isFileScheme(mTrackURI.getURI().getScheme()); }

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
