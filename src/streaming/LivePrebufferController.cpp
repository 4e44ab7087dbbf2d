#include "streaming/LivePrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "formats/DASHFragmentEventMessageEvent.h"
#include "formats/LiveManifest.h"
#include "network/HttpFunctions.h"
#include "network/StreamingRetryPolicy.h"
#include "streaming/FixedBitrateSelector.h"
#include "streaming/RetryPolicyAfterInitialFailure.h"
#include "streaming/UnbuildableSegmentSkips.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

constexpr char kLiveMainThreadMessage[] =
    "PrebufferController changes must happen on the main thread";
constexpr uint16_t kLiveNotFound = 404;
constexpr uint32_t kMaxSkippedFragments = 10;

bool isMissingOrServerError(uint16_t status) {
  return status == kLiveNotFound || Http::isServerError(status);
}

void postOnMainThread(int64_t delayMs, std::function<void()> task) {
  if (delayMs <= 0) {
    Dispatcher::post(Dispatcher::kMainThread, std::move(task));
    return;
  }
  Dispatcher::postDelayed(Dispatcher::kMainThread, std::move(task),
                          boost::posix_time::milliseconds(delayMs));
}

LivePrebufferController::TimeSyncStarter synchronizeWithServer(const Clock& clock) {
  return [&clock](const std::vector<LiveTimeSource>& timeSources,
                  LiveTimeSynchronizer::SuccessCallback onSuccess,
                  LiveTimeSynchronizer::FailureCallback onFailure) {
    std::make_shared<LiveTimeSynchronizer>(clock)->synchronize(timeSources, std::move(onSuccess),
                                                               std::move(onFailure));
  };
}

}  // namespace

LivePrebufferController::LivePrebufferController(const TrackURI& uri,
                                                 const std::shared_ptr<LiveManifest>& manifest,
                                                 const std::shared_ptr<FragmentLoader>& loader,
                                                 QualitySetting setting, int32_t startFragmentIndex,
                                                 int64_t segmentDurationMs, int64_t clockDeltaMs,
                                                 Seams seams, const Clock& clock)
    : StreamingPrebufferController(uri, manifest, loader,
                                   settings::kPrebufferLiveTargetDurationMS.get(), setting, clock),
      mLiveManifest(manifest),
      mClockDeltaMs(clockDeltaMs),
      mSegmentDurationMs(segmentDurationMs),
      mMaxAllowedPresentationDelayMs(settings::kPrebufferLiveMaxAllowedPresentationDelayMS.get()),
      mSeams(std::move(seams)),
      mClock(clock) {
  if (!mSeams.postDelayed) mSeams.postDelayed = postOnMainThread;
  if (!mSeams.synchronize) mSeams.synchronize = synchronizeWithServer(mClock);
  mStartFragmentIndex = startFragmentIndex;
  // Playback starts at the live position, not at the stream's first fragment.
  mNextIndexWhenEmpty = startFragmentIndex;
  LivePrebufferController::createBitrateSelectors(static_cast<int32_t>(setting));
}

LivePrebufferController::~LivePrebufferController() { mEventMessageConnection.reset(); }

std::weak_ptr<LivePrebufferController> LivePrebufferController::weakLive() {
  return std::static_pointer_cast<LivePrebufferController>(shared_from_this());
}

void LivePrebufferController::start() {
  StreamingPrebufferController::start();
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  mEventMessageConnection = Broker::subscribe(
      EventNames::kDASHFragmentLoaderEventMessage,
      [weak](const AnyArgs& values) {
        if (auto self = weak.lock()) self->onEventMessage(values);
      },
      Dispatcher::kMainThread);
}

// ---------------------------------------------------------------------------
// The server's clock and the live edge

int64_t LivePrebufferController::serverNowMs() const { return mClock.wallMillis() - mClockDeltaMs; }

int32_t LivePrebufferController::selectedQuality() const {
  return std::max(mCurrentQualityIndex, 0);
}

uint32_t LivePrebufferController::getLiveEdgeIndex() const {
  const int64_t availability = mLiveManifest->getAvailabilityStartTime().value_or(0);
  int64_t offset = serverNowMs() - availability - mLiveManifest->getPresentationDelayMs();
  if (offset <= 0) offset = 0;
  FragmentLocator locator;
  if (!mLiveManifest->getFragmentAt(offset, selectedQuality(), locator)) {
    ENGINE_LOG(error) << "Could not find fragment locator for offset " << offset;
    return 0;
  }
  // A stream with an end has no live edge past its last fragment.
  return std::min(locator.index, static_cast<uint32_t>(std::max(manifestFragmentCount() - 1, 0)));
}

