/*
 * Coordinates playback of one track by passing calls to the decoder and keeping the manifest,
 * sound, play-time and event helpers in step with it. A Track starts without a decoder;
 * setComponents() adds it and connects the helpers, and prepareForPlayback() must come after that.
 * Position, duration and bitrate queries answer 0 until then. Seeks, stalls and quality changes
 * touch both the decoder and the play-time accounting, so the order of those calls matters.
 */
#include "tracks/Track.h"

#include <memory>
#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "tracks/TrackDecoder.h"

namespace plenkor {

Track::Ptr Track::create(const TrackURI& uri, const TrackConfig& config) {
  return std::make_shared<Track>(uri, config);
}

// Both lambdas run later through this: shared_from_this() cannot be used until make_shared has
// finished. Each helper is built after the ones it is given, in the order the members are
// declared.
Track::Track(const TrackURI& uri, const TrackConfig& config)
    : mTrackURI(uri),
      mManifests(std::make_unique<TrackManifestState>(mTrackURI, [this] { return keepAlive(); })),
      mSound(std::make_unique<TrackSound>(config, *mManifests)),
      mPlayTime(std::make_unique<TrackPlayTime>(mTrackURI, config.qualitySetting,
                                                [this] { return getPlaybackPosition(); })),
      mReaderEvents(std::make_unique<TrackReaderEvents>(mTrackURI, *mManifests, *mPlayTime)) {}

// mReaderEvents was given mManifests and mPlayTime, so it is disconnected and destroyed before
// either.
Track::~Track() {
  mReaderEvents->disconnectDecoderFailure();
  mManifests->disconnect();
  mReaderEvents.reset();
  mManifests.reset();
  mSound.reset();
  mPacketDecoder.reset();
}

TrackManifestState::KeepAlive Track::keepAlive() {
  // The returned function does not own the Track. It locks the Track for the length of one step,
  // and drops the step once the Track is gone.
  std::weak_ptr<Track> weakSelf = shared_from_this();
  return [weakSelf](const std::function<void()>& step) {
    if (Track::Ptr self = weakSelf.lock()) step();
  };
}

void Track::setComponents(const std::shared_ptr<TrackDecoder>& decoder) {
  mPacketDecoder = decoder;
  if (!mPacketDecoder) return;
  std::weak_ptr<Track> weakSelf = shared_from_this();
  // The Track owns the decoder, so a strong capture here could make the two keep each other alive.
  mPacketDecoder->setAttributesCallback([weakSelf](const AudioAttributes& attributes) {
    if (Track::Ptr self = weakSelf.lock())
      self->mReaderEvents->onAudioAttributesChanged(attributes);
  });
  mManifests->connectDecoder(mPacketDecoder);
  mReaderEvents->connectReaderSignals(*mPacketDecoder);
}

void Track::prepareForPlayback() {
  mPacketDecoder->raiseTargetToMax();
  mReaderEvents->connectDecoderFailure(*mPacketDecoder);
}

void Track::setRangeFlag(bool enabled) { mPacketDecoder->setRangeFlag(enabled); }

void Track::seekToClipStart() {
  if (mPacketDecoder->getClipStartMs() != 0) seek(0, false);
}

void Track::setOutputFormat(const AudioDriver::AudioFormat& format) {
  mSound->setOutputFormat(format);
  mPacketDecoder->setOutputFormat(format);
}

bool Track::seek(int64_t positionMs, bool notifyWhenFinished) {
  // The accounting hears of the seek before the decoder moves. It is completed below only for a
  // seek that succeeded at once; a failed or deferred one is not counted here.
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
  // The result is not checked, so the decoder is told of the resume even when the seek fails.
  seek(positionMs, false);
  mPacketDecoder->notifyResumed();
}

void Track::notifyPaused() {
  if (mPacketDecoder) mPacketDecoder->notifyPaused();
}

void Track::setQualitySetting(QualitySetting setting) {
  if (!isDash()) return;
  // An unchanged setting, or a track not yet initialised, only has the value stored: no decoder
  // call and no change of period.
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
  // Stored last, so the steps above still find the previous setting in mPlayTime.
  mPlayTime->setQualitySetting(setting);
}

void Track::reportAbrSummary() {
  if (mPlayTime->shouldReportAbrMetrics()) mPlayTime->reportPlayedAtBitrate();
}

void Track::onStall() {
  // Without a decoder the position is 0, so this return also guards the decoder call below. Stalls
  // during a pending seek or at position 0 are not counted.
  if ((mPacketDecoder && mPacketDecoder->isSeekPending()) || getPlaybackPosition() == 0) return;
  if (mPlayTime->getQualitySetting() == QualitySetting::kAdaptive) mPacketDecoder->startRebuffer();
  mPlayTime->countStall();
}

bool Track::isInitialized() {
  if (!mInitialized.load() && mPacketDecoder && mPacketDecoder->hasCodecContext()) {
    mInitialized.store(true);
  }
  return mInitialized.load();
}

bool Track::isAtLastPacket() const { return mPacketDecoder && mPacketDecoder->isAtLastPacket(); }

int64_t Track::getPlaybackPosition() const {
  if (!mPacketDecoder) return 0;
  // With the decoder at 95000 ms and an offset of 90000 ms, the position is 5000 ms.
  return mPacketDecoder->getPosition() - mManifests->getLivePresentationOffsetMs();
}

std::optional<int64_t> Track::getLiveStartTime() const {
  if (!mPacketDecoder) return std::nullopt;
  return mManifests->getLiveStartTime();
}

int64_t Track::getDuration() const {
  if (!mPacketDecoder || isLive()) return 0;
  return mPacketDecoder->getDuration();
}

int32_t Track::getBitrate() const { return mPacketDecoder ? mPacketDecoder->getBitrate() : 0; }

std::string Track::getPrebufferState() { return isInitialized() ? "PARTIAL" : "NONE"; }

// Stays "NONE" until a call of isInitialized() has set the latch, even if the decoder already has
// a codec context.
std::string Track::getLatchedPrebufferState() const {
  return mInitialized.load() ? "PARTIAL" : "NONE";
}

// Asked for every decoded frame (through getDuration): the scheme is read in
// place rather than copied out.
bool Track::isDash() const { return isDashScheme(mTrackURI.getURI().getScheme()); }
// A live scheme whose manifest is on demand counts as not live, so getDuration() then returns the
// decoder's duration instead of 0.
bool Track::isLive() const {
  return isLiveScheme(mTrackURI.getURI().getScheme()) && !mManifests->hasOnDemandManifest();
}
bool Track::isLocal() const { return isFileScheme(mTrackURI.getURI().getScheme()); }

}  // namespace plenkor
