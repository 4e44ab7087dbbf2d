#include "streaming/PacketReader.h"

#include "core/Log.h"
#include "core/TrackSchemes.h"
#include "services/CustomerSubscription.h"
#include "streaming/PrebufferController.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {

namespace {

// A failed fragment's error as the host's log needs it: a refusal with the
// status it was refused with.
std::string failureText(const Error& error) {
  std::string text = error.toString();
  if (error.getCode() == Error::kFragmentRequestFailed && error.getDetail() > 0)
    text += ", HTTP Status: " + std::to_string(error.getDetail());
  return text;
}

}  // namespace

PacketReader::PacketReader(std::shared_ptr<TrackManifest> manifest,
                           std::shared_ptr<PrebufferController> controller,
                           uint32_t startFragmentIndex)
    : mManifest(std::move(manifest)),
      mPrebufferController(std::move(controller)),
      mSeek(mPrebufferController.get()),
      mOnBufferReady(mPrebufferController.get()),
      mWarmUp(mPrebufferController.get()),
      mCurrentFragmentIndex(startFragmentIndex),
      mSeekTarget(mPrebufferController.get()),
      mLanding(&mWarmUp),
      mSkips(mPrebufferController.get()) {
  if (!mPrebufferController) return;
  mFragmentReadyConnection = mPrebufferController->mFirstFragmentSignal.connect(
      [this](const Fragment::Ptr& fragment) { onFragmentReady(fragment); });
  mRefreshManifestConnection = mPrebufferController->mRefreshManifestSignal.connect(
      [this](bool value) { mRefreshManifestSignal(value); });
  mBufferRefilledConnection =
      mPrebufferController->mNextFragmentNotice.mSignal.connect([this] { checkSeekSettled(); });
}

PacketReader::~PacketReader() {
  mOnBufferReady.clear();
  if (mPrebufferController) mPrebufferController->scheduleLoading();
  mFragmentChangedSignal.disconnect_all_slots();
  mLoadFailedSignal.disconnect_all_slots();
  mSeekFinishedSignal.disconnect_all_slots();
  mStallSignal.disconnect_all_slots();
  mRefreshManifestSignal.disconnect_all_slots();
  // Only the reader's own slots: the controller may serve other listeners.
  mFragmentReadyConnection.disconnect();
  mRefreshManifestConnection.disconnect();
  mBufferRefilledConnection.disconnect();
  mSeekTarget.forget();
  mCurrentFragment.reset();
  mPrebufferController.reset();
  mManifest.reset();
}

Masked PacketReader::trackUriText() const {
  if (mPrebufferController) return Masked::url(mPrebufferController->getTrackURI());
  return Masked::url(mManifest ? mManifest->getUri() : URI());
}

bool PacketReader::isAtEndOfFragment() const {
  return !mCurrentFragment ||
         (mCurrentPacket == mCurrentFragment->getPackets().end() && !mLanding.hasLead());
}

void PacketReader::loadFirstFragment(CompletionCallback completion) {
  mOnBufferReady.set([this, completion] { retryFirstFragment(completion); });
  mPrebufferController->initialize();
  const Error result = mPrebufferController->getFragment(
      static_cast<int32_t>(mCurrentFragmentIndex), mCurrentFragment);
  if (result.getCode() == Error::kNoError) {
    ENGINE_LOG(debug) << "First fragment already buffered for track uri " << trackUriText();
    onFirstFragmentReady(completion);
  } else if (result.getCode() != Error::kStalling) {
    if (mSkips.passOverFirst(mCurrentFragment, result, mManifest.get())) {
      // The track starts at the fragment after it, which may be here already.
      retryFirstFragment(completion);
      return;
    }
    ENGINE_LOG(error) << "Prefetched the next track before but failed to get first fragment for "
                         "track uri : "
                      << trackUriText() << ", error: " << failureText(result);
    mCurrentFragment.reset();
    completion(result, TrackComponentFetchResults());
  }
}

