/*
 * Picks the top quality during a starting phase and otherwise asks the occupancy selector. The
 * phase lives in one shared state object driven by broker events: play, skip and seek start it, a
 * stall suspends it, and counted fragment completions end either one. Selectors fetch that object
 * on each selection, and the first to do so creates and subscribes it.
 */
#include "streaming/StartHighSelector.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadCheck.h"

#include <boost/any.hpp>

#include <mutex>

namespace plenkor {

namespace {

constexpr char kStartHighStateThreadMessage[] =
    "StartHighSelectorState should only be accessed on the main thread";
constexpr int64_t kMsPerStartingSegment = 10000;

Mutex gStateMutex;
std::shared_ptr<StartHighSelectorState> gState PLENKOR_GUARDED_BY(gStateMutex);

}  // namespace

std::shared_ptr<StartHighSelectorState> StartHighSelectorState::getInstance(
    int64_t reservoirPlusCushionMs) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartHighStateThreadMessage);
  MutexLock lock(gStateMutex);
  if (!gState) {
    gState.reset(new StartHighSelectorState(reservoirPlusCushionMs));
    // Kept out of the constructor because shared_from_this needs an owning shared_ptr, which
    // gState is only after the reset.
    gState->subscribe();
  }
  return gState;
}

void StartHighSelectorState::destroyInstance() {
  // Declared outside the locked block, so that if this is the last reference the destructor runs
  // after the mutex is released.
  std::shared_ptr<StartHighSelectorState> dropped;
  {
    MutexLock lock(gStateMutex);
    dropped.swap(gState);
  }
}

// The division drops the remainder: 25000 ms adds 2 to the configured count, so a count of 3 gives
// a limit of 5.
StartHighSelectorState::StartHighSelectorState(int64_t reservoirPlusCushionMs)
    : mStartingSegmentLimit(settings::kAutoBitrateSegmentsPastReservoirEndCount.get() +
                            static_cast<uint32_t>(reservoirPlusCushionMs / kMsPerStartingSegment)),
      mStallBlackoutLimit(settings::kAutoBitrateStallBlackoutSegmentsCount.get()) {}

void StartHighSelectorState::subscribe() {
  // Handlers hold the state weakly: a delivery after destroyInstance does nothing.
  const std::weak_ptr<StartHighSelectorState> weak = shared_from_this();
  auto handler = [weak](void (StartHighSelectorState::*member)(const AnyArgs&)) {
    return [weak, member](const AnyArgs& values) {
      if (std::shared_ptr<StartHighSelectorState> self = weak.lock()) ((*self).*member)(values);
    };
  };
  const std::pair<const char*, void (StartHighSelectorState::*)(const AnyArgs&)> routes[] = {
      {EventNames::kAudioPipelinePlay, &StartHighSelectorState::enterStarting},
      {EventNames::kAudioPipelineSkipToNext, &StartHighSelectorState::enterStarting},
      {EventNames::kAudioPipelineSeek, &StartHighSelectorState::enterStarting},
      {EventNames::kFragmentLoaderOnComplete, &StartHighSelectorState::onFragmentLoaderComplete},
      {EventNames::kAudioPipelineStallBegin, &StartHighSelectorState::onStallBegin},
  };
  for (const auto& route : routes) {
    mSubscriptions.push_back(
        Broker::subscribe(route.first, handler(route.second), Dispatcher::kMainThread));
  }
}

StartHighSelectorState::State StartHighSelectorState::getState() const {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartHighStateThreadMessage);
  return mState;
}

void StartHighSelectorState::enterStarting(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartHighStateThreadMessage);
  // A stall outranks play, skip and seek: they change neither state nor count, and only enough
  // completions lead out of kStalled.
  if (mState == kStalled) {
    ENGINE_LOG(info) << "kStarting state blocked by state kStalled";
    return;
  }
  mState = kStarting;
  mSegmentCount = 0;
  ENGINE_LOG(info) << "Entering kStarting state";
}

void StartHighSelectorState::onFragmentLoaderComplete(const AnyArgs& /*values*/) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartHighStateThreadMessage);
  ++mSegmentCount;
  // The limit itself must be passed: with a limit of 5 the sixth completion switches. In kAdaptive
  // the count keeps growing without effect until a start or stall resets it.
  if ((mState == kStarting && mSegmentCount > mStartingSegmentLimit) ||
      (mState == kStalled && mSegmentCount > mStallBlackoutLimit)) {
    mState = kAdaptive;
    ENGINE_LOG(info) << "Entering kAdaptive state";
  }
}

void StartHighSelectorState::onStallBegin(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kStartHighStateThreadMessage);
  // Only the fourth value is read; a short list or another type throws to
  // the delivering pool.
  if (!boost::any_cast<bool>(values.at(3))) return;
  // Entered from whichever state holds, kStalled included, so a further stall restarts the
  // blackout count.
  mState = kStalled;
  mSegmentCount = 0;
  ENGINE_LOG(info) << "Entering kStalled state";
}

StartHighSelector::StartHighSelector(const Variants& variants)
    : BitrateSelector(variants),
      mOccupancySelector(variants),
      mTopIndex(clampToVariants(UINT32_MAX, variants.size())),
      mVariantCount(variants.size()) {}

StartHighSelector::~StartHighSelector() = default;

uint32_t StartHighSelector::select(int64_t bufferedMs) {
  // Fetched anew each time instead of kept as a member, so selection goes on with a fresh state
  // after destroyInstance. The sum passed matters only when this call creates it.
  const std::shared_ptr<StartHighSelectorState> state = StartHighSelectorState::getInstance(
      mOccupancySelector.getReservoirMs() + mOccupancySelector.getCushionMs());
  if (state->getState() == StartHighSelectorState::kStarting) return mTopIndex;
  return mOccupancySelector.select(bufferedMs);
}

uint32_t StartHighSelector::setMaxIndex(uint32_t index) {
  // Clamped against the variant count and not the previous top, so a later call can raise the cap
  // again.
  mTopIndex = clampToVariants(index, mVariantCount);
  mOccupancySelector.setMaxIndex(index);
  return mTopIndex;
}

}  // namespace plenkor
