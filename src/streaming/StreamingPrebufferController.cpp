#include "streaming/StreamingPrebufferController.h"

#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "core/WeakPtrThunk.h"
#include "formats/TrackManifest.h"
#include "network/Client.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"
#include "network/StreamingRetryPolicy.h"
#include "services/CustomerSubscription.h"
#include "streaming/FixedBitrateSelector.h"
#include "streaming/OccupancyBasedSelector.h"
#include "streaming/StartHighSelector.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace plenkor {

namespace {

constexpr char kStreamingMainThreadMessage[] =
    "PrebufferController changes must happen on the main thread";
constexpr uint32_t kHttpForbidden = 403;
constexpr uint32_t kHttpNotFound = 404;
// Quality index 2 is the cap of setting 2; one above it caps setting 1.
constexpr uint32_t kCappedQualityIndex = 2;

}  // namespace

StreamingPrebufferController::StreamingPrebufferController(
    const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
    const std::shared_ptr<FragmentLoader>& loader, QualitySetting setting, const Clock& clock)
    : PrebufferController(uri, manifest, settings::kPrebufferDefaultInitialTargetDurationMS.get(),
                          settings::kPrebufferDefaultMaxTargetDurationMS.get(),
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()),
      mClock(clock) {
  mRebuffer.setClock(clock);
  init(loader, setting);
}

StreamingPrebufferController::StreamingPrebufferController(
    const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
    const std::shared_ptr<FragmentLoader>& loader, int64_t targetMs, QualitySetting setting,
    const Clock& clock)
    : PrebufferController(uri, manifest, targetMs, targetMs,
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()),
      mClock(clock) {
  mRebuffer.setClock(clock);
  init(loader, setting);
}

StreamingPrebufferController::~StreamingPrebufferController() = default;

void StreamingPrebufferController::init(const std::shared_ptr<FragmentLoader>& loader,
                                        QualitySetting setting) {
  mFragmentLoader = loader;
  if (mFragmentLoader && mManifest) mFragmentLoader->setBaseURI(mManifest->getUri());
  mCurrentQualityIndex = -1;
  mPreviousQualityIndex = -1;
  mStartFragmentIndex = 0;
  mVariantCount = mManifest ? static_cast<uint32_t>(mManifest->getVariants().size()) : 0;
  // Both selectors are missing, so the setting always builds them.
  StreamingPrebufferController::setQualitySetting(static_cast<int32_t>(setting));
  mFirstFragmentReloaded = false;
  mMalformedFragmentRetries = settings::kMalformedFragmentMaxRetries.get();
  mLastManifestRefreshRequest = 0;
  mManifestRefreshIntervalSeconds =
      settings::kPrebufferDefaultRetryRefreshManifestSecondsInterval.get();
}

std::weak_ptr<StreamingPrebufferController> StreamingPrebufferController::weakSelf() {
  return std::static_pointer_cast<StreamingPrebufferController>(shared_from_this());
}

// ---------------------------------------------------------------------------
// Loading decision

void StreamingPrebufferController::loadMoreIfNeeded() {
  if (shouldLoadMore()) loadFragmentAt(getNextFragmentIndex());
}

bool StreamingPrebufferController::shouldLoadMore() const {
  if (hasPendingFragment()) return false;
  return getBufferedDurationMs() < mTargetDurationMs && !isBufferedToEnd();
}

bool StreamingPrebufferController::isBufferedToEnd() const {
  return getNextFragmentIndex() == manifestFragmentCount();
}

bool StreamingPrebufferController::hasPendingFragment() const {
  return static_cast<uint32_t>(mPendingFragmentIndex) <
         static_cast<uint32_t>(manifestFragmentCount());
}

