#include "tracks/HLSTrackBuilder.h"

#include "formats/DASHUrlFragmentLoader.h"
#include "formats/HLSFragmentLoader.h"
#include "formats/HLSManifest.h"
#include "formats/HLSManifestFetcher.h"
#include "formats/HlsSegmentKeys.h"
#include "formats/TrackManifest.h"
#include "streaming/StreamingPrebufferController.h"
#include "tracks/DASHTrackBuilder.h"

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
  const auto manifest = std::dynamic_pointer_cast<HLSManifest>(mManifest);
  if (manifest && manifest->getInitSection()) {
    // Segments that arrive before the section wait in the loader's queue.
    auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions(),
                                                          std::make_shared<HlsSegmentKeys>());
    const DASHTrackBuilder::LoaderInitializer::Entries sections = {{0, *manifest->getInitSection()}};
    std::make_shared<DASHTrackBuilder::LoaderInitializer>(sections, selfAs<TrackBuilder>(), loader)->start();
    return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                          QualitySetting::kAdaptive);
  }
  auto loader = std::make_shared<HLSFragmentLoader>();
  return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                        QualitySetting::kAdaptive);
}

}  // namespace plenkor
