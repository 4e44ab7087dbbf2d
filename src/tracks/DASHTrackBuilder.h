// Builds the Track of an on-demand DASH stream ("zeln", "aac", "staticmcid",
// "dashurl"). On top of the DRM layer it fetches the MPD, announces a
// substituted catalogue item, picks the fragment loader (byte ranges of one
// file, or one URL per segment) and builds a streaming prebuffer controller
// with the track's quality setting.
//
// For URL-addressed manifests the builder loads every representation's
// initialisation segment itself, all at once, hands each to the URL loader
// with its gapless data, and lets the loader parse fragments once the last
// one is in. A LoaderInitializer counts the arrivals and reports the first
// failure; one InitializationSegmentLoader receives each response.
#pragma once

#include "decode/FragmentLocator.h"
#include "formats/DASHManifest.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/ResponseBodyHandler.h"
#include "tracks/DRMTrackBuilder.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class DASHUrlFragmentLoader;
class FragmentLoader;
class HlsSegmentKeys;

class DASHTrackBuilder : public DRMTrackBuilder {
 public:
  struct InitializationSegment {
    std::string data;
    TrackComponentFetchResults fetchResults;
  };

  class LoaderInitializer;
  class InitializationSegmentLoader;

  DASHTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                   const FailureCallback& onFailure, SessionSource sessionSource = SessionSource());
  ~DASHTrackBuilder() override;

 protected:
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  void fetchManifest() override;
  // The fetcher's thread: the substitute announcement, then the DRM layer.
  void onManifestReceived(std::shared_ptr<TrackManifest> manifest) override;
  void onFirstFragmentReady(const Error& error, const TrackComponentFetchResults& results,
                            TimePoint fetchStart) override;
  void createLoaders(Error& result) override;

  std::shared_ptr<FragmentLoader> mFragmentLoader;
};

// Loads the initialisation segments of one URL-addressed track (DASH, or
// HLS in fragmented MP4), each with its byte range where it has one. Lives as
// long as its requests' callbacks, which hold it, and holds the builder and
// the loader meanwhile.
class DASHTrackBuilder::LoaderInitializer
    : public std::enable_shared_from_this<DASHTrackBuilder::LoaderInitializer> {
 public:
  using Entries = std::vector<DASHManifest::InitializationLocator>;

  LoaderInitializer(const Entries& initializationLocators,
                    const std::shared_ptr<TrackBuilder>& builder,
                    const std::shared_ptr<DASHUrlFragmentLoader>& loader);
  virtual ~LoaderInitializer();

  // Sends every request at once.
  void start();
  // IO thread, one call per segment that arrived.
  void onInitSegmentLoaded(const FragmentLocator& locator, const InitializationSegment& segment,
                           uint32_t bandwidth, std::chrono::steady_clock::time_point startTime);
  // The thread that delivered the failed exchange; only the first is reported.
  void onInitSegmentFailed(const Error& error, uint16_t status);

 private:
  const Entries mInitializationLocators;
  std::shared_ptr<TrackBuilder> mBuilder;
  std::shared_ptr<DASHUrlFragmentLoader> mLoader;
  int32_t mLoadedCount = 0;
  std::atomic<bool> mFailureReported{false};
};

// The body handler of one initialisation-segment request. Runs on the
// thread on which the HTTP client delivers the exchange; a section encrypted
// with AES-128 (HLS) is opened with `keys` first and goes on from the IO pool.
class DASHTrackBuilder::InitializationSegmentLoader
    : public Http::ResponseBodyHandler,
      public std::enable_shared_from_this<DASHTrackBuilder::InitializationSegmentLoader> {
 public:
  using LoadedCallback =
      std::function<void(const FragmentLocator&, const InitializationSegment&, uint32_t)>;
  using FailedCallback = std::function<void(const Error&, uint16_t)>;

  // `entry` belongs to the initializer, which the callbacks keep alive.
  InitializationSegmentLoader(const DASHManifest::InitializationLocator& entry,
                              LoadedCallback onLoaded, FailedCallback onFailed,
                              const TrackURI& trackUri,
                              std::shared_ptr<HlsSegmentKeys> keys = nullptr);

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

 private:
  const DASHManifest::InitializationLocator& mEntry;
  // A byte range asked for and the whole file answered: the range is cut
  // out of it.
  bool mWholeFileForRange = false;
  std::string mBody;
  LoadedCallback mOnLoaded;
  FailedCallback mOnFailed;
  TrackURI mTrackUri;
  TrackComponentFetchResults mFetchResults;
  std::shared_ptr<HlsSegmentKeys> mKeys;
};

}  // namespace plenkor