void StreamingPrebufferController::loadFragmentAt(int32_t index) {
  if (index == mPendingFragmentIndex) {
    ENGINE_LOG(warning) << "Attempt to load duplicated fragemnt #" << index
                        << " while it is pending";
    return;
  }
  updateSelectedQuality(index);
  if (canSwitchQuality(static_cast<uint32_t>(index), static_cast<uint32_t>(mPreviousQualityIndex),
                       static_cast<uint32_t>(mCurrentQualityIndex))) {
    loadWarmupFragment(index - 1);
  } else {
    loadFragment(index);
  }
}

bool StreamingPrebufferController::lookupFragment(int32_t index, int32_t qualityIndex,
                                                  FragmentLocator& locator) const {
  try {
    locator = mManifest->getFragment(index, qualityIndex);
    return true;
  } catch (const std::out_of_range&) {
    ENGINE_LOG(error) << "No fragment #" << index << " at quality index " << qualityIndex
                      << " in the manifest of track uri " << mTrackUri;
    return false;
  }
}

void StreamingPrebufferController::loadFragment(int32_t index, SuccessCallback onSuccess,
                                                FailureCallback onFailure,
                                                std::unique_ptr<Http::RetryPolicy> policy,
                                                std::optional<int32_t> qualityIndex) {
  const int32_t quality = qualityIndex.value_or(mCurrentQualityIndex);
  if (hasPendingFragment()) {
    ENGINE_LOG(info) << "Pending request for fragment " << mPendingFragmentIndex
                     << " cancelling outstanding request";
    Http::Client::cancel(mPendingRequest);
    clearPendingRequest();
  }
  mPendingFragmentIndex = index;

  const std::weak_ptr<StreamingPrebufferController> weak = weakSelf();
  if (!onSuccess) {
    onSuccess = [weak](const Http::Request& request, Fragment::Ptr fragment) {
      if (auto self = weak.lock()) self->onFragmentLoaded(request, std::move(fragment), false);
    };
  }
  if (!onFailure)
    onFailure = makeWeakPtrThunk(weak, &StreamingPrebufferController::onFragmentLoadFailed);

  FragmentLocator locator;
  if (!lookupFragment(index, quality, locator)) {
    // A manifest that lost the record (a shorter refresh): the consumer
    // meets an error instead of waiting for a load that cannot start.
    clearPendingRequest();
    pushErrorFragment(index, quality, Error(Error::kFragmentRequestFailed), 0);
    return;
  }
  // The request owns the policy from here on. A segment is of use only
  // whole, and in time to be played, whichever policy the caller chose: one
  // whose headers or body come at a trickle never arrives, as a cut one.
  if (!policy) policy = Http::makeWholeMediaStreamingRetryPolicy();
  policy->setGivesUpOnHopelessPace(true);
  policy->setGivesUpOnTrickle(true);
  const BitrateSelector::Variants& variants = manifestVariants();
  mRequestBandwidth = locator.representationIndex >= 0 &&
                              static_cast<size_t>(locator.representationIndex) < variants.size()
                          ? variants[static_cast<size_t>(locator.representationIndex)].bandwidth
                          : 0;
  mRequestSentMs = mRebuffer.nowMs();
  mRequestQualityIndex = quality;
  mPendingRequest = mFragmentLoader->load(
      locator, Dispatcher::bind(Dispatcher::kMainThread, onSuccess),
      Dispatcher::bind(Dispatcher::kMainThread, onFailure), std::move(policy));
}

void StreamingPrebufferController::clearPendingRequest() {
  mPendingFragmentIndex = manifestFragmentCount();
  // A fresh id, so that no earlier request matches it.
  mPendingRequest = Http::Request();
}

// ---------------------------------------------------------------------------
// Completions