int64_t LivePrebufferController::getTimeUntilAvailableMs(int32_t index) const {
  const std::optional<int64_t> availability = mLiveManifest->getAvailabilityStartTime();
  if (!availability) return 0;
  return *availability + mLiveManifest->getFragment(index, selectedQuality()).endTimeMs -
         serverNowMs();
}

int32_t LivePrebufferController::skipToLiveIfBehind(int32_t index) const {
  // Without an availability start there is no live edge to measure against.
  if (!mLiveManifest->getAvailabilityStartTime()) return index;
  const uint32_t live = getLiveEdgeIndex();
  const int64_t delay =
      static_cast<int64_t>(static_cast<int32_t>(live - static_cast<uint32_t>(index))) *
      mLiveManifest->getSegmentDurationMs();
  if (delay <= mMaxAllowedPresentationDelayMs) return index;
  ENGINE_LOG(info) << "Accumulate delay: " << delay
                   << " reaches the maximum allowed delay: " << mMaxAllowedPresentationDelayMs
                   << " for a live stream. Skip to live";
  return static_cast<int32_t>(live);
}

int32_t LivePrebufferController::catchUpToLive(int32_t index) {
  const int32_t next = skipToLiveIfBehind(index);
  if (next > index) {
    // Never asked for, so never heard: accounted for as every segment
    // passed over is, not only in the record of the jump. Not counted
    // against the segments a failing origin may cost: a long pause is no
    // fault of the stream.
    tellLeftBehind(index, next, Error(Error::kNoError));
  }
  return next;
}

void LivePrebufferController::tellLeftBehind(int32_t first, int32_t end, const Error& error) const {
  for (int32_t index = first; index < end; ++index) {
    UnbuildableSegmentSkips::tellSkipped(mTrackUri, mLiveManifest.get(), index, selectedQuality(),
                                         -1, error,
                                         "playback fell too far behind the live edge to ask for");
  }
}

// ---------------------------------------------------------------------------
// Loading

bool LivePrebufferController::shouldLoadMore() const {
  if (hasPendingFragment()) return false;
  if (mBuffer.getBufferedDurationMs() >= mTargetDurationMs) return false;
  const int32_t next = skipToLiveIfBehind(getNextFragmentIndex());
  if (next >= manifestFragmentCount()) return false;
  return getTimeUntilAvailableMs(next) <= 0;
}

void LivePrebufferController::loadMoreIfNeeded() {
  if (shouldLoadMore()) {
    loadFragmentAt(catchUpToLive(getNextFragmentIndex()));
    return;
  }
  scheduleAvailabilityCheck();
}

void LivePrebufferController::scheduleAvailabilityCheck() {
  // Only a fragment that is wanted now but not yet on the server waits for
  // a timer; a full buffer resumes when a fragment is taken, a pending one
  // when it answers.
  if (mAvailabilityCheckScheduled || hasPendingFragment() || mRefreshingManifest) return;
  if (mBuffer.getBufferedDurationMs() >= mTargetDurationMs) return;
  const int32_t next = skipToLiveIfBehind(getNextFragmentIndex());
  if (next >= manifestFragmentCount()) return;
  const int64_t wait = getTimeUntilAvailableMs(next);
  if (wait <= 0) return;
  mAvailabilityCheckScheduled = true;
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  mSeams.postDelayed(wait, [weak] {
    if (auto self = weak.lock()) {
      self->mAvailabilityCheckScheduled = false;
      self->loadMoreIfNeeded();
    }
  });
}

// Each next fragment is asked for as it appears on the server, so what
// playback has to spare before it needs one is only how long after its
// first fragment appeared it started (no time at all with no presentation
// delay). The start waits until that is half a segment: the fetch of every
// later fragment then has that long.
int64_t LivePrebufferController::startMarginMs() const { return mSegmentDurationMs / 2; }

bool LivePrebufferController::isBufferReady() const {
  if (!mBuffering || mBuffer.isEmpty()) return false;
  // Once playing, a fragment that arrives while the reader waits is played
  // at once: the server has nothing beyond its newest segment, so waiting
  // for a second one, or for a rebuffer target, would only add silence.
  if (mReadySignalled || isBufferedToEnd() || !mLiveManifest->getAvailabilityStartTime())
    return true;
  const Fragment::Ptr first = mBuffer.front();
  return !first || -getTimeUntilAvailableMs(first->getIndex()) >= startMarginMs();
}

