/*
 * Turns a track's buffered length into events for the track prefetcher. The threshold set at
 * construction is what hasReachedNextTrackThreshold compares against, and publishReadyForNext
 * raises it afterwards; the publish methods check nothing themselves, so the caller must test
 * first.
 */
#include "streaming/TrackPrefetcherNotices.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "formats/TrackManifest.h"
#include "streaming/TrackPrefetcherEvents.h"

#include <algorithm>

namespace plenkor {

namespace {

// The constructor divides by this result, and the fallback is returned unchecked, so the setting's
// built-in default must not be 0.
uint32_t nextTrackThresholdDenominator() {
  const uint32_t denominator = settings::kPrebufferDefaultNextTrackThresholdDenominator.get();
  if (denominator != 0) return denominator;
  // The divisor can be set remotely; 0 must not stop the engine.
  const uint32_t fallback = settings::kPrebufferDefaultNextTrackThresholdDenominator.defaultValue;
  ENGINE_LOG(warning) << "Next track threshold denominator of 0 is not allowed, using " << fallback;
  return fallback;
}

int64_t durationOf(const std::shared_ptr<TrackManifest>& manifest) {
  return manifest ? manifest->getDurationMs() : 0;
}

}  // namespace

// With a denominator of 4, a 60000 ms track lowers a 30000 ms threshold to 15000, while a 200000
// ms track keeps 30000. Without a manifest the share is 0, so an empty buffer already reaches it.
TrackPrefetcherNotices::TrackPrefetcherNotices(int32_t sequenceId, int64_t nextTrackThresholdMs,
                                               const std::shared_ptr<TrackManifest>& manifest)
    : mSequenceId(sequenceId),
      mNextTrackThresholdMs(
          std::min(nextTrackThresholdMs,
                   durationOf(manifest) / static_cast<int64_t>(nextTrackThresholdDenominator()))) {}

bool TrackPrefetcherNotices::hasReachedNextTrackThreshold(int64_t bufferedMs) const {
  return bufferedMs >= mNextTrackThresholdMs;
}

void TrackPrefetcherNotices::publishReadyForNext(const std::shared_ptr<TrackManifest>& manifest) {
  TrackPrefetcherReadyForNextEvent::publish(mSequenceId);
  // The comparison is inclusive, hence the extra 1: a fully buffered 60000 ms track stays below
  // 60001.
  mNextTrackThresholdMs = durationOf(manifest) + 1;
}

void TrackPrefetcherNotices::publishBufferedToEnd(
    const std::shared_ptr<TrackManifest>& manifest) const {
  const uint32_t variantCount =
      manifest ? static_cast<uint32_t>(manifest->getVariants().size()) : 0;
  TrackPrefetcherBufferedToEndEvent::publish(mSequenceId, variantCount);
}

void TrackPrefetcherNotices::publishDurationReduced(int64_t removedMs) const {
  TrackPrefetcherBufferedDurationReducedEvent::publish(mSequenceId, removedMs);
}

}  // namespace plenkor