void PacketReader::retryFirstFragment(CompletionCallback completion) {
  for (;;) {
    Fragment::Ptr fragment;
    const Error result = mPrebufferController->nextFragment(fragment);
    if (result.getCode() == Error::kNoError) {
      mCurrentFragment = fragment;
      mCurrentFragmentIndex = static_cast<uint32_t>(fragment->getIndex());
      onFirstFragmentReady(completion);
      return;
    }
    // Past a first fragment passed over, the next one is on its way: the
    // step stays set for it.
    if (result.getCode() == Error::kStalling && mSkips.passedOverFirst()) return;
    if (result.getCode() != Error::kStalling &&
        mSkips.passOverFirst(fragment, result, mManifest.get())) {
      continue;
    }
    if (result.getCode() != Error::kStalling) {
      // The segments' own records were informational: this is the failure.
      ENGINE_LOG(error) << "The first fragment of track uri " << trackUriText()
                        << " could not be loaded: " << failureText(result);
    }
    // Set before the callback, which may destroy this reader.
    mOnBufferReady.set([] {
      ENGINE_LOG(debug)
          << "Received more than one error fragment before getting the correct first fragment";
    });
    completion(result, TrackComponentFetchResults());
    return;
  }
}

bool PacketReader::passedOverTheLast(int32_t index) {
  if (!mManifest || index < 0 || index + 1 < mManifest->getFragmentCount()) return false;
  // Nothing follows: the reader stands at the track's end.
  mCurrentFragmentIndex = static_cast<uint32_t>(index);
  mCurrentFragment.reset();
  return true;
}

void PacketReader::onFirstFragmentReady(CompletionCallback completion) {
  announceFragment(false);
  mOnBufferReady.set([this] { onFragmentAvailable(); });
  const Fragment::Ptr fragment = mCurrentFragment;
  if (!fragment) {
    // The first fragment failed its warm-up and was dropped.
    return;
  }
  mFirstPacketTimestamp =
      fragment->getPackets().empty() ? 0 : fragment->getPackets().front()->getAVPacket()->pts;
  completion(Error(Error::kNoError), fragment->getFetchResults());
}

std::shared_ptr<Packet> PacketReader::readPacket() {
  if (!mCurrentFragment) {
    ENGINE_LOG(debug) << "Cannot read packet because still waiting for fragment";
    return nullptr;
  }
  if (mSeek.isPending()) {
    if (!mSeek.hasEnoughBuffered(mCurrentFragmentIndex, mManifest.get())) {
      ENGINE_LOG(debug) << "Should not give out packets when we don't have enough buffered, will "
                           "wait until more fragments buffered";
      mPrebufferController->mNextFragmentNotice.request();
      return nullptr;
    }
    // Enough arrived since the reader was placed: the seek has landed, and
    // says so before its first packet goes out, so that nothing seeks
    // there again once its audio is heard.
    checkSeekSettled();
  }
  if (std::shared_ptr<Packet> lead = mLanding.takeLead()) {
    mPosition = lead->getTimestampMs();
    return lead;
  }
  if (isAtEndOfFragment()) {
    if (isAtLastPacket()) {
      ENGINE_LOG(debug) << "Cannot read packet because end of track reached";
      return nullptr;
    }
    ENGINE_LOG(trace) << "At end of fragment";
    Fragment::Ptr readThrough = mCurrentFragment;
    // A stall meanwhile drops the fragment, not what it told of the end.
    mEndNotReached = readThrough && readThrough->isCutShort();
    mContinuation.reset();
    if (readThrough && readThrough->hasMoreToFollow()) {
      mContinuation = Continuation{readThrough->getIndex(), readThrough->getPackets().size()};
    }
    if (!moveToNextFragment()) {
      ENGINE_LOG(debug) << "Cannot read packet due to prebuffer miss";
      return nullptr;
    }
    ENGINE_LOG(trace) << "Got next fragment";
    if (!continueIn(mCurrentFragment)) {
      mLanding.noteReadThrough(std::move(readThrough));
      announceFragment(true);
    }
    if (!mCurrentFragment) {
      ENGINE_LOG(debug) << "Cannot read packet because still waiting for fragment";
      return nullptr;
    }
    // A fragment without packets ends here instead of being read past.
    if (isAtEndOfFragment()) return nullptr;
  }
  std::shared_ptr<Packet> packet = *mCurrentPacket;
  mPosition = packet->getTimestampMs();
  mLanding.take(packet);
  const GaplessInfo clip = getClipRange();
  if (mRangeFlag && clip.gaplessEnd != 0 && mPosition >= clip.gaplessEnd) {
    mCurrentPacket = mCurrentFragment->getPackets().end();
  } else {
    ++mCurrentPacket;
  }
  return packet;
}