void StreamingPrebufferController::onFragmentLoaded(const Http::Request& /*request*/,
                                                    Fragment::Ptr fragment, bool warmup) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  if (!fragment) return;
  const int32_t index = fragment->getIndex();
  ENGINE_LOG(debug) << "Successfully loaded fragment #" << index << " for track uri "
                    << Http::loggableUrl(mManifest->getUri().toString());
  mSkippedFragmentCount = 0;
  mMalformedFragmentRetries = settings::kMalformedFragmentMaxRetries.get();
  if (index == mRefreshedFragmentIndex) mRefreshedFragmentIndex = -1;
  // The fragment may lengthen the manifest's list, which would make the
  // "nothing pending" mark (the old count) a fragment waited for.
  const bool pending = hasPendingFragment();
  mManifest->updateFragmentTimes(fragment);
  if (!pending) clearPendingRequest();
  noteFrameLength(*fragment);
  if (index != mPendingFragmentIndex) {
    ENGINE_LOG(info) << " The fetched fragment is unexpected. Fragment : #" << index
                     << " Pending fragment : #" << mPendingFragmentIndex;
    return;
  }
  clearPendingRequest();
  // What this transfer carried, before the next load picks its quality.
  mCarriedBandwidth = mRequestBandwidth * std::max<int64_t>(fragment->getDurationMs(), 0) /
                      std::max<int64_t>(mRebuffer.nowMs() - mRequestSentMs, 1);
  mLastLoadedFragmentIndex = index;
  mLastLoadedQualityIndex = mRequestQualityIndex;
  fragment->setFollowsWarmup(warmup);
  bufferFragment(fragment, true);
}

void StreamingPrebufferController::onRetriedFragmentLoaded(const Http::Request& request,
                                                           Fragment::Ptr fragment) {
  // Only the error fragment this retry replaces goes: a late answer of a
  // retry that a seek cancelled must not take a good fragment with it.
  const Fragment::Ptr last = mBuffer.back();
  if (fragment && fragment->getIndex() == mPendingFragmentIndex && last &&
      last->getError().isError()) {
    mBuffer.popBack();
  }
  onFragmentLoaded(request, std::move(fragment), false);
}

bool StreamingPrebufferController::isRetryableFragmentError(const Error& error) {
  switch (error.getCode()) {
    case Error::kNetworkRequestFailed:
    // The request already tried again: its answer never arrives whole.
    case Error::kPartialContentResponseFailed:
    case Error::kDRMDecryptionFailed:
    case Error::kDRMLicenseAcquisitionFailed:
    case Error::kDRMSessionExpired:
      return false;
    default:
      return true;
  }
}

void StreamingPrebufferController::onFragmentLoadFailed(const Http::Request& request,
                                                        const Error& error, uint16_t status) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  if (!hasPendingFragment()) {
    // The late report of a request whose successor already completed: there
    // is nothing to retry and no index to put an error fragment at.
    ENGINE_LOG(info) << "Fragment request failed with error " << error
                     << " while no fragment is pending, ignoring this error.";
    return;
  }
  if (request.id() != mPendingRequest.id()) {
    ENGINE_LOG(info) << "Previous connection failed with error " << error
                     << " ignoring this error.  We already have another pending request.";
    return;
  }
  // A failed transfer carried nothing the next quality could lean on.
  mCarriedBandwidth = 0;
  if (status == kHttpNotFound && mManifest->endBeforeAddedFragment(mPendingFragmentIndex)) {
    // Past the presentation's end as the manifest lists it: the track ends
    // where the server's segments do. A reader waiting for the fragment is
    // told the buffer holds all there is.
    clearPendingRequest();
    notifyBufferState(true);
    return;
  }
  const std::string& scheme = mTrackUri.getScheme();
  if (status == kHttpForbidden && !isAacSchemeEnabled(scheme) && !isZelnSchemeEnabled(scheme) &&
      requestManifestRefresh()) {
    // The pending request stays: the refreshed manifest loads it again.
    return;
  }
  // A server error or throttling was retried by the request's own policy,
  // with its back-off and its time limit: loading again would multiply them.
  const bool retriedByStatus = status >= 500 || status == 429;
  if (mMalformedFragmentRetries > 0 && !retriedByStatus && isRetryableFragmentError(error) &&
      !isBufferedToEnd()) {
    --mMalformedFragmentRetries;
    loadFragment(mPendingFragmentIndex);
    return;
  }
  // The reader meets the error fragment: it tells the segment passed over,
  // or the track's failure.
  ENGINE_LOG(info) << Http::logOutcome(
                          "Error loading fragment", status,
                          error.isError() ? error : Http::fragmentErrorFromStatus(status))
                   << " ( uri = " << mTrackUri << " fragment index = " << mPendingFragmentIndex
                   << " ) ";
  // Nothing is pending once the error fragment is there: a consumer that
  // passes over it at once must be able to load the next.
  const int32_t failed = mPendingFragmentIndex;
  clearPendingRequest();
  pushErrorFragment(failed, mCurrentQualityIndex, error, status);
}

