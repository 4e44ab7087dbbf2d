/*
 * Puts a reader and the decoder over it behind one track interface. Calls go inward: work on
 * packets and loading goes to the reader, while decoding, position and output format go to the
 * decoder. Events come outward, as the constructor's slots raise each source signal again on this
 * object's own. Only seek changes an answer on the way, turning two results into three outcomes.
 */
#include "tracks/PacketTrackDecoder.h"

#include "formats/TrackManifest.h"
#include "streaming/PacketReader.h"
#include "streaming/PrebufferController.h"
#include "tracks/PacketDecoder.h"

#include <utility>

namespace plenkor {

// The start index must not be negative: the cast to unsigned would turn -1 into 4294967295.
PacketTrackDecoder::PacketTrackDecoder(const std::shared_ptr<TrackManifest>& manifest,
                                       const std::shared_ptr<PrebufferController>& controller,
                                       int32_t startFragmentIndex,
                                       const AudioDriver::AudioFormat& outputFormat)
    : PacketTrackDecoder(std::make_shared<PacketReader>(manifest, controller,
                                                        static_cast<uint32_t>(startFragmentIndex)),
                         outputFormat) {}

PacketTrackDecoder::PacketTrackDecoder(const std::shared_ptr<PacketReader>& reader,
                                       const AudioDriver::AudioFormat& outputFormat) {
  // The reader learns the output format before a decoder is built over it; the decoder's
  // constructor is handed no format.
  reader->updateAudioAttributes(outputFormat);
  mDecoder = std::make_unique<PacketDecoder>(reader);
  // The slots capture a bare this, and the shared reader may outlive this object, so each
  // connection must be kept in mConnections to be cut on destruction.
  mConnections.emplace_back(reader->mFragmentChangedSignal.connect(
      [this](uint32_t index, bool moved, bool seeking, int32_t quality) {
        mFragmentChangedSignal(index, moved, seeking, static_cast<PlayerAudioQuality>(quality));
      }));
  mConnections.emplace_back(
      reader->mLoadFailedSignal.connect([this](const Error& error) { mLoadFailedSignal(error); }));
  mConnections.emplace_back(reader->mCodecRefreshSignal.connect(
      [this](bool first, bool second) { mCodecRefreshSignal(first, second); }));
  mConnections.emplace_back(reader->mSeekFinishedSignal.connect(
      [this](int64_t position) { mSeekFinishedSignal(position); }));
  mConnections.emplace_back(reader->mRefreshManifestSignal.connect(
      [this](bool retry) { mRefreshManifestSignal(retry); }));
  mConnections.emplace_back(mDecoder->mDecoderFailureSignal.connect(
      [this](const Error& error) { mDecoderFailureSignal(error); }));
}

// Defined here because destroying the unique_ptr needs the complete PacketDecoder, which the
// header only declares. Members go in reverse order, so the connections are cut before the decoder
// is destroyed.
PacketTrackDecoder::~PacketTrackDecoder() = default;

// The reader is reached through the decoder, so no second pointer can drift from it. The reference
// is to be used only while this object lives.
const std::shared_ptr<PacketReader>& PacketTrackDecoder::getPacketReader() const {
  return mDecoder->getPacketReader();
}

void PacketTrackDecoder::loadFirstFragment(FirstFragmentCallback onReady) {
  getPacketReader()->loadFirstFragment(std::move(onReady));
}

// The constructor has done all the set-up, so there is nothing left that could fail.
Error PacketTrackDecoder::initialize() { return makeNoError(); }

void PacketTrackDecoder::setAttributesCallback(AttributesCallback callback) {
  mConnections.emplace_back(mDecoder->connectAudioAttributesChanged(callback));
}

bool PacketTrackDecoder::hasCodecContext() const { return mDecoder->getCodecContext() != nullptr; }
int64_t PacketTrackDecoder::getPosition() const { return mDecoder->getPosition(); }
int64_t PacketTrackDecoder::getDuration() const { return mDecoder->getDuration(); }
bool PacketTrackDecoder::isAtLastPacket() const { return mDecoder->isAtLastPacket(); }
int32_t PacketTrackDecoder::getBitrate() const { return mDecoder->getBitrate(); }
int64_t PacketTrackDecoder::getClipStartMs() const {
  return getPacketReader()->getClipRange().gaplessStart;
}

bool PacketTrackDecoder::seek(int64_t positionMs, bool notifyWhenFinished, bool& deferred) {
  // The reader answers false both when the position maps to no fragment and
  // when it has moved to a fragment that must be loaded first; only the
  // first is a refused seek.
  bool fragmentChanged = false;
  const bool positioned = mDecoder->seek(positionMs, notifyWhenFinished, fragmentChanged);
  // Written on every path, so the caller's old value does not matter. A positioned seek gives true
  // and not deferred, even if the fragment changed; not positioned with a changed fragment gives
  // true and deferred; neither gives false.
  deferred = !positioned && fragmentChanged;
  return positioned || deferred;
}

// An exception from a resampler that cannot be made passes through to the caller.
void PacketTrackDecoder::setOutputFormat(const AudioDriver::AudioFormat& format) {
  mDecoder->setOutputFormat(format);
}
void PacketTrackDecoder::setRangeFlag(bool enabled) { getPacketReader()->setRangeFlag(enabled); }
void PacketTrackDecoder::raiseTargetToMax() { getPacketReader()->raisePrebufferTarget(); }
void PacketTrackDecoder::notifyPaused() { getPacketReader()->onPlaybackPaused(); }
void PacketTrackDecoder::notifyResumed() { getPacketReader()->onPlaybackResumed(); }
void PacketTrackDecoder::setManifest(const std::shared_ptr<TrackManifest>& manifest, bool retry) {
  getPacketReader()->setManifest(manifest, retry);
}
int64_t PacketTrackDecoder::setQualitySetting(int32_t setting) {
  return getPacketReader()->setQualitySetting(setting);
}
bool PacketTrackDecoder::isSeekPending() const { return getPacketReader()->isSeekPending(); }
void PacketTrackDecoder::startRebuffer() { getPacketReader()->startRebuffer(); }

}  // namespace plenkor