bool PacketReader::moveToNextFragment() {
  for (;;) {
    const Error result = mPrebufferController->nextFragment(mCurrentFragment);
    if (result.getCode() == Error::kNoError && mCurrentFragment) {
      mCurrentFragmentIndex = static_cast<uint32_t>(mCurrentFragment->getIndex());
      return true;
    }
    if (result.getCode() == Error::kStalling) {
      // Waiting for the rest of a fragment is no wait after it: the track
      // cannot end there.
      if (mContinuation) {
        mWaitingAfterIndex.reset();
      } else {
        mWaitingAfterIndex = mCurrentFragmentIndex;
      }
      onStall();
      return false;
    }
    const int32_t failedIndex = mCurrentFragment ? mCurrentFragment->getIndex() : -1;
    if (!mSkips.passOver(mCurrentFragment, result, mManifest.get())) {
      onFragmentError(result);
      return false;
    }
    if (passedOverTheLast(failedIndex)) return false;
  }
}

void PacketReader::announceFragment(bool moved) {
  mEndNotReached = false;
  if (!updateCurrentPacket()) return;
  mFragmentChangedSignal(mCurrentFragmentIndex, moved, mSeek.isPending(),
                         mCurrentFragment ? mCurrentFragment->getQuality() : 0);
  // Past the first packet, or after a seek that warmed it already, the
  // decoder has been warmed by the packet before.
  if (moved && mCurrentFragment && mCurrentFragment->followsWarmup() && !mLanding.warmedForSeek() &&
      mCurrentPacket == mCurrentFragment->getPackets().begin()) {
    mWarmUp.warmUpBefore(*mCurrentFragment, mCurrentFragmentIndex, mSeek.isPending());
  }
  checkSeekSettled();
}

void PacketReader::onStall() {
  ENGINE_LOG(debug) << "Packet reader encountered a stall";
  mCurrentFragment.reset();
  mStallSignal(true);
}

void PacketReader::onFragmentError(const Error& error) {
  ENGINE_LOG(error) << "Load fragment failed for track uri " << trackUriText()
                    << " error: " << failureText(error);
  mCurrentFragment.reset();
  mEndNotReached = true;
  mLoadFailedSignal(error);
}

bool PacketReader::passOverUndecodablePacket(int64_t startMs, int64_t lostUs, const Error& error) {
  if (!mCurrentFragment) return false;
  // A packet that tells no length of its own (nor its decoder, which has
  // made no frame yet) holds its share of its fragment.
  const size_t packets = mCurrentFragment->getPackets().size();
  if (lostUs <= 0 && packets > 0) {
    lostUs = std::max<int64_t>(mCurrentFragment->getDurationMs(), 0) * 1000 /
             static_cast<int64_t>(packets);
  }
  return mSkips.passOverUndecodable(*mCurrentFragment, startMs, lostUs, isAtLastPacket(), error,
                                    mManifest.get());
}

void PacketReader::noteAudioDecoded() {
  mSkips.endRun(mCurrentFragment ? mCurrentFragment->getIndex() : -1, isAtLastPacket(),
                mCurrentFragment ? mCurrentFragment->getEndTimeMs() : 0);
}

void PacketReader::onFragmentAvailable() {
  if (mCurrentFragment) return;
  // The list may end before the fragment waited for (one the manifest added
  // past its own list, which the server did not have): the track then ends
  // with the fragment read through, where the next read finds its end. Not
  // so after a fragment that its failed download cut short: that failure
  // follows it, whether or not the reader reached its end first, and it
  // fails the track.
  const uint32_t count = mManifest ? static_cast<uint32_t>(mManifest->getFragmentCount()) : 0;
  if (mWaitingAfterIndex && *mWaitingAfterIndex + 1 >= count && !mEndNotReached) {
    ENGINE_LOG(info) << "The track ends with fragment #" << *mWaitingAfterIndex;
    mWaitingAfterIndex.reset();
    mStallSignal(false);
    mStallResumeSignal();
    return;
  }
  Fragment::Ptr fragment;
  while (true) {
    const Error result = mPrebufferController->nextFragment(fragment);
    if (result.isError()) {
      // Nothing buffered after all: keep waiting for the next notice.
      if (result.getCode() == Error::kStalling) return;
      mCurrentFragment = fragment;
      const int32_t failedIndex = fragment ? fragment->getIndex() : -1;
      if (!mSkips.passOver(mCurrentFragment, result, mManifest.get())) {
        onFragmentError(result);
        return;
      }
      if (passedOverTheLast(failedIndex)) {
        // The wait ends at the track's end, which the decoder then meets.
        mStallSignal(false);
        mStallResumeSignal();
        return;
      }
      continue;
    }
    if (mSeekTarget.accepts(*fragment)) break;
    // Buffered before the remembered seek reached the controller: dropped.
  }
  mCurrentFragment = fragment;
  mWaitingAfterIndex.reset();
  mStallSignal(false);
  mCurrentFragmentIndex = static_cast<uint32_t>(fragment->getIndex());
  if (!continueIn(fragment)) announceFragment(true);
  mStallResumeSignal();
}

