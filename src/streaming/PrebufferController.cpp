#include "streaming/PrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "formats/TrackManifest.h"

#include <algorithm>

namespace plenkor {

namespace {

constexpr char kMainThreadMessage[] = "PrebufferController changes must happen on the main thread";

}  // namespace

PrebufferController::PrebufferController(const TrackURI& uri,
                                         const std::shared_ptr<TrackManifest>& manifest,
                                         int64_t initialTargetMs, int64_t maxTargetMs,
                                         int64_t nextTrackThresholdMs)
    : mManifest(manifest),
      mBuffer(uri),
      mTargetDurationMs(initialTargetMs),
      mMaxTargetDurationMs(maxTargetMs),
      mPendingFragmentIndex(0),
      mTrackUri(uri),
      mFragmentsThreshold(settings::kPrebufferDefaultNumberOfFragmentsBufferedThreshold.get()),
      mPrefetcherNotices(uri.getSequenceId(), nextTrackThresholdMs, manifest) {
  mPendingFragmentIndex = manifestFragmentCount();
}

PrebufferController::~PrebufferController() = default;

int32_t PrebufferController::manifestFragmentCount() const {
  return mManifest ? mManifest->getFragmentCount() : 0;
}

void PrebufferController::initialize() {}

int64_t PrebufferController::getBufferedDurationMs() const {
  return mBuffer.getBufferedDurationMs();
}

int64_t PrebufferController::getPrefetchedDurationMs() const { return getBufferedDurationMs(); }

bool PrebufferController::holdsWholeSourceOpen() const { return false; }

bool PrebufferController::loadsPastAFailedFragment() const { return true; }

void PrebufferController::updatePlayedPosition(uint32_t /*variantCount*/, int64_t aheadMs) {
  mTargetDurationMs = std::max(mTargetDurationMs, mMaxTargetDurationMs - aheadMs);
  mBufferedAheadMs = aheadMs;
}

Error PrebufferController::getFragmentForSeek(int32_t index, int64_t /*targetMs*/,
                                              Fragment::Ptr& fragment) {
  return getFragment(index, fragment);
}

Fragment::Ptr PrebufferController::getWarmupFragment(int32_t /*index*/, int32_t /*qualityIndex*/) {
  return nullptr;
}

Error PrebufferController::nextFragment(Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (mBuffer.isEmpty() && isRequestInFlight()) {
    ENGINE_LOG(debug) << "Nothing is in the buffer yet; fragment #" << mPendingFragmentIndex
                      << " is on its way";
    return Error(Error::kStalling);
  }
  if (mBuffer.isEmpty()) {
    // The reader waits for the fragment being loaded: a stall, no failure.
    ENGINE_LOG(debug) << "Nothing is in the buffer. Pending fragment#:" << mPendingFragmentIndex
                      << "Buffer empty:" << 1
                      << " Next fragment in sequence: " << getNextFragmentIndex()
                      << " while target buffer duration is " << mTargetDurationMs;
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

void PrebufferController::setManifest(const std::shared_ptr<TrackManifest>& manifest,
                                      bool /*reload*/) {
  mManifest = manifest;
}

void PrebufferController::scheduleLoading() {}

void PrebufferController::cancelScheduledLoading() {}

int32_t PrebufferController::getStartFragmentIndex() const { return mStartFragmentIndex; }

void PrebufferController::setMaxQuality(int32_t /*index*/) {}

void PrebufferController::start() {
  std::shared_ptr<PrebufferController> self = weak_from_this().lock();
  if (!self) throw std::bad_weak_ptr();
  mNetworkRestoredRetry.subscribe(self);
}

void PrebufferController::onRetriedFragmentLoaded(const Http::Request& /*request*/,
                                                  Fragment::Ptr /*fragment*/) {}

void PrebufferController::clearBuffer() { mBuffer.clear(); }

uint32_t PrebufferController::getBufferedFragmentCount() const { return mBuffer.size(); }

Fragment::Ptr PrebufferController::takeFragment(int32_t index) {
  int64_t removedMs = 0;
  Fragment::Ptr popped = mBuffer.popThrough(index, removedMs);
  if (popped && mBuffer.isEmpty()) mNextIndexWhenEmpty = popped->getIndex() + 1;
  if (isBufferedToEnd()) {
    mPrefetcherNotices.publishDurationReduced(removedMs);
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

bool PrebufferController::isRequestInFlight() const { return false; }

void PrebufferController::bufferFragment(const Fragment::Ptr& fragment, bool loadMore) {
  const bool wasEmpty = mBuffer.isEmpty();
  mBuffer.pushBack(fragment);
  if (fragment && !fragment->getError().isError()) mRebuffer.noteArrived(fragment->getDurationMs());
  if (loadMore) loadMoreIfNeeded();
  notifyBufferState(wasEmpty);
}

void PrebufferController::notifyBufferState(bool startBuffering) {
  if (startBuffering) mBuffering = true;
  if (mPrefetcherNotices.hasReachedNextTrackThreshold(getBufferedDurationMs())) {
    mPrefetcherNotices.publishReadyForNext(mManifest);
  }
  if (isBufferedToEnd()) mPrefetcherNotices.publishBufferedToEnd(mManifest);

  const Fragment::Ptr last = mBuffer.back();
  if (mBuffering && last && last->getError().isError()) {
    // The consumer meets the error fragment; buffering stays set.
    mBufferReadySignal();
    return;
  }
  signalIfBufferReady();
  if (mBuffering) onBufferStillNotReady();
  mNextFragmentNotice.fragmentBuffered();
}

void PrebufferController::signalIfBufferReady() {
  if (!isBufferReady()) return;
  mRebuffer.end();
  mBuffering = false;
  mReadySignalled = true;
  mBufferReadySignal();
}

bool PrebufferController::isBufferReady() const {
  if (mRebuffer.target()) {
    const int64_t buffered = getBufferedDurationMs();
    if (mRebuffer.isReached(buffered, mTargetDurationMs) || isBufferedToEnd()) return true;
    return mRebuffer.canResumeEarly(buffered);
  }
  if (!mBuffering) return false;
  // Once playing, a fragment arriving while the reader waits is played at
  // once: waiting for a second would only add a stall of one fragment's
  // transfer. Only the start waits for its threshold.
  if (mReadySignalled && !mBuffer.isEmpty()) return true;
  if (mBuffer.size() >= mFragmentsThreshold) return true;
  if (mLastLoadedFragmentIndex == getStartFragmentIndex()) return true;
  // Unsigned on purpose: before the first load (-1) this answers true.
  const uint32_t lastIndex = static_cast<uint32_t>(manifestFragmentCount()) - 1u;
  return static_cast<uint32_t>(mLastLoadedFragmentIndex) >= lastIndex;
}

void PrebufferController::markFullyBuffered() {
  mPrefetcherNotices.publishReadyForNext(mManifest);
  mPrefetcherNotices.publishBufferedToEnd(mManifest);
}

void PrebufferController::startRebuffer() {
  if (!mBuffer.isEmpty()) return;
  if (mCurrentQualityIndex == 0) {
    // Loading stops at the load target, so a rebuffer goal above it could
    // only be met by an arrival rate a slow network never shows: the load
    // target rises toward the goal, and the goal is never above the maximum.
    const int64_t goalMs = std::min<int64_t>(settings::kPrebufferDefaultRebufferDurationMS.get(),
                                             mMaxTargetDurationMs);
    mRebuffer.begin(goalMs);
    mTargetDurationMs = std::max(mTargetDurationMs, goalMs);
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

bool PrebufferController::shouldRetryPendingFragment() const {
  if (isBufferedToEnd()) return false;
  // With nothing buffered there is no error fragment to replace, and the
  // request on its way ends in a fragment of its own.
  if (mBuffer.isEmpty() && isRequestInFlight()) return false;
  if (mPendingFragmentIndex == manifestFragmentCount()) return false;
  const Fragment::Ptr last = mBuffer.back();
  return mBuffer.isEmpty() || (last && last->getError().isError());
}

}  // namespace plenkor
