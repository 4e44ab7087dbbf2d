#include "tracks/HLSTrackBuilder.h"

#include "formats/HLSFragmentLoader.h"
#include "formats/HLSManifestFetcher.h"
#include "formats/TrackManifest.h"
#include "streaming/StreamingPrebufferController.h"

#include <plenkor/QualitySetting.h>

#include <utility>

namespace plenkor {

HLSTrackBuilder::HLSTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                 const FailureCallback& onFailure)
    : TrackBuilder(config, onSuccess, onFailure) {}

HLSTrackBuilder::~HLSTrackBuilder() = default;

void HLSTrackBuilder::fetchManifest() {
  const boost::shared_ptr<TrackBuilder> self = shared_from_this();
  auto fetcher = std::make_shared<HLSManifestFetcher>(
      getURI(),
      [self](std::shared_ptr<TrackManifest> manifest) {
        static_cast<HLSTrackBuilder&>(*self).onManifestReceived(std::move(manifest));
      },
      [self](const Error& error) { self->fail(error); });
  // The requests in flight hold the fetcher until it has called back.
  fetcher->fetch();
}

std::shared_ptr<PrebufferController> HLSTrackBuilder::createPrebufferController() {
  auto loader = std::make_shared<HLSFragmentLoader>();
  return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                        QualitySetting::kAdaptive);
}

}  // namespace plenkor