bool StreamingPrebufferController::requestManifestRefresh() {
  // A fragment still refused after a refresh, or refused again while a
  // recent refresh holds off the next one, is not helped by waiting for
  // another: it goes on to the retries and then fails like any other.
  if (mRefreshedFragmentIndex == mPendingFragmentIndex) return false;
  const int64_t now = mClock.wallSeconds();
  if (now - mLastManifestRefreshRequest <= static_cast<int64_t>(mManifestRefreshIntervalSeconds)) {
    return false;
  }
  mLastManifestRefreshRequest = now;
  mRefreshedFragmentIndex = mPendingFragmentIndex;
  mRefreshManifestSignal(true);
  return true;
}

void StreamingPrebufferController::pushErrorFragment(int32_t index, int32_t qualityIndex,
                                                     const Error& error, uint16_t status) {
  Error carried = error.isError() ? error : Http::fragmentErrorFromStatus(status);
  if (carried.getCode() == Error::kNetworkRequestForbidden) {
    // By the time a refusal becomes an error fragment the address was
    // renewed where it could be: the host is told a refused fragment with
    // its status, whichever streaming road (on demand or live) met it. The
    // reader tells the track's failure.
    ENGINE_LOG(info) << "Overriding forbidden error with fragment request failed error for: uri = "
                     << mTrackUri << " fragment index = " << index << " ) ";
    carried =
        Http::refusedFragmentError(status != 0 ? status : static_cast<uint16_t>(kHttpForbidden));
  }
  FragmentLocator locator;
  const int32_t quality = lookupFragment(index, qualityIndex, locator) ? locator.quality : 0;
  bufferFragment(Fragment::create(nullptr, index, qualityIndex, quality, carried), false);
}

// ---------------------------------------------------------------------------
// The consumer's side

Error StreamingPrebufferController::getFragment(int32_t index, Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  if (index >= 0 && index < manifestFragmentCount()) {
    // The fragment before goes with the ones passed over. Kept as a warm-up,
    // as for a quality switch, it lets a seek into the first packet of this
    // one start the decoder as a decode from the start would have it.
    const Fragment::Ptr before = index > 0 ? mBuffer.find(index - 1) : nullptr;
    if (before && !before->getError().isError()) {
      mWarmupFragmentMap.clear();
      mWarmupFragmentMap[static_cast<uint32_t>(before->getIndex())] = before;
    }
    if (mBuffer.contains(index)) {
      fragment = takeFragment(index);
    } else {
      // A seek away from the buffered range discards everything buffered.
      mBuffer.clear();
      loadFragmentAt(index);
    }
  } else {
    ENGINE_LOG(error) << "Request for fragment past end of Manifest ( " << index
                      << ") for track uri " << mTrackUri;
  }
  if (fragment && fragment->getIndex() == index) return fragment->getError();
  return Error(Error::kStalling);
}

Error StreamingPrebufferController::getFragmentForSeek(int32_t index, int64_t targetMs,
                                                       Fragment::Ptr& fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  // A seek into a fragment's first packet needs the fragment before for the
  // decoder to sound as from the start. Buffered, getFragment keeps it; not
  // buffered, it is loaded first, as for a quality switch, only where the
  // target may lie in that packet: elsewhere the fragment's own packets warm
  // the decoder.
  if (index <= 0 || index >= manifestFragmentCount() || mBuffer.contains(index) ||
      mBuffer.contains(index - 1) || !mayLandInFirstPacket(index, targetMs)) {
    return getFragment(index, fragment);
  }
  ENGINE_LOG(debug) << "Seek to " << targetMs << " ms may land in the first packet of fragment #"
                    << index << ": loading fragment #" << (index - 1) << " to warm up the codec";
  mBuffer.clear();
  updateSelectedQuality(index - 1);
  loadWarmupFragment(index - 1);
  return Error(Error::kStalling);
}

