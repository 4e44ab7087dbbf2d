/*
 * Sets up playback of an HLS playlist with one of two segment loaders, depending on whether the
 * manifest has an initialization section. The choice is made in createPrebufferController, which
 * therefore needs mManifest to be set already. Both ways end in the same kind of controller, and
 * only the loader differs.
 */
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

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace plenkor {

HLSTrackBuilder::HLSTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                 const FailureCallback& onFailure)
    : TrackBuilder(config, onSuccess, onFailure) {}

HLSTrackBuilder::~HLSTrackBuilder() = default;

void HLSTrackBuilder::fetchManifest() { startManifestFetch<HLSManifestFetcher>(getURI()); }

std::shared_ptr<PrebufferController> HLSTrackBuilder::createPrebufferController() {
  // A manifest of another type casts to null and takes the plain loader at the end, as does a
  // playlist without a section.
  const auto manifest = std::dynamic_pointer_cast<HLSManifest>(mManifest);
  if (manifest && manifest->getInitSection()) {
    // Segments that arrive before the section wait in the loader's queue.
    auto loader = std::make_shared<DASHUrlFragmentLoader>(DASHFragmentLoader::DrmSessions(),
                                                          std::make_shared<HlsSegmentKeys>());
    // Each variant's own section, so that a switch parses its segments after it.
    DASHTrackBuilder::LoaderInitializer::Entries sections;
    const std::vector<uint32_t>& bandwidths = manifest->getBandwidths();
    // Both lists go into one sequence of entries, with those from getInitSections ahead of the
    // later ones.
    for (const std::vector<FragmentLocator>& list :
         {manifest->getInitSections(), manifest->getLaterInitSections()}) {
      for (const FragmentLocator& section : list) {
        // The section's representation index selects the bandwidth stored with it. An index past
        // the end gives 0 instead of an invalid read: with two bandwidths, index 1 takes the
        // second and index 2 gets 0.
        const auto quality = static_cast<size_t>(section.representationIndex);
        sections.push_back({quality < bandwidths.size() ? bandwidths[quality] : 0, section});
      }
    }
    // The initializer gets the same loader as the controller below, which is how the sections
    // reach the segments being played. No reference to the initializer is kept here once start()
    // returns.
    std::make_shared<DASHTrackBuilder::LoaderInitializer>(sections, selfAs<TrackBuilder>(), loader)
        ->start();
    return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                          QualitySetting::kAdaptive);
  }
  auto loader = std::make_shared<HLSFragmentLoader>();
  return std::make_shared<StreamingPrebufferController>(getTrackURI(), mManifest, loader,
                                                        QualitySetting::kAdaptive);
}

}  // namespace plenkor
