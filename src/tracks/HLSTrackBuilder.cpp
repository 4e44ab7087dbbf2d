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
  startManifestFetch<HLSManifestFetcher>(getURI());
}

std::shared_ptr<PrebufferController> HLSTrackBuilder::createPrebufferController() {
  auto loader = std::make_shared<HLSFragmentLoader>();
  return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                        QualitySetting::kAdaptive);
}

}  // namespace plenkor