bool StreamingPrebufferController::mayLandInFirstPacket(int32_t index, int64_t targetMs) const {
  if (mLongestFrameMs <= 0) return false;
  FragmentLocator locator;
  if (!lookupFragment(index, std::max(mCurrentQualityIndex, 0), locator)) return false;
  // The manifest's start is the media's within a frame (segments are cut at
  // codec frames): the first packet ends within two frames of it.
  return targetMs - locator.startTimeMs < 2 * mLongestFrameMs;
}

void StreamingPrebufferController::noteFrameLength(const Fragment& fragment) {
  const std::shared_ptr<AVCodecContext>& context = fragment.getCodecContext();
  if (!context || context->frame_size <= 0 || context->sample_rate <= 0) return;
  const int64_t ms =
      (int64_t{context->frame_size} * 1000 + context->sample_rate - 1) / context->sample_rate;
  mLongestFrameMs = std::max(mLongestFrameMs, ms);
}

bool StreamingPrebufferController::isRequestInFlight() const { return hasPendingFragment(); }

void StreamingPrebufferController::retryPendingFragment() {
  if (!shouldRetryPendingFragment()) return;
  if (!mBuffer.isEmpty()) {
    const Fragment::Ptr last = mBuffer.back();
    if (last) mPendingFragmentIndex = last->getIndex();
  }
  ENGINE_LOG(info) << "Retry to load the pending fragment #" << mPendingFragmentIndex
                   << " with quality index: " << mCurrentQualityIndex;
  loadFragment(
      mPendingFragmentIndex,
      makeWeakPtrThunk(weakSelf(), &StreamingPrebufferController::onRetriedFragmentLoaded));
}

void StreamingPrebufferController::setManifest(const std::shared_ptr<TrackManifest>& manifest,
                                               bool retry) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  PrebufferController::setManifest(manifest, retry);
  // The pending index keeps its value: after a longer refresh the old
  // "nothing pending" mark is the first new fragment, which loads here.
  if (retry && static_cast<uint32_t>(mPendingFragmentIndex) <
                   static_cast<uint32_t>(manifestFragmentCount())) {
    loadFragment(mPendingFragmentIndex);
  }
}

// ---------------------------------------------------------------------------
// First-fragment reload for the next-track hand-over

void StreamingPrebufferController::updatePlayedPosition(uint32_t variantCount, int64_t aheadMs) {
  PrebufferController::updatePlayedPosition(variantCount, aheadMs);
  if (mFirstFragmentReloaded) return;
  const uint32_t quality = selectQuality();
  if (variantCount == mVariantCount && quality == static_cast<uint32_t>(mCurrentQualityIndex))
    return;
  mBuffer.clear();
  mCurrentQualityIndex = static_cast<int32_t>(quality);
  mPreviousQualityIndex = static_cast<int32_t>(quality);
  mFirstFragmentReloaded = true;
  reloadFirstFragment();
  mNextIndexWhenEmpty = 1;
}

void StreamingPrebufferController::reloadFirstFragment() {
  loadFragment(
      mStartFragmentIndex,
      makeWeakPtrThunk(weakSelf(), &StreamingPrebufferController::onFirstFragmentReloaded));
}

void StreamingPrebufferController::onFirstFragmentReloaded(const Http::Request& /*request*/,
                                                           Fragment::Ptr fragment) {
  clearPendingRequest();
  loadMoreIfNeeded();
  // Not buffered: the track takes it from the signal.
  mFirstFragmentSignal(fragment);
}

