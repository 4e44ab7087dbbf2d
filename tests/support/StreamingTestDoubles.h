// A manifest and a prebuffer controller that the tests drive by hand: the
// controller's fragments are pushed by the test, as a fragment loader's
// completions would push them, and its loading hooks only count their calls.
#pragma once

#include "formats/TrackManifest.h"
#include "streaming/PrebufferController.h"

#include <cstdint>
#include <memory>

namespace plenkor {
namespace test {

class TestManifest : public TrackManifest {
 public:
  TestManifest(int64_t durationMs, int32_t fragmentCount, uint32_t variantCount = 3)
      : TrackManifest(URI("zeln://test/track")) {
    setDurationMs(durationMs);
    setFragmentCount(fragmentCount);
    for (uint32_t i = 0; i < variantCount; ++i)
      mVariants.emplace_back(64000 * (i + 1), 44100, "aac", 0);
  }

  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI&, ManifestCallback,
                                                      FailureCallback) override {
    return nullptr;
  }
};

class TestController : public PrebufferController {
 public:
  TestController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
                 int64_t initialTargetMs = 30000, int64_t maxTargetMs = 240000,
                 int64_t nextTrackThresholdMs = 30000)
      : PrebufferController(uri, manifest, initialTargetMs, maxTargetMs, nextTrackThresholdMs) {
    // Grouped slots: GCC's sanitizer build misreads the ungrouped slot key as uninitialised.
    mBufferReadySignal.connect(0, [this] { ++bufferReadyCount; });
    mNextFragmentNotice.mSignal.connect(0, [this] { ++nextFragmentCount; });
  }

  // What a derived controller does when a load completes.
  void push(const Fragment::Ptr& fragment) {
    const bool wasEmpty = mBuffer.isEmpty();
    mBuffer.pushBack(fragment);
    mLastLoadedFragmentIndex = fragment->getIndex();
    notifyBufferState(wasEmpty);
  }

  Error getFragment(int32_t, Fragment::Ptr&) override { return Error(Error::kNoError); }
  bool isBufferedToEnd() const override {
    return mLastLoadedFragmentIndex >= 0 && mLastLoadedFragmentIndex + 1 >= manifestFragmentCount();
  }
  void loadMoreIfNeeded() override { ++loadMoreCount; }
  void retryPendingFragment() override { ++retryCount; }

  // A completion timed by the arrival clock, through the way every
  // controller buffers its fragments.
  void arrive(const Fragment::Ptr& fragment) {
    mLastLoadedFragmentIndex = fragment->getIndex();
    bufferFragment(fragment, false);
  }
  bool isRequestInFlight() const override { return requestInFlight; }
  void useArrivalClock(const Clock& clock) { mRebuffer.setClock(clock); }

  using PrebufferController::isBufferReady;
  void setPendingFragmentIndex(int32_t index) { mPendingFragmentIndex = index; }
  void setCurrentQualityIndex(int32_t index) { mCurrentQualityIndex = index; }
  void setStartFragmentIndex(int32_t index) { mStartFragmentIndex = index; }
  void setLastLoadedFragmentIndex(int32_t index) { mLastLoadedFragmentIndex = index; }
  void setBuffering(bool buffering) { mBuffering = buffering; }
  int32_t currentQualityIndex() const { return mCurrentQualityIndex; }
  int64_t bufferedAheadMs() const { return mBufferedAheadMs; }
  int64_t nextTrackThresholdMs() const { return mPrefetcherNotices.nextTrackThresholdMs(); }
  bool isBuffering() const { return mBuffering; }
  const std::optional<int64_t>& rebufferTarget() const { return mRebuffer.target(); }
  const std::optional<int64_t>& seekTarget() const { return mSeekTarget; }
  uint32_t fragmentsThreshold() const { return mFragmentsThreshold; }

  int bufferReadyCount = 0;
  int nextFragmentCount = 0;
  int loadMoreCount = 0;
  int retryCount = 0;
  bool requestInFlight = false;
};

// A fragment of one packet that starts at `startMs` and lasts `durationMs`.
Fragment::Ptr makeTimedFragment(int32_t index, int64_t startMs, int64_t durationMs,
                                const Error& error = Error(Error::kNoError));

}  // namespace test
}  // namespace plenkor
