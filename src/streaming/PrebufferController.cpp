#include "streaming/PrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "formats/TrackManifest.h"
#include "network/NetworkStallEvents.h"
#include "streaming/TrackPrefetcherEvents.h"

#include <algorithm>
#include <chrono>

namespace plenkor {

namespace {

constexpr char kMainThreadMessage[] = "PrebufferController changes must happen on the main thread";
// A rebuffer ends this early (never later than its target) once the
// fragments arriving keep ahead of playback; the rest of the target is
// fetched while playing.
constexpr int64_t kRebufferResumeMs = 4000;

int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t nextTrackThresholdDenominator() {
  const uint32_t denominator = settings::kPrebufferDefaultNextTrackThresholdDenominator.get();
  if (denominator != 0) return denominator;
  // The divisor can be set remotely; 0 must not stop the engine.
  const uint32_t fallback = settings::kPrebufferDefaultNextTrackThresholdDenominator.defaultValue;
  ENGINE_LOG(warning) << "Next track threshold denominator of 0 is not allowed, using "
                      << fallback;
  return fallback;
}

}  // namespace

PrebufferController::PrebufferController(const TrackURI& uri,
                                         const std::shared_ptr<TrackManifest>& manifest,
                                         int64_t initialTargetMs, int64_t maxTargetMs,
                                         int64_t nextTrackThresholdMs)
    : mManifest(manifest),
      mBuffer(uri),
      mTargetDurationMs(initialTargetMs),
      mMaxTargetDurationMs(maxTargetMs),
      mNextTrackThresholdMs(0),
      mPendingFragmentIndex(0),
      mTrackUri(uri),
      mFragmentsThreshold(settings::kPrebufferDefaultNumberOfFragmentsBufferedThreshold.get()) {
  mNextTrackThresholdMs = computeNextTrackThreshold(nextTrackThresholdMs);
  mPendingFragmentIndex = manifestFragmentCount();
}

PrebufferController::~PrebufferController() = default;

int64_t PrebufferController::computeNextTrackThreshold(int64_t nextTrackThresholdMs) const {
  const int64_t durationMs = mManifest ? mManifest->getDurationMs() : 0;
  const int64_t share = durationMs / static_cast<int64_t>(nextTrackThresholdDenominator());
  return std::min(nextTrackThresholdMs, share);
}

int32_t PrebufferController::manifestFragmentCount() const {
  return mManifest ? mManifest->getFragmentCount() : 0;
}

void PrebufferController::initialize() {}

int64_t PrebufferController::getBufferedDurationMs() const { return mBuffer.getBufferedDurationMs(); }

int64_t PrebufferController::getPrefetchedDurationMs() const { return getBufferedDurationMs(); }

bool PrebufferController::holdsWholeSourceOpen() const { return false; }

void PrebufferController::updatePlayedPosition(uint32_t /*variantCount*/, int64_t aheadMs) {
  mTargetDurationMs = std::max(mTargetDurationMs, mMaxTargetDurationMs - aheadMs);
  mBufferedAheadMs = aheadMs;
}

Fragment::Ptr PrebufferController::getWarmupFragment(int32_t /*index*/, int32_t /*qualityIndex*/) {
  return nullptr;
}

Error PrebufferController::nextFragment(Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (mBuffer.isEmpty()) {
    // The reader waits for the fragment being loaded: a stall, no failure.
    ENGINE_LOG(debug) << "Nothing is in the buffer. Pending fragment#:" << mPendingFragmentIndex
                      << "Buffer empty:" << 1 << " Next fragment in sequence: "
                      << getNextFragmentIndex() << " while target buffer duration is "
                      << mTargetDurationMs;
    retryPendingFragment();
    return Error(Error::kStalling);
  }
  const Fragment::Ptr front = mBuffer.front();
  if (!front) {
    // An empty entry carries nothing to play; drop it rather than dereference it.
    mBuffer.popFront();
    return Error(Error::kStalling);
  }
  fragment = takeFragment(front->getIndex());
  return fragment->getError();
}

int64_t PrebufferController::setQualitySetting(int32_t /*setting*/) {
  return mManifest ? mManifest->getDurationMs() : 0;
}

void PrebufferController::setManifest(const std::shared_ptr<TrackManifest>& manifest, bool /*reload*/) {
  mManifest = manifest;
}

void PrebufferController::scheduleLoading() {}

void PrebufferController::cancelScheduledLoading() {}

int32_t PrebufferController::getStartFragmentIndex() const { return mStartFragmentIndex; }

void PrebufferController::setMaxQuality(int32_t /*index*/) {}

void PrebufferController::start() {
  std::shared_ptr<PrebufferController> self = weak_from_this().lock();
  if (!self) throw std::bad_weak_ptr();
  auto onRestored = makeWeakPtrThunk(self, &PrebufferController::onNetworkRestored);
  mNetworkRestoredConnection = Broker::subscribe(
      NetworkStallRestoredEvent::kName, [onRestored](const AnyArgs&) { onRestored(); },
      Dispatcher::kMainThread);
}

void PrebufferController::onRetriedFragmentLoaded(const Http::Request& /*request*/,
                                                  Fragment::Ptr /*fragment*/) {}

void PrebufferController::clearBuffer() { mBuffer.clear(); }

uint32_t PrebufferController::getBufferedFragmentCount() const { return mBuffer.size(); }

Fragment::Ptr PrebufferController::popFragmentsThrough(int32_t index, int64_t& removedMs) {
  removedMs = 0;
  Fragment::Ptr popped;
  while (!mBuffer.isEmpty()) {
    popped = mBuffer.popFront();
    if (popped) removedMs += popped->getDurationMs();
    if (popped && popped->getIndex() == index) break;
  }
  if (popped && mBuffer.isEmpty()) mNextIndexWhenEmpty = popped->getIndex() + 1;
  return popped;
}

Fragment::Ptr PrebufferController::takeFragment(int32_t index) {
  int64_t removedMs = 0;
  Fragment::Ptr popped = popFragmentsThrough(index, removedMs);
  if (isBufferedToEnd()) {
    TrackPrefetcherBufferedDurationReducedEvent::publish(mTrackUri.getSequenceId(), removedMs);
  } else if (popped && !popped->getError().isError()) {
    // An error fragment does not trigger more loading.
    loadMoreIfNeeded();
  }
  return popped;
}

int32_t PrebufferController::getNextFragmentIndex() const {
  if (mBuffer.isEmpty()) return mNextIndexWhenEmpty;
  const Fragment::Ptr last = mBuffer.back();
  return last ? last->getIndex() + 1 : mNextIndexWhenEmpty;
}

void PrebufferController::notifyBufferState(bool startBuffering) {
  if (startBuffering) mBuffering = true;
  if (hasReachedNextTrackThreshold()) publishReadyForNext();
  if (isBufferedToEnd()) publishBufferedToEnd();

  const Fragment::Ptr last = mBuffer.back();
  if (mBuffering && last && last->getError().isError()) {
    // The consumer meets the error fragment; buffering stays set.
    mBufferReadySignal();
    return;
  }
  signalIfBufferReady();
  if (mBuffering) onBufferStillNotReady();
  if (mNextFragmentNotice) {
    mNextFragmentNotice = false;
    mNextFragmentSignal();
  }
}

void PrebufferController::signalIfBufferReady() {
  if (!isBufferReady()) return;
  mRebufferTarget.reset();
  mBuffering = false;
  mReadySignalled = true;
  mBufferReadySignal();
}

bool PrebufferController::isBufferReady() const {
  if (mRebufferTarget) {
    const int64_t buffered = getBufferedDurationMs();
    // What the loader will fetch at most ends the wait as the goal does.
    if (buffered >= std::min(*mRebufferTarget, mTargetDurationMs) || isBufferedToEnd()) return true;
    return buffered >= std::min(*mRebufferTarget, kRebufferResumeMs) && isArrivalAheadOfPlayback();
  }
  if (!mBuffering) return false;
  if (mBuffer.size() >= mFragmentsThreshold) return true;
  if (mLastLoadedFragmentIndex == getStartFragmentIndex()) return true;
  // Unsigned on purpose: before the first load (-1) this answers true.
  const uint32_t lastIndex = static_cast<uint32_t>(manifestFragmentCount()) - 1u;
  return static_cast<uint32_t>(mLastLoadedFragmentIndex) >= lastIndex;
}

bool PrebufferController::hasReachedNextTrackThreshold() const {
  return getBufferedDurationMs() >= mNextTrackThresholdMs;
}

void PrebufferController::publishBufferedToEnd() const {
  const uint32_t variantCount = mManifest ? static_cast<uint32_t>(mManifest->getVariants().size()) : 0;
  TrackPrefetcherBufferedToEndEvent::publish(mTrackUri.getSequenceId(), variantCount);
}

void PrebufferController::publishReadyForNext() {
  TrackPrefetcherReadyForNextEvent::publish(mTrackUri.getSequenceId());
  // Published once: the threshold moves beyond anything the track can buffer.
  mNextTrackThresholdMs = (mManifest ? mManifest->getDurationMs() : 0) + 1;
}

void PrebufferController::markFullyBuffered() {
  publishReadyForNext();
  publishBufferedToEnd();
}

void PrebufferController::startRebuffer() {
  if (!mBuffer.isEmpty()) return;
  if (mCurrentQualityIndex == 0) {
    // Loading stops at the load target, so a rebuffer goal above it could
    // only be met by an arrival rate a slow network never shows: the load
    // target rises toward the goal, and the goal is never above the maximum.
    mRebufferTarget = std::min<int64_t>(settings::kPrebufferDefaultRebufferDurationMS.get(),
                                        mMaxTargetDurationMs);
    mTargetDurationMs = std::max(mTargetDurationMs, *mRebufferTarget);
    mFirstRebufferArrivalMs.reset();
    mRebufferArrivedMs = 0;
  }
  mCurrentQualityIndex = 0;
}

void PrebufferController::adjustTarget(int64_t ms) {
  mBufferedAheadMs -= ms;
  mTargetDurationMs = std::min(mTargetDurationMs + ms, mMaxTargetDurationMs);
  loadMoreIfNeeded();
}

void PrebufferController::raiseTargetToMax() {
  mTargetDurationMs = mMaxTargetDurationMs;
  mBufferedAheadMs = 0;
  loadMoreIfNeeded();
}

void PrebufferController::setSeekTarget(int64_t ms) { mSeekTarget = ms; }

void PrebufferController::requestNextFragmentNotice() { mNextFragmentNotice = true; }

bool PrebufferController::shouldRetryPendingFragment() const {
  if (isBufferedToEnd()) return false;
  if (mPendingFragmentIndex == manifestFragmentCount()) return false;
  const Fragment::Ptr last = mBuffer.back();
  return mBuffer.isEmpty() || (last && last->getError().isError());
}

void PrebufferController::setArrivalClock(SteadyMsClock clock) { mSteadyMs = std::move(clock); }

int64_t PrebufferController::arrivalNowMs() const {
  return mSteadyMs ? mSteadyMs() : steadyNowMs();
}

void PrebufferController::noteFragmentArrived(int64_t durationMs) {
  if (!mRebufferTarget) return;
  const int64_t now = arrivalNowMs();
  // The first one only starts the measure: when its request went out (during
  // the cut, perhaps) says nothing about the rate now.
  if (!mFirstRebufferArrivalMs) {
    mFirstRebufferArrivalMs = now;
    return;
  }
  mRebufferArrivedMs += std::max<int64_t>(durationMs, 0);
}

bool PrebufferController::isArrivalAheadOfPlayback() const {
  if (!mFirstRebufferArrivalMs || mRebufferArrivedMs == 0) return false;
  const int64_t elapsed = arrivalNowMs() - *mFirstRebufferArrivalMs;
  // A tenth to spare, so that a rate just at real time does not resume only
  // to stall again.
  return mRebufferArrivedMs * 10 >= elapsed * 11;
}

void PrebufferController::onNetworkRestored() {
  if (shouldRetryPendingFragment()) retryPendingFragment();
}

}  // namespace plenkor
