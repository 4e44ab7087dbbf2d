/*
 * Judges from the controller's buffer and the manifest's length whether a reader has audio to go
 * on with.
 */
#include "streaming/SeekSettlement.h"

#include "formats/TrackManifest.h"
#include "streaming/PrebufferController.h"

namespace plenkor {

SeekSettlement::SeekSettlement(const PrebufferController* controller) : mController(controller) {}

bool SeekSettlement::hasEnoughBuffered(uint32_t index, const TrackManifest* manifest) const {
  if (mController && mController->getBufferedFragmentCount() > 0) return true;
  // With 12 fragments index 11 passes and 10 waits; without a manifest every index passes.
  const int64_t lastIndex = manifest ? static_cast<int64_t>(manifest->getFragmentCount()) - 1 : 0;
  return static_cast<int64_t>(index) >= lastIndex;
}

}  // namespace plenkor
