// The shared part of the builders of progressive tracks, which play one audio
// file downloaded over HTTP in byte ranges: the manifest comes from a
// ProgressiveManifestFetcher, and the components are a progressive fragment
// parser under a ProgressivePrebufferController. The derived builders differ
// only in the address the parser downloads from.
#pragma once

#include "streaming/ProgressiveManifestFetcher.h"
#include "tracks/TrackBuilder.h"

#include <memory>

namespace plenkor {

class ProgressiveFragmentParser;
class ProgressiveManifest;

class ProgressiveTrackBuilder : public TrackBuilder {
 public:
  // A library track's streaming URL comes from `urlSource`.
  ProgressiveTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                          const FailureCallback& onFailure,
                          ProgressiveManifestFetcher::StreamingUrlSource urlSource =
                              &ProgressiveManifestFetcher::requestFromLocator);
  ~ProgressiveTrackBuilder() override;

 protected:
  // The fetcher's callbacks hold this builder until the manifest or the
  // failure has arrived. Main thread.
  void fetchManifest() override;
  // The controller over a parser that downloads from downloadAddress().
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  // A progressive track's URL expires: whatever the outcome, the track then
  // takes part in the periodic manifest refresh.
  void onFirstFragmentReady(const Error& error, const TrackComponentFetchResults& results,
                            TimePoint fetchStart) override;
  // Main thread, once the manifest is there.
  virtual URI downloadAddress(const ProgressiveManifest& manifest) const = 0;

  // The parser of the controller, once it has been made.
  std::shared_ptr<ProgressiveFragmentParser> mParser;

 private:
  const ProgressiveManifestFetcher::StreamingUrlSource mUrlSource;
};

}  // namespace plenkor