bool PacketReader::continueIn(const Fragment::Ptr& fragment) {
  const std::optional<Continuation> continuation = mContinuation;
  mContinuation.reset();
  if (!continuation || !fragment || fragment->getIndex() != continuation->index ||
      fragment->getError().isError() || fragment->getPackets().size() < continuation->packetsRead) {
    return false;
  }
  // The same fragment, further on: the packets read are not read again, and
  // nothing is announced, as nothing changed but what has arrived.
  const Fragment::Packets& packets = fragment->getPackets();
  mCurrentPacket = packets.begin() + static_cast<std::ptrdiff_t>(continuation->packetsRead);
  const GaplessInfo clip = getClipRange();
  if (mRangeFlag && clip.gaplessEnd != 0 && mPosition >= clip.gaplessEnd) {
    mCurrentPacket = packets.end();
  }
  mExpectedTimeMs = fragment->getEndTimeMs();
  return true;
}

void PacketReader::checkSeekSettled() {
  if (!mSeek.isPending() || !mSeek.hasEnoughBuffered(mCurrentFragmentIndex, mManifest.get()))
    return;
  mSeekFinishedSignal(getPosition());
  mSeek.end();
  mSeekResumeSignal();
  mStallSignal(false);
}

void PacketReader::onFragmentReady(const Fragment::Ptr& fragment) {
  if (!mCurrentFragment || !fragment ||
      static_cast<uint32_t>(fragment->getIndex()) != mCurrentFragmentIndex) {
    return;
  }
  mCurrentFragment = fragment;
  mExpectedTimeMs = 0;
  announceFragment(false);
}

std::shared_ptr<AVCodecContext> PacketReader::getCurrentCodecContext() const {
  return mCurrentFragment ? mCurrentFragment->getCodecContext() : nullptr;
}

bool PacketReader::isAtLastPacket() const {
  // A fragment its failed download cut short is followed by that failure,
  // and a failure is no end of the track.
  // Nor is the end of a fragment's packets that arrived so far, while the
  // rest of it is on its way.
  if (mEndNotReached || mContinuation ||
      (mCurrentFragment && (mCurrentFragment->isCutShort() || mCurrentFragment->hasMoreToFollow())))
    return false;
  const uint32_t count = mManifest ? static_cast<uint32_t>(mManifest->getFragmentCount()) : 0;
  return mCurrentFragmentIndex >= count - 1 && isAtEndOfFragment();
}

int64_t PacketReader::getPosition() const {
  return mRangeFlag ? mPosition - getClipRange().gaplessStart : mPosition;
}

int64_t PacketReader::getDuration() const {
  const GaplessInfo clip = getClipRange();
  if (mRangeFlag && clip.gaplessEnd != 0) return clip.gaplessEnd - clip.gaplessStart;
  return mManifest ? mManifest->getDurationMs() : 0;
}

int64_t PacketReader::getBufferedEndTime() const {
  const int64_t duration = mCurrentFragment ? mCurrentFragment->getStreamDuration() : 0;
  // An edit list starts the timeline before zero with the lead-in, and the
  // stream's duration already leaves the lead-in out: the audio ends at the
  // duration, not earlier.
  return duration + std::max<int64_t>(mFirstPacketTimestamp, 0);
}

GaplessInfo PacketReader::getClipRange() const {
  if (mCurrentFragment && mCurrentFragment->getClipRange())
    return *mCurrentFragment->getClipRange();
  return GaplessInfo();
}

void PacketReader::setManifest(const std::shared_ptr<TrackManifest>& manifest, bool reload) {
  mManifest = manifest;
  if (mPrebufferController) mPrebufferController->setManifest(manifest, reload);
}