// ---------------------------------------------------------------------------
// Quality selection and warm-up fragments

int64_t StreamingPrebufferController::setQualitySetting(int32_t setting) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  const QualitySetting quality = static_cast<QualitySetting>(setting);
  if (quality != mQualitySetting || !mBitrateSelector || !mBitrateSelectorForQualitySetting) {
    createBitrateSelectors(setting);
    mQualitySetting = quality;
  }
  return mBuffer.getBufferedEndMs();
}

const BitrateSelector::Variants& StreamingPrebufferController::manifestVariants() const {
  static const BitrateSelector::Variants kNoVariants;
  return mManifest ? mManifest->getVariants() : kNoVariants;
}

std::unique_ptr<BitrateSelector> StreamingPrebufferController::makeAdaptiveSelector() const {
  const BitrateSelector::Variants& variants = manifestVariants();
  if (CustomerSubscription::hasTolmirSubscription())
    return std::make_unique<StartHighSelector>(variants);
  return std::make_unique<OccupancyBasedSelector>(variants);
}

void StreamingPrebufferController::createBitrateSelectors(int32_t setting) {
  const BitrateSelector::Variants& variants = manifestVariants();
  mBitrateSelector = makeAdaptiveSelector();
  switch (static_cast<QualitySetting>(setting)) {
    case QualitySetting::kAdaptive:
      mBitrateSelectorForQualitySetting = makeAdaptiveSelector();
      break;
    case QualitySetting::kFixedBitrate:
      mBitrateSelectorForQualitySetting = std::make_unique<FixedBitrateSelector>(variants);
      mBitrateSelectorForQualitySetting->setMaxIndex(kCappedQualityIndex + 1);
      break;
    case QualitySetting::kBufferOccupancy:
      mBitrateSelectorForQualitySetting = std::make_unique<OccupancyBasedSelector>(variants);
      mBitrateSelectorForQualitySetting->setMaxIndex(kCappedQualityIndex);
      break;
    case QualitySetting::kFixedBitrateAlternate:
      mBitrateSelectorForQualitySetting = std::make_unique<FixedBitrateSelector>(variants);
      mBitrateSelectorForQualitySetting->setMaxIndex(0);
      break;
    default:
      break;
  }
}

uint32_t StreamingPrebufferController::selectQuality() {
  ENGINE_LOG(debug) << "PLENKOR_PLATFORM_LACKS_OTA - using mBitrateSelectorForQualitySetting";
  // Without a selector (a setting outside 0 to 3 from the start) the lowest
  // quality is always available.
  if (!mBitrateSelectorForQualitySetting) return 0;
  const uint32_t byBuffer =
      mBitrateSelectorForQualitySetting->select(getBufferedDurationMs() + mBufferedAheadMs);
  // The buffer levels alone never leave the lowest quality on a track
  // shorter than the reservoir, however fast it arrives: adaptive playback
  // also takes what the network is seen to carry.
  if (mQualitySetting != QualitySetting::kAdaptive) return byBuffer;
  return std::max(byBuffer, carriedQualityIndex());
}

uint32_t StreamingPrebufferController::carriedQualityIndex() const {
  const BitrateSelector::Variants& variants = manifestVariants();
  uint32_t carried = 0;
  for (uint32_t i = 1; i < variants.size() && i <= mQualityCap; ++i) {
    if (int64_t{variants[i].bandwidth} * 3 <= mCarriedBandwidth * 2) carried = i;
  }
  return carried;
}

void StreamingPrebufferController::updateSelectedQuality(int32_t index) {
  // After the fragment before, its own quality, not the last selection: a
  // stall sets that to the lowest quality without a fragment being loaded
  // at it, and the next fragment, at the quality of the one before, would
  // be taken for a switch (its warm-up fetched for nothing) while a switch
  // down from it would not. Elsewhere (the first load, a seek) the last
  // selection, as there is no fragment before.
  const bool follows =
      mLastLoadedQualityIndex >= 0 && index > 0 && mLastLoadedFragmentIndex == index - 1;
  mPreviousQualityIndex = follows ? mLastLoadedQualityIndex : mCurrentQualityIndex;
  mCurrentQualityIndex = static_cast<int32_t>(selectQuality());
}

