// The prebuffer controller of every fragmented stream (DASH, HLS and, by
// derivation, live). It keeps at most one fragment request outstanding
// through the track's FragmentLoader, decides which fragment to load next and
// at which quality, turns each loaded fragment into a buffer entry and each
// failed one into a retry, a manifest-refresh request or an error fragment
// that the consumer meets in its turn. Quality switches down to index 2 or
// below are prepared with a warm-up fragment; the first fragment is reloaded
// once when the track before hands over at another quality.
//
// Works with any FragmentLoader: the loader may complete on any thread, and
// every completion is moved to the main thread and dropped once the
// controller is gone. All state belongs to the main thread. Always owned by a
// shared pointer.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "formats/FragmentLoader.h"
#include "network/Request.h"
#include "network/RetryPolicy.h"
#include "streaming/BitrateSelector.h"
#include "streaming/PrebufferController.h"

#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace plenkor {

class TrackManifest;

class StreamingPrebufferController : public PrebufferController {
 public:
  using SuccessCallback = FragmentLoader::SuccessCallback;
  using FailureCallback = FragmentLoader::FailureCallback;

  // The track builders' form: targets and the next-track threshold from the
  // prebuffer settings. The loader must not be null. The clock's wall time
  // paces manifest refresh requests, its monotonic time the transfers and
  // arrivals; it must outlive this.
  StreamingPrebufferController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
                               const std::shared_ptr<FragmentLoader>& loader,
                               QualitySetting setting, const Clock& clock = systemClock());
  // Derived controllers' form: `targetMs` is both the initial and the maximum target.
  StreamingPrebufferController(const TrackURI& uri, const std::shared_ptr<TrackManifest>& manifest,
                               const std::shared_ptr<FragmentLoader>& loader, int64_t targetMs,
                               QualitySetting setting, const Clock& clock = systemClock());
  ~StreamingPrebufferController() override;

  // The base's accounting, then the one-time first-fragment reload when the
  // track before was buffered to its end at another variant count or quality.
  void updatePlayedPosition(uint32_t variantCount, int64_t aheadMs) override;
  // A buffered fragment is taken; any other index in the manifest clears the
  // buffer and starts loading there (kStalling).
  Error getFragment(int32_t index, Fragment::Ptr& fragment) override;
  // As getFragment; a fragment to load whose first packet may hold the
  // target is loaded after the fragment before, kept as a warm-up.
  Error getFragmentForSeek(int32_t index, int64_t targetMs, Fragment::Ptr& fragment) override;
  // Takes the warm-up fragment kept for that index; empty when there is none
  // or its quality is not the expected one.
  Fragment::Ptr getWarmupFragment(int32_t index, int32_t qualityIndex) override;
  // Rebuilds both selectors for a new setting; answers the buffered end in ms.
  int64_t setQualitySetting(int32_t setting) override;
  // With retry, the pending fragment is requested again from the new manifest.
  void setManifest(const std::shared_ptr<TrackManifest>& manifest, bool retry) override;
  bool isBufferedToEnd() const override;
  // A fragment is pending.
  bool isRequestInFlight() const override;
  void setMaxQuality(int32_t index) override;
  void loadMoreIfNeeded() override;
  void retryPendingFragment() override;
  // Replaces the error fragment at the end of the buffer with the reloaded one.
  void onRetriedFragmentLoaded(const Http::Request& request, Fragment::Ptr fragment) override;

  virtual void loadFragmentAt(int32_t index);
  virtual bool shouldLoadMore() const;
  // True when a fragment after the start one is about to load at another
  // quality index than the one before it (or before any): the decoder then
  // needs warming with the fragment before it at the new quality.
  virtual bool canSwitchQuality(uint32_t index, uint32_t previousQualityIndex,
                                uint32_t currentQualityIndex) const;
  virtual void createBitrateSelectors(int32_t setting);
  virtual uint32_t selectQuality();

 protected:
  // Cancels an outstanding request first, even one for the same index.
  // Empty callbacks become the default completion handlers; without a policy
  // the request takes the streaming one; without a quality index, the current one.
  void loadFragment(int32_t index, SuccessCallback onSuccess = SuccessCallback(),
                    FailureCallback onFailure = FailureCallback(),
                    std::unique_ptr<Http::RetryPolicy> policy = nullptr,
                    std::optional<int32_t> qualityIndex = std::nullopt);
  void clearPendingRequest();
  bool hasPendingFragment() const;
  void pushErrorFragment(int32_t index, int32_t qualityIndex, const Error& error, uint16_t status);
  void loadWarmupFragment(int32_t index);
  // Selects the quality to load fragment `index` at. The quality before it
  // is that of the fragment loaded last where that is the one before
  // `index`, the one the decoder plays just ahead of it; elsewhere the last
  // selection.
  void updateSelectedQuality(int32_t index);
  void onFragmentLoaded(const Http::Request& request, Fragment::Ptr fragment, bool warmup);
  void onFragmentLoadFailed(const Http::Request& request, const Error& error, uint16_t status);

  uint32_t mVariantCount = 0;
  uint32_t mSkippedFragmentCount = 0;
  std::shared_ptr<FragmentLoader> mFragmentLoader;
  QualitySetting mQualitySetting = QualitySetting::kAdaptive;
  std::unique_ptr<BitrateSelector> mBitrateSelector;
  std::unique_ptr<BitrateSelector> mBitrateSelectorForQualitySetting;
  // Seconds since the Unix epoch; 0 lets the first forbidden response through.
  int64_t mLastManifestRefreshRequest = 0;
  uint32_t mManifestRefreshIntervalSeconds = 0;
  // The fragment whose refusal last asked for a refreshed manifest; -1 once
  // it has loaded.
  int32_t mRefreshedFragmentIndex = -1;
  int32_t mPreviousQualityIndex = -1;
  // The quality index the fragment loaded last (mLastLoadedFragmentIndex)
  // was asked for at.
  int32_t mLastLoadedQualityIndex = -1;
  bool mFirstFragmentReloaded = false;
  uint16_t mMalformedFragmentRetries = 0;
  std::unordered_map<uint32_t, Fragment::Ptr> mWarmupFragmentMap;
  // The longest codec frame of the fragments loaded, in whole ms rounded up;
  // 0 before any.
  int64_t mLongestFrameMs = 0;

 private:
  // Whether a seek to `targetMs` in fragment `index` may land in its first
  // packet, by the manifest's start of it.
  bool mayLandInFirstPacket(int32_t index, int64_t targetMs) const;
  void noteFrameLength(const Fragment& fragment);
  void init(const std::shared_ptr<FragmentLoader>& loader, QualitySetting setting);
  std::weak_ptr<StreamingPrebufferController> weakSelf();
  const BitrateSelector::Variants& manifestVariants() const;
  std::unique_ptr<BitrateSelector> makeAdaptiveSelector() const;
  // The manifest's record, or false (logged) when the manifest has none.
  bool lookupFragment(int32_t index, int32_t qualityIndex, FragmentLocator& locator) const;
  void reloadFirstFragment();
  void onFirstFragmentReloaded(const Http::Request& request, Fragment::Ptr fragment);
  void onWarmupFragmentLoaded(const Http::Request& request, Fragment::Ptr fragment);
  static bool isRetryableFragmentError(const Error& error);
  // Asks the track for a refreshed manifest after a forbidden response,
  // once per pending fragment and at most once per interval; false when
  // none was asked for.
  bool requestManifestRefresh();
  // The highest index up to the cap whose bitrate the last fragment's
  // transfer carried with half again to spare; 0 without a measure.
  uint32_t carriedQualityIndex() const;

  const Clock& mClock;
  // The outstanding request: when it went out, its variant's bitrate and
  // the quality index it asked for.
  int64_t mRequestSentMs = 0;
  int64_t mRequestBandwidth = 0;
  int32_t mRequestQualityIndex = -1;
  // Bits per second the last completed transfer carried; 0 after a failure.
  int64_t mCarriedBandwidth = 0;
  uint32_t mQualityCap = UINT32_MAX;
};

}  // namespace plenkor