void LivePrebufferController::onBufferStillNotReady() {
  // Only the start waits for its margin: look again when it is reached.
  if (mReadySignalled || mStartCheckScheduled || mBuffer.isEmpty() || !mBuffer.front()) return;
  const int64_t wait = getTimeUntilAvailableMs(mBuffer.front()->getIndex()) + startMarginMs();
  mStartCheckScheduled = true;
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  mSeams.postDelayed(std::max<int64_t>(wait, 0), [weak] {
    if (auto self = weak.lock()) {
      self->mStartCheckScheduled = false;
      self->signalIfBufferReady();
    }
  });
}

void LivePrebufferController::loadFragmentAt(int32_t index) {
  if (mRefreshingManifest) {
    // The new manifest loads it.
    mPendingFragmentIndex = index;
    ENGINE_LOG(debug) << "skipping to loading the fragment: " << index
                      << " while refreshing manifest";
    return;
  }
  // A fragment not yet on the server (the start one with no presentation
  // delay) is asked for once it ends there, not refused first.
  const int64_t wait = getTimeUntilAvailableMs(index);
  if (wait > 0) {
    ENGINE_LOG(debug) << "Fragment #" << index << " is on the server in " << wait << " ms";
    // Waited for: nothing else loads it meanwhile.
    mPendingFragmentIndex = index;
    const std::weak_ptr<LivePrebufferController> weak = weakLive();
    mSeams.postDelayed(wait, [weak, index] {
      std::shared_ptr<LivePrebufferController> self = weak.lock();
      // Another load (a seek, a refresh) or this one's request came first.
      if (!self || self->mPendingFragmentIndex != index || self->mPendingRequest.isValid()) return;
      self->clearPendingRequest();
      self->loadFragmentAt(index);
    });
    return;
  }
  requestFragment(index, failureHandler(&LivePrebufferController::handleLoadFailure),
                  std::make_unique<Http::StreamingRetryPolicy>(0));
}

void LivePrebufferController::requestFragment(int32_t index, FailureCallback onFailure,
                                              std::unique_ptr<Http::RetryPolicy> policy) {
  if (index == mPendingFragmentIndex) {
    ENGINE_LOG(debug) << "Skipped of loading the duplicate fragment: #" << index;
    return;
  }
  updateSelectedQuality(index);
  if (canSwitchQuality(static_cast<uint32_t>(index), static_cast<uint32_t>(mPreviousQualityIndex),
                       static_cast<uint32_t>(mCurrentQualityIndex))) {
    loadWarmupFragment(index - 1);
    return;
  }
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  loadFragment(
      index,
      [weak](const Http::Request& request, Fragment::Ptr fragment) {
        if (auto self = weak.lock()) self->onFragmentLoaded(request, std::move(fragment), false);
      },
      std::move(onFailure), std::move(policy));
}

bool LivePrebufferController::canSwitchQuality(uint32_t index, uint32_t previousQualityIndex,
                                               uint32_t currentQualityIndex) const {
  return index != static_cast<uint32_t>(mStartFragmentIndex) &&
         previousQualityIndex != currentQualityIndex;
}

void LivePrebufferController::createBitrateSelectors(int32_t setting) {
  const BitrateSelector::Variants& variants = mLiveManifest->getVariants();
  mBitrateSelector = std::make_unique<FixedBitrateSelector>(variants);
  mBitrateSelectorForQualitySetting = std::make_unique<FixedBitrateSelector>(variants);
  // No adaptive choice for live streams: the setting picks one variant.
  uint32_t mainIndex = 0;
  uint32_t settingIndex = 0;
  switch (setting) {
    case 0:
      mainIndex = 1;
      settingIndex = 0;
      break;
    case 1:
    case 2:
      mainIndex = 1;
      settingIndex = 1;
      break;
    default:
      break;
  }
  if (!variants.empty()) {
    mBitrateSelector->setMaxIndex(mainIndex);
    mBitrateSelectorForQualitySetting->setMaxIndex(settingIndex);
  }
}

void LivePrebufferController::setMaxQuality(int32_t /*index*/) {}

// ---------------------------------------------------------------------------
// Pause and resume

void LivePrebufferController::cancelScheduledLoading() {
  mPaused = true;
  postPausedTick(getTimeUntilAvailableMs(skipToLiveIfBehind(getNextFragmentIndex())));
}

void LivePrebufferController::scheduleLoading() { mPaused = false; }

