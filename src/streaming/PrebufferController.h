// The base of every per-track prebuffer controller. It owns the track's
// FragmentBuffer, keeps the target, maximum and next-track durations, hands out
// the next buffered fragment, decides when (re)buffering is complete, tells the
// track prefetcher when the track is buffered far enough or to its end, and
// retries the pending fragment when the network comes back. How and when a
// fragment is fetched is left to the derived controllers. The rebuffer's goal
// is a RebufferGoal, what the prefetcher is told a TrackPrefetcherNotices and
// the retry on the network's return a NetworkRestoredRetry, all owned here.
//
// Owned by a shared pointer (start() needs a weak reference to itself). All
// state belongs to the main thread.
#pragma once

#include "core/Connection.h"
#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "network/Request.h"
#include "streaming/FragmentBuffer.h"
#include "streaming/NetworkRestoredRetry.h"
#include "streaming/NextFragmentNotice.h"
#include "streaming/RebufferGoal.h"
#include "streaming/TrackPrefetcherNotices.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace plenkor {

class TrackManifest;

class PrebufferController : public std::enable_shared_from_this<PrebufferController> {
 public:
  virtual ~PrebufferController();

  PrebufferController(const PrebufferController&) = delete;
  PrebufferController& operator=(const PrebufferController&) = delete;

  // Initial buffering or rebuffering is complete, or the last fragment buffered
  // while buffering carries an error.
  boost::signals2::signal<void()> mBufferReadySignal;
  // A reloaded first fragment (raised by derived controllers).
  boost::signals2::signal<void(const Fragment::Ptr&)> mFirstFragmentSignal;
  // The track cannot be buffered (raised by derived controllers).
  boost::signals2::signal<void(const Error&)> mErrorSignal;
  // True when the manifest must be refreshed (raised by derived controllers).
  boost::signals2::signal<void(bool)> mRefreshManifestSignal;
  // Asked for by the packet reader when it found too little buffered.
  NextFragmentNotice mNextFragmentNotice;

  // Called once by the packet reader before it asks for the first fragment.
  virtual void initialize();
  virtual int64_t getBufferedDurationMs() const;
  virtual void updatePlayedPosition(uint32_t variantCount, int64_t aheadMs);
  virtual Error getFragment(int32_t index, Fragment::Ptr& fragment) = 0;
  // getFragment for a seek to `targetMs` that will place the reader in that
  // fragment with no packet of the one before at hand to warm the decoder.
  virtual Error getFragmentForSeek(int32_t index, int64_t targetMs, Fragment::Ptr& fragment);
  virtual Fragment::Ptr getWarmupFragment(int32_t index, int32_t qualityIndex);
  // The front fragment and the Error it carries; kStalling, leaving
  // `fragment` alone, when nothing is buffered.
  virtual Error nextFragment(Fragment::Ptr& fragment);
  // Answers the manifest's duration in ms.
  virtual int64_t setQualitySetting(int32_t setting);
  virtual void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool reload);
  virtual void scheduleLoading();
  virtual void cancelScheduledLoading();
  virtual bool isBufferedToEnd() const = 0;
  // What the track prefetcher counts against its budget: the audio this track
  // has ready without loading more. Here, what the buffer holds.
  virtual int64_t getPrefetchedDurationMs() const;
  // True for a track that holds its whole source open from the moment it is
  // built (a file and its decoder): each one prepared costs that, however
  // short the track is.
  virtual bool holdsWholeSourceOpen() const;
  // True when a fragment that failed can be passed over: the one after it
  // is loaded on its own. False for one download of a whole file, where
  // what follows a failed fragment comes by the download that failed.
  virtual bool loadsPastAFailedFragment() const;
  virtual int32_t getStartFragmentIndex() const;
  virtual void setMaxQuality(int32_t index);
  // Subscribes to "NetworkStallMonitor.kNetworkRestored"; throws
  // std::bad_weak_ptr when the controller is not owned by a shared pointer.
  virtual void start();
  virtual void loadMoreIfNeeded() = 0;
  virtual void retryPendingFragment() = 0;
  virtual void onRetriedFragmentLoaded(const Http::Request& request, Fragment::Ptr fragment);

  virtual void clearBuffer();
  uint32_t getBufferedFragmentCount() const;
  int64_t getTargetDurationMs() const { return mTargetDurationMs; }
  const TrackURI& getTrackURI() const { return mTrackUri; }
  // Removes the buffered fragments up to and including the one with that
  // index and returns it; callers make sure it is buffered.
  Fragment::Ptr takeFragment(int32_t index);
  int32_t getNextFragmentIndex() const;
  // Called by the packet reader when it found nothing to read.
  void startRebuffer();
  // A track before this one consumed `ms` of its buffer (track prefetcher).
  void adjustTarget(int64_t ms);
  void raiseTargetToMax();
  void setSeekTarget(int64_t ms);
  bool shouldRetryPendingFragment() const;
  // For readers that reach the whole track at once (local files): tells the
  // track prefetcher that the track is ready for the next one and buffered to
  // its end.
  void markFullyBuffered();

 protected:
  PrebufferController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
                      int64_t initialTargetMs, int64_t maxTargetMs, int64_t nextTrackThresholdMs);

  // Every controller's way into the buffer: appends the fragment, counts a
  // good one towards the rebuffer's early resume, lets the controller load
  // the next one when `loadMore`, then tells the consumer.
  void bufferFragment(const Fragment::Ptr& fragment, bool loadMore);
  // Called right after a fragment was appended; `startBuffering` is true when
  // the buffer was empty before the append.
  void notifyBufferState(bool startBuffering);
  // True while a request is on its way that ends in a fragment, a retry or
  // an error fragment of its own: an empty buffer then waits for it instead
  // of sending a copy that would fetch the same bytes twice.
  virtual bool isRequestInFlight() const;
  virtual bool isBufferReady() const;
  // Tells the consumer the buffer is ready when it is, and ends buffering.
  void signalIfBufferReady();
  // A fragment was buffered and the buffer is still not ready.
  virtual void onBufferStillNotReady() {}
  // The number of fragments the manifest announces, as the "nothing pending" mark.
  int32_t manifestFragmentCount() const;

  std::shared_ptr<TrackManifest> mManifest;
  FragmentBuffer mBuffer;
  int64_t mTargetDurationMs;
  int64_t mMaxTargetDurationMs;
  int64_t mBufferedAheadMs = 0;
  int32_t mPendingFragmentIndex;
  Http::Request mPendingRequest;
  int32_t mNextIndexWhenEmpty = 0;
  // Retries the pending fragment when the network comes back (from start()).
  NetworkRestoredRetry mNetworkRestoredRetry;
  int32_t mCurrentQualityIndex = 0;
  TrackURI mTrackUri;
  bool mBuffering = false;
  int32_t mLastLoadedFragmentIndex = -1;
  int32_t mStartFragmentIndex = 0;
  uint32_t mFragmentsThreshold;
  std::optional<int64_t> mSeekTarget;
  // Set once the consumer has first been told the buffer is ready.
  bool mReadySignalled = false;
  // The rebuffer under way, if any. Derived controllers may set its clock;
  // bufferFragment notes each fragment buffered, so that playback resumes as
  // soon as arrival keeps ahead.
  RebufferGoal mRebuffer;
  TrackPrefetcherNotices mPrefetcherNotices;
};

}  // namespace plenkor