void PacketReader::updateAudioAttributes(const AudioDriver::AudioFormat& format) {
  if (!mManifest || !mPrebufferController) return;
  const uint32_t maxIndex = mManifest->getMaxVariantIndex(
      format.sampleRate, CustomerSubscription::hasTolmirSubscription());
  mPrebufferController->setMaxQuality(static_cast<int32_t>(maxIndex));
}

const TrackManifest::Variant& PacketReader::getBestVariant() const {
  static const TrackManifest::Variant kUnknown(0, 0, "unknown", 0);
  if (!mManifest || mManifest->getVariants().empty()) return kUnknown;
  return mManifest->getVariants().back();
}

int32_t PacketReader::getCurrentAudioQuality() const {
  return mCurrentFragment ? mCurrentFragment->getQuality() : 0;
}

int32_t PacketReader::getCurrentBandwidth() const {
  if (!mCurrentFragment || !mManifest) return 0;
  const std::vector<uint32_t>& bandwidths = mManifest->getBandwidths();
  const int32_t index = mCurrentFragment->getQualityIndex();
  if (index < 0 || static_cast<size_t>(index) >= bandwidths.size()) return 0;
  return static_cast<int32_t>(
      std::min<uint32_t>(bandwidths[static_cast<size_t>(index)], INT32_MAX));
}

const URI& PacketReader::getTrackURI() const {
  static const URI kNone;
  return mManifest ? mManifest->getUri() : kNone;
}

void PacketReader::startRebuffer() { mPrebufferController->startRebuffer(); }
int64_t PacketReader::setQualitySetting(int32_t setting) {
  return mPrebufferController ? mPrebufferController->setQualitySetting(setting) : 0;
}
void PacketReader::raisePrebufferTarget() { mPrebufferController->raiseTargetToMax(); }
void PacketReader::onPlaybackPaused() { mPrebufferController->cancelScheduledLoading(); }
void PacketReader::onPlaybackResumed() { mPrebufferController->scheduleLoading(); }

void PacketReader::setPosition(bool settle, int64_t timeMs) {
  if (settle) mSeek.begin();
  mPosition = timeMs;
  mExpectedTimeMs = timeMs;
}

bool PacketReader::seek(int64_t offsetMs, bool settle, bool& fragmentChanged) {
  fragmentChanged = false;
  if (mRangeFlag) offsetMs += getClipRange().gaplessStart;
  ENGINE_LOG(debug) << "Seeking to offset " << offsetMs;
  const int64_t duration = mManifest ? mManifest->getDurationMs() : 0;
  if (offsetMs >= duration) offsetMs = duration;

  FragmentLocator located;
  if (!mManifest || !mManifest->getFragmentAt(offsetMs, 0, located)) {
    if (!isProgressiveScheme(mPrebufferController->getTrackURI().getScheme())) {
      ENGINE_LOG(error) << "Ignoring seek to offset " << offsetMs << " for non-progressive track.";
      return false;
    }
    offsetMs = std::max<int64_t>(offsetMs, 0);
    ENGINE_LOG(info) << "Received seek operation into an unknown fragment locator: " << offsetMs;
    mSeekTarget.remember(offsetMs);
    mContinuation.reset();
    fragmentChanged = true;
    setPosition(settle, offsetMs);
    onStall();
    return false;
  }

  mSeekTarget.forget();
  mContinuation.reset();
  setPosition(settle, offsetMs);
  const uint32_t index = located.index;
  // The fragment being read may be the one before the target's: it warms
  // the decoder should the target lie in the first packet of its own.
  // So may the one read through before it, where the target lies in the
  // fragment being read.
  mLanding.noteSeek(mCurrentFragment, index);
  mWaitingAfterIndex.reset();
  if (mCurrentFragment && static_cast<uint32_t>(mCurrentFragment->getIndex()) == index) {
    updateCurrentPacket();
    checkSeekSettled();
    return true;
  }
  fragmentChanged = true;
  mLanding.forgetReadBefore();
  // Settling, the reader places itself in the packet that holds the target;
  // in a fragment's first packet that needs the fragment before, which the
  // controller then loads unless the fragment being read is that one.
  const Error result =
      settle && !mLanding.holdsFragmentBefore()
          ? mPrebufferController->getFragmentForSeek(static_cast<int32_t>(index), offsetMs,
                                                     mCurrentFragment)
          : mPrebufferController->getFragment(static_cast<int32_t>(index), mCurrentFragment);
  if (result.getCode() == Error::kNoError && mCurrentFragment) {
    mCurrentFragmentIndex = index;
    announceFragment(true);
    return true;
  }
  if (result.getCode() == Error::kStalling) {
    onStall();
    return false;
  }
  onFragmentError(result);
  return true;
}