void StreamingPrebufferController::setMaxQuality(int32_t index) {
  const uint32_t cap = static_cast<uint32_t>(index);
  mQualityCap = cap;
  if (mBitrateSelector) mBitrateSelector->setMaxIndex(cap);
  if ((mQualitySetting == QualitySetting::kAdaptive ||
       mQualitySetting == QualitySetting::kFixedBitrate) &&
      mBitrateSelectorForQualitySetting) {
    mBitrateSelectorForQualitySetting->setMaxIndex(cap);
  }
}

bool StreamingPrebufferController::canSwitchQuality(uint32_t index, uint32_t previousQualityIndex,
                                                    uint32_t currentQualityIndex) const {
  // A decoder starting cold on a fragment gets its first frame wrong (the
  // overlap with the frame before is missing), whichever way the switch goes.
  return index != static_cast<uint32_t>(mStartFragmentIndex) &&
         previousQualityIndex != currentQualityIndex;
}

void StreamingPrebufferController::loadWarmupFragment(int32_t index) {
  loadFragment(index,
               makeWeakPtrThunk(weakSelf(), &StreamingPrebufferController::onWarmupFragmentLoaded));
}

void StreamingPrebufferController::onWarmupFragmentLoaded(const Http::Request& request,
                                                          Fragment::Ptr fragment) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStreamingMainThreadMessage);
  if (!fragment) return;
  if (request.id() != mPendingRequest.id()) {
    // The late answer of a warm-up that a seek replaced: going on from it
    // would cancel the load that replaced it.
    ENGINE_LOG(info) << " The fetched warmup fragment is unexpected. Fragment : #"
                     << fragment->getIndex() << " Pending fragment : #" << mPendingFragmentIndex;
    return;
  }
  // The quality the warm-up was asked for at, not the current one: a stall
  // while it was on its way sets the current one back, and the fragment
  // after it must come at the quality its decoder is warmed for.
  const int32_t quality = mRequestQualityIndex;
  const std::vector<uint32_t>& bitrates = mManifest->getBandwidths();
  const uint32_t bitrate =
      static_cast<uint32_t>(quality) < bitrates.size() ? bitrates[static_cast<size_t>(quality)] : 0;
  ENGINE_LOG(debug) << "Ready for bitrate switching. Loaded the warmup fragment for Track"
                    << mTrackUri.getSequenceId() << " fragment #" << fragment->getIndex()
                    << " at quality #" << quality << " (bitrate " << bitrate << ")";
  const int32_t index = fragment->getIndex();
  mWarmupFragmentMap[static_cast<uint32_t>(index)] = fragment;
  clearPendingRequest();
  const std::weak_ptr<StreamingPrebufferController> weak = weakSelf();
  loadFragment(
      index + 1,
      [weak](const Http::Request& answered, Fragment::Ptr next) {
        if (auto self = weak.lock()) self->onFragmentLoaded(answered, std::move(next), true);
      },
      FailureCallback(), nullptr, quality);
}

Fragment::Ptr StreamingPrebufferController::getWarmupFragment(int32_t index, int32_t qualityIndex) {
  auto found = mWarmupFragmentMap.find(static_cast<uint32_t>(index));
  if (found == mWarmupFragmentMap.end()) return nullptr;
  Fragment::Ptr fragment = std::move(found->second);
  mWarmupFragmentMap.erase(found);
  if (fragment && fragment->getQualityIndex() == qualityIndex) return fragment;
  ENGINE_LOG(error) << "Expected fragment quality not found in mWarmupFragmentMap."
                    << "Expected: " << qualityIndex
                    << " Got: " << (fragment ? fragment->getQualityIndex() : -1);
  return nullptr;
}

}  // namespace plenkor