void LivePrebufferController::postPausedTick(int64_t delayMs) {
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  mSeams.postDelayed(delayMs, [weak] {
    if (auto self = weak.lock()) self->onPausedTick();
  });
}

void LivePrebufferController::onPausedTick() {
  loadMoreIfNeeded();
  if (!mPaused) return;
  if (mBuffer.getBufferedDurationMs() >= mTargetDurationMs - mSegmentDurationMs) return;
  if (skipToLiveIfBehind(getNextFragmentIndex()) < manifestFragmentCount())
    postPausedTick(mSegmentDurationMs);
}

// ---------------------------------------------------------------------------
// Manifest refresh

void LivePrebufferController::onEventMessage(const AnyArgs& values) {
  const auto [message, index] = DASHFragmentEventMessageEvent::read(values);
  const LiveManifest::PeriodInfo& period = mLiveManifest->findPeriodForNumber(index);
  if (mRefreshingManifest || message.schemeIdUri != period.eventSchemeIdUri || message.value != "1")
    return;
  ENGINE_LOG(info) << "Trigger manifest refreshing due to EMSG atom found in fragment #: " << index;
  mRefreshingManifest = true;
  mRefreshManifestSignal(false);
}

void LivePrebufferController::setManifest(const std::shared_ptr<TrackManifest>& manifest,
                                          bool afterFailure) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kLiveMainThreadMessage);
  mRefreshingManifest = false;
  const bool hadPending = hasPendingFragment();
  if (auto live = std::dynamic_pointer_cast<LiveManifest>(manifest)) {
    // A failed refresh hands back the manifest in use. The streaming
    // parent's reload of the pending fragment is skipped: the live one below
    // first moves a pending index that fell behind the live edge.
    PrebufferController::setManifest(live, afterFailure);  // NOLINT(bugprone-parent-virtual-call)
    mLiveManifest = std::move(live);
  }
  const int32_t index = hadPending ? catchUpToLive(mPendingFragmentIndex) : manifestFragmentCount();
  clearPendingRequest();
  if (index >= manifestFragmentCount()) return;
  if (afterFailure) {
    ENGINE_LOG(debug) << "loading fragment: #" << index
                      << " after refreshing manifest due to failure";
    requestFragment(index, failureHandler(&LivePrebufferController::handleFinalFailure),
                    std::make_unique<RetryPolicyAfterInitialFailure>());
  } else {
    ENGINE_LOG(debug) << "loading fragment: #" << index << " after refreshing manifest";
    loadFragmentAt(index);
  }
}

// ---------------------------------------------------------------------------
// Failure recovery

StreamingPrebufferController::FailureCallback LivePrebufferController::failureHandler(
    void (LivePrebufferController::*handler)(const Http::Request&, const Error&, uint16_t)) {
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  return [weak, handler](const Http::Request& request, const Error& error, uint16_t status) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->hasPendingFragment() || request.id() != self->mPendingRequest.id()) {
      // A cancelled or superseded request: its fragment is no longer wanted.
      ENGINE_LOG(info) << "Previous connection failed with error " << error
                       << " ignoring this error.  We already have another pending request.";
      return;
    }
    ((*self).*handler)(request, error, status);
  };
}

void LivePrebufferController::handleLoadFailure(const Http::Request& request, const Error& error,
                                                uint16_t status) {
  // Asked again, passed over or failed below: the outcome is told there,
  // and a segment refused once and then heard is no error of the engine.
  ENGINE_LOG(info) << "Load fragment failed for track uri " << mTrackUri << " with http_status "
                   << status << " and optional error " << error;
  if (status == kLiveNotFound) {
    ENGINE_LOG(info) << "Retrying time sync";
    const std::weak_ptr<LivePrebufferController> weak = weakLive();
    // The answers arrive on the transport's thread.
    mSeams.synchronize(
        mLiveManifest->getTimeSources(),
        [weak](int64_t deltaMs, int64_t localMs) {
          Dispatcher::post(Dispatcher::kMainThread, [weak, deltaMs, localMs] {
            if (auto self = weak.lock()) self->onTimeSynced(deltaMs, localMs);
          });
        },
        [weak](const Error& failure, int64_t localMs) {
          Dispatcher::post(Dispatcher::kMainThread, [weak, failure, localMs] {
            if (auto self = weak.lock()) self->onTimeSyncFailed(failure, localMs);
          });
        });
    return;
  }
  if (Http::isServerError(status)) {
    ENGINE_LOG(info) << "Received internal server error when trying to load fragment, error: "
                     << error;
    retryOrRefresh(request, error, status);
    return;
  }
  handleFinalFailure(request, error, status);
}