bool PacketReader::updateCurrentPacket() {
  mLanding.beginPlacement();
  if (!mCurrentFragment) return true;
  const Fragment::Packets& packets = mCurrentFragment->getPackets();
  const Masked uri = trackUriText();
  // Audio that starts afresh is decoded from its first packet: the
  // encoder's lead-in before its start primes the decoder.
  if (mExpectedTimeMs == 0 || (mCurrentFragment->startsAfresh() && !mSeek.isPending())) {
    mCurrentPacket = packets.begin();
    ENGINE_LOG(debug) << "update current packet with index 0 packet";
    // The encoder's lead-in before its audio's start is not heard.
    if (mCurrentFragment->startsAfresh() && mCurrentFragment->getAudibleFrom() &&
        !packets.empty()) {
      mLanding.cutAt(packets.front(), *mCurrentFragment->getAudibleFrom());
    }
  } else {
    mCurrentPacket = mCurrentFragment->findPacketAtOrAfter(mExpectedTimeMs);
    mLanding.forgetCut();
    if (mSeek.isPending() && !packets.empty()) {
      // The packet that holds the position, not the one after it: the
      // decoder cuts its audio before the position, so that playback
      // resumes at the very sample asked for. A position past the
      // fragment's last packet (the manifest's times are not the media's)
      // starts at that packet, its cut carried on into the next fragment.
      mCurrentPacket = mCurrentFragment->findPacketHolding(mExpectedTimeMs);
      // In a fragment's first packet the decoder needs the fragment before,
      // kept as a warm-up when it was buffered; without it the first packet
      // would sound unlike a decode from the start, and playback starts at
      // the next one. The track's own first packets need none.
      if (mCurrentPacket == packets.begin() && mCurrentFragmentIndex != 0) {
        if (!mLanding.warmUpForFirstPacket(*mCurrentFragment, mCurrentFragmentIndex,
                                           mExpectedTimeMs) &&
            std::next(mCurrentPacket) != packets.end()) {
          ENGINE_LOG(debug) << "seek to the first packet of a fragment";
          ++mCurrentPacket;
        }
      }
      if (mCurrentPacket != packets.begin()) {
        const Error warmed =
            mLanding.warmUpNearStart(*mCurrentFragment, mCurrentFragmentIndex, mCurrentPacket);
        if (warmed.isError()) {
          ENGINE_LOG(error) << "warmup codec failed: " << warmed.toString() << " for track:" << uri
                            << " at fragment #" << mCurrentFragmentIndex;
          onFragmentError(warmed);
          return false;
        }
      }
      // The decoder finds how much of the packet lies before the position
      // from the packet's own timestamp: none, for one that starts on it.
      if (mCurrentPacket != packets.end() && !mLanding.hasLead()) {
        mLanding.cutAt(*mCurrentPacket, mCurrentFragment->toStreamTime(mExpectedTimeMs));
      }
    }
    ENGINE_LOG(debug) << "update current packet with time:" << mExpectedTimeMs;
  }
  const int64_t expected = mExpectedTimeMs;
  mExpectedTimeMs = mCurrentFragment->getEndTimeMs();
  if (mCurrentPacket == packets.end() && !packets.empty()) {
    ENGINE_LOG(error) << "fragment did not contain expected time offset ( uri = " << uri
                      << ", index = " << mCurrentFragmentIndex << ", time = " << expected << " )";
    mCurrentPacket = packets.begin();
  }
  if (packets.empty()) {
    // A movie fragment without samples, as muxers may end a track with: it
    // plays as nothing, and the reader reads past it.
    ENGINE_LOG(debug) << "Fragment #" << mCurrentFragmentIndex << " holds no packets";
  } else if (mCurrentPacket == packets.end()) {
    ENGINE_LOG(error) << "When updating current packet, mCurrentPacket is null!";
  } else {
    mPosition = (*mCurrentPacket)->getTimestampMs();
  }
  return true;
}

}  // namespace plenkor
