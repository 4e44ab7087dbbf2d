// Starts every playback at the top quality and hands over to buffer
// occupancy once enough fragments have arrived, or some time after a stall.
//
// The phase is process-wide: every start-high selector of every track reads
// one StartHighSelectorState, which follows the pipeline's play, skip, seek
// and stall events and the fragment loaders' completions on the main thread.
// The engine destroys it at shutdown; the next use makes a fresh one.
#pragma once

#include "core/AnyArgs.h"
#include "core/Connection.h"
#include "streaming/BitrateSelector.h"
#include "streaming/OccupancyBasedSelector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace plenkor {

class StartHighSelectorState : public std::enable_shared_from_this<StartHighSelectorState> {
 public:
  enum State { kStarting = 0, kAdaptive = 1, kStalled = 2 };

  // The process-wide state; made when absent, with the starting limit taken
  // from the reservoir plus cushion (ms) of the selector that asks first.
  static std::shared_ptr<StartHighSelectorState> getInstance(int64_t reservoirPlusCushionMs);
  // Drops the state and its subscriptions; any thread.
  static void destroyInstance();

  // Main thread.
  State getState() const;
  uint32_t getStartingSegmentLimit() const { return mStartingSegmentLimit; }
  uint32_t getStallBlackoutLimit() const { return mStallBlackoutLimit; }

  StartHighSelectorState(const StartHighSelectorState&) = delete;
  StartHighSelectorState& operator=(const StartHighSelectorState&) = delete;

 private:
  explicit StartHighSelectorState(int64_t reservoirPlusCushionMs);
  void subscribe();

  void enterStarting(const AnyArgs& values);
  void onFragmentLoaderComplete(const AnyArgs& values);
  void onStallBegin(const AnyArgs& values);

  State mState = kStarting;
  uint32_t mSegmentCount = 0;
  uint32_t mStartingSegmentLimit;
  uint32_t mStallBlackoutLimit;
  std::vector<std::shared_ptr<Connection>> mSubscriptions;
};

class StartHighSelector : public BitrateSelector {
 public:
  explicit StartHighSelector(const Variants& variants);
  ~StartHighSelector() override;

  // The top index while starting, else the occupancy selector's answer.
  uint32_t select(int64_t bufferedMs) override;
  // Caps the top index (within the variants) and the occupancy selector.
  uint32_t setMaxIndex(uint32_t index) override;

 private:
  OccupancyBasedSelector mOccupancySelector;
  uint32_t mTopIndex;
  size_t mVariantCount;
};

}  // namespace plenkor