void LivePrebufferController::onTimeSynced(int64_t deltaMs, int64_t /*localMs*/) {
  ENGINE_LOG(info) << "Time Sync successful with time delta " << deltaMs << " for track uri "
                   << mTrackUri;
  mClockDeltaMs = deltaMs;
  reloadAfterResync();
}

void LivePrebufferController::onTimeSyncFailed(const Error& error, int64_t /*localMs*/) {
  // The track plays on with the clock it had: less exact, not failed.
  ENGINE_LOG(warning) << "Failed to synchronize time for track uri: " << mTrackUri
                      << " with error: " << error;
  reloadAfterResync();
}

void LivePrebufferController::reloadAfterResync() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kLiveMainThreadMessage);
  if (!hasPendingFragment()) return;
  const int32_t index = catchUpToLive(mPendingFragmentIndex);
  clearPendingRequest();
  const int64_t wait = std::max<int64_t>(getTimeUntilAvailableMs(index), 0);
  ENGINE_LOG(debug) << "Wait for " << wait << " milliseconds and try loading fragment: #" << index
                    << "after resync clock time";
  const std::weak_ptr<LivePrebufferController> weak = weakLive();
  mSeams.postDelayed(wait, [weak, index] {
    if (auto self = weak.lock()) {
      self->requestFragment(index, self->failureHandler(&LivePrebufferController::retryOrRefresh),
                            std::make_unique<RetryPolicyAfterInitialFailure>());
    }
  });
}

void LivePrebufferController::retryOrRefresh(const Http::Request& request, const Error& error,
                                             uint16_t status) {
  ENGINE_LOG(trace) << "Retry load fragment after time sync failed with http_status " << status
                    << " and optional error " << error;
  if (mRefreshingManifest || !isMissingOrServerError(status)) {
    handleFinalFailure(request, error, status);
    return;
  }
  ENGINE_LOG(trace) << "Trigger manifest refreshing due to fragment loading failure";
  mRefreshingManifest = true;
  mRefreshManifestSignal(true);
}

void LivePrebufferController::reportFailure(int32_t index, const Error& error, uint16_t status) {
  // Nothing is pending any more: loading moves on past the error fragment,
  // even for a consumer that passes over it as it arrives.
  clearPendingRequest();
  pushErrorFragment(index, selectedQuality(), error, status);
}

void LivePrebufferController::handleFinalFailure(const Http::Request& /*request*/,
                                                 const Error& error, uint16_t status) {
  if (mSkippedFragmentCount < kMaxSkippedFragments && isMissingOrServerError(status)) {
    const int32_t next = skipToLiveIfBehind(mPendingFragmentIndex + 1);
    const int32_t last = manifestFragmentCount() - 1;
    if (next > last) {
      // The reader meets the error fragment and tells what it becomes.
      ENGINE_LOG(info) << "Load fragment failed for track uri " << mTrackUri
                       << " http_status: " << status << " error: " << error;
      reportFailure(last, error, status);
      return;
    }
    mSkippedFragmentCount += static_cast<uint32_t>(next - mPendingFragmentIndex);
    // A segment missing for good from a stream that stays live is passed
    // over, and told as every segment passed over is: what is not heard is
    // accounted for. The ones after it up to the live edge, when the wait
    // left playback too far behind, were never asked for.
    UnbuildableSegmentSkips::tellSkipped(mTrackUri, mLiveManifest.get(), mPendingFragmentIndex,
                                         selectedQuality(), -1, error, "the origin never served");
    tellLeftBehind(mPendingFragmentIndex + 1, next, error);
    clearPendingRequest();
    ENGINE_LOG(debug) << "Try skipping to load fragment: #" << next;
    requestFragment(next, failureHandler(&LivePrebufferController::handleFinalFailure),
                    std::make_unique<RetryPolicyAfterInitialFailure>());
    return;
  }
  // An error that only restates the status is shown as the status.
  const Error shown =
      status != 0 && error.getCode() == Http::fragmentErrorFromStatus(status).getCode()
          ? Error(Error::kNoError)
          : error;
  // The reader meets the error fragment: it tells the segment passed over,
  // or the track's failure.
  ENGINE_LOG(info) << Http::logOutcome("Error loading a live stream fragment after all attempts",
                                       status, shown)
                   << " ( fragment index = " << mPendingFragmentIndex << " ) ";
  reportFailure(mPendingFragmentIndex, error, status);
}

}  // namespace plenkor
