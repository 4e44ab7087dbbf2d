// The prebuffer controller of a live DASH track. A live stream grows while
// it plays: fragment n exists on the server only once the server's clock has
// passed its end. The controller reasons on that clock (local time minus the
// measured delta), loads a fragment only once it exists, jumps to the live
// edge when playback has fallen too far behind, keeps loading while paused,
// refreshes the manifest when an in-band event message says it changed, and
// recovers from failed fragments by resynchronising the clock, refreshing
// the manifest or skipping ahead (at most ten fragments since the last one
// that loaded) before it reports the failure.
//
// Everything runs on the main thread: the loaders' answers, the event
// message, the time-synchronisation results and the delayed tasks are all
// carried there, and each holds the controller weakly. Always owned by a
// shared pointer.
#pragma once

#include "core/Clock.h"
#include "core/Connection.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "formats/LiveTimeSynchronizer.h"
#include "streaming/StreamingPrebufferController.h"

#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace plenkor {

class LiveManifest;

class LivePrebufferController : public StreamingPrebufferController {
 public:
  // Runs the task on the main thread after the delay (at once for 0 or less).
  using DelayedPoster = std::function<void(int64_t delayMs, std::function<void()> task)>;
  // Starts one server-time request; the callbacks may run on any thread.
  using TimeSyncStarter = std::function<void(const std::vector<LiveTimeSource>& timeSources,
                                             LiveTimeSynchronizer::SuccessCallback,
                                             LiveTimeSynchronizer::FailureCallback)>;
  // Empty members take the Dispatcher's main pool and a LiveTimeSynchronizer.
  struct Seams {
    DelayedPoster postDelayed;
    TimeSyncStarter synchronize;
  };

  LivePrebufferController(const TrackURI& uri, const std::shared_ptr<LiveManifest>& manifest,
                          const std::shared_ptr<FragmentLoader>& loader, QualitySetting setting,
                          int32_t startFragmentIndex, int64_t segmentDurationMs,
                          int64_t clockDeltaMs, Seams seams = Seams(),
                          const Clock& clock = systemClock());
  ~LivePrebufferController() override;

  // The base's subscriptions and the event-message subscription.
  void start() override;
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool afterFailure) override;
  // Playback paused: loading goes on in ticks, up to one fragment below the target.
  void cancelScheduledLoading() override;
  // Playback resumed.
  void scheduleLoading() override;
  void setMaxQuality(int32_t index) override;
  void loadMoreIfNeeded() override;
  void loadFragmentAt(int32_t index) override;
  bool shouldLoadMore() const override;
  // Playback starts once its first fragment has been on the server for the
  // start margin; after that one fragment is enough (see the .cpp).
  bool isBufferReady() const override;
  void onBufferStillNotReady() override;
  bool canSwitchQuality(uint32_t index, uint32_t previousQualityIndex,
                        uint32_t currentQualityIndex) const override;
  void createBitrateSelectors(int32_t setting) override;

  // The fragment current on the server, the presentation delay behind.
  uint32_t getLiveEdgeIndex() const;
  // Until the fragment's end passes on the server's clock; 0 or less once it has.
  int64_t getTimeUntilAvailableMs(int32_t index) const;
  // The live edge when the index lies more than the allowed delay behind it.
  int32_t skipToLiveIfBehind(int32_t index) const;
  // The same, for a load about to go on from `index`: the segments it jumps
  // over are passed over for good, each told as every one passed over is.
  int32_t catchUpToLive(int32_t index);
  void requestFragment(int32_t index, FailureCallback onFailure,
                       std::unique_ptr<Http::RetryPolicy> policy);

  int64_t getClockDeltaMs() const { return mClockDeltaMs; }
  bool isRefreshingManifest() const { return mRefreshingManifest; }
  uint32_t getSkippedFragmentCount() const { return mSkippedFragmentCount; }

 private:
  std::weak_ptr<LivePrebufferController> weakLive();
  // The failure handlers of each stage of the recovery.
  void handleLoadFailure(const Http::Request& request, const Error& error, uint16_t status);
  void retryOrRefresh(const Http::Request& request, const Error& error, uint16_t status);
  void handleFinalFailure(const Http::Request& request, const Error& error, uint16_t status);
  // Tells the segments from `first` up to (not with) `end` passed over
  // because playback fell too far behind the live edge to ask for them.
  void tellLeftBehind(int32_t first, int32_t end, const Error& error) const;
  // Binds a handler weakly; answers of a request that is no longer the
  // pending one are dropped.
  FailureCallback failureHandler(void (LivePrebufferController::*handler)(const Http::Request&,
                                                                          const Error&, uint16_t));
  void onTimeSynced(int64_t deltaMs, int64_t localMs);
  void onTimeSyncFailed(const Error& error, int64_t localMs);
  void reloadAfterResync();
  void onEventMessage(const AnyArgs& values);
  void onPausedTick();
  // A fragment wanted now that the server has not yet made: loading looks
  // again once its end has passed on the server's clock.
  void scheduleAvailabilityCheck();
  void postPausedTick(int64_t delayMs);
  int64_t startMarginMs() const;
  int64_t serverNowMs() const;
  int32_t selectedQuality() const;
  void reportFailure(int32_t index, const Error& error, uint16_t status);

  std::shared_ptr<LiveManifest> mLiveManifest;
  int64_t mClockDeltaMs;
  int64_t mSegmentDurationMs;
  int64_t mMaxAllowedPresentationDelayMs;
  std::shared_ptr<Connection> mEventMessageConnection;
  bool mRefreshingManifest = false;
  bool mPaused = false;
  bool mAvailabilityCheckScheduled = false;
  bool mStartCheckScheduled = false;
  Seams mSeams;
  // The local wall clock, which must outlive the controller.
  const Clock& mClock;
};

}  // namespace plenkor
