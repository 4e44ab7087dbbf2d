/*
 * Supplies the steps of the track build that differ for progressive audio, while TrackBuilder
 * drives them in order. The manifest fetch comes first, the prebuffer controller is made from its
 * result, and the first fragment's outcome ends the sequence.
 */
#include "tracks/ProgressiveTrackBuilder.h"

#include "formats/TrackManifest.h"
#include "streaming/ProgressiveFragmentParser.h"
#include "streaming/ProgressiveManifest.h"
#include "streaming/ProgressivePrebufferController.h"

#include <stdexcept>
#include <utility>

namespace plenkor {

ProgressiveTrackBuilder::ProgressiveTrackBuilder(
    const TrackConfig& config, const SuccessCallback& onSuccess, const FailureCallback& onFailure,
    ProgressiveManifestFetcher::StreamingUrlSource urlSource)
    : TrackBuilder(config, onSuccess, onFailure), mUrlSource(std::move(urlSource)) {}

ProgressiveTrackBuilder::~ProgressiveTrackBuilder() = default;

void ProgressiveTrackBuilder::fetchManifest() {
  startManifestFetch<ProgressiveManifestFetcher>(getURI(), mUrlSource);
}

std::shared_ptr<PrebufferController> ProgressiveTrackBuilder::createPrebufferController() {
  // The cast yields null both for a manifest of another type and for none at all, so either one
  // throws before a parser exists.
  const auto manifest = std::dynamic_pointer_cast<ProgressiveManifest>(mManifest);
  if (!manifest) throw std::logic_error("A progressive track needs a progressive manifest");
  mParser = std::make_shared<ProgressiveFragmentParser>(getTrackURI(), downloadAddress(*manifest));
  return std::make_shared<ProgressivePrebufferController>(getTrackURI(), mManifest, mParser);
}

void ProgressiveTrackBuilder::onFirstFragmentReady(const Error& error,
                                                   const TrackComponentFetchResults& results,
                                                   TimePoint fetchStart) {
  // The base reports the outcome first and drops the first-fragment hold; the reader callback's
  // own strong reference keeps this builder, and so mTrack, alive for the next line.
  TrackBuilder::onFirstFragmentReady(error, results, fetchStart);
  mTrack->manifestState().enableManifestRefresh();
}

}  // namespace plenkor
