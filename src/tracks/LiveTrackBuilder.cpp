/*
 * Works out which fragment of a live stream to start at and when the build may begin.
 * onManifestReceived checks the manifest, makes the loader and asks for the server's time; success
 * and failure both lead to onTimeSynchronized, which sets mServerTimeOffsetMs and
 * mFirstFragmentIndex and then posts build(), at once or delayed. createPrebufferController reads
 * both values, so it must run after that. A static DASH manifest goes to the base class instead
 * and needs no time synchronization here.
 */
#include "tracks/LiveTrackBuilder.h"

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "formats/LiveManifest.h"
#include "formats/LiveManifestFetcher.h"
#include "formats/LiveTimeSynchronizer.h"
#include "metrics/Metrics.h"
#include "metrics/TrackLoadEvent.h"
#include "streaming/LivePrebufferController.h"
#include "tracks/TrackEvents.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace plenkor {

LiveTrackBuilder::LiveTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                                   const FailureCallback& onFailure)
    : DASHTrackBuilder(config, onSuccess, onFailure) {}

LiveTrackBuilder::~LiveTrackBuilder() = default;

void LiveTrackBuilder::fetchManifest() { startManifestFetch<LiveManifestFetcher>(getURI()); }

void LiveTrackBuilder::onManifestReceived(std::shared_ptr<TrackManifest> manifest) {
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << getURI();
  const auto live = std::dynamic_pointer_cast<LiveManifest>(manifest);
  // Nothing has been stored or published yet, so the base class can take the manifest over whole.
  // A null manifest or one of another type fails both casts and ends in the error below.
  if (!live && std::dynamic_pointer_cast<DASHManifest>(manifest)) {
    // A static MPD: the whole presentation, played as on demand.
    DASHTrackBuilder::onManifestReceived(std::move(manifest));
    return;
  }
  // Without an availability start there is no live edge to start from.
  if (!live || !live->getAvailabilityStartTime()) {
    ENGINE_LOG(error) << "The live manifest of track uri " << getURI()
                      << " has no availability start time";
    fail(Error(Error::kManifestParsingFailed));
    return;
  }
  // Stored before the request goes out, because onTimeSynchronized reads the manifest from this
  // member.
  mManifest = manifest;
  TrackLiveStreamUpdatedEvent::publish(live->getLiveStartTime());
  // The DASH loader is always made: nothing to check.
  Error ignored(Error::kNoError);
  createLoaders(ignored);

  // Read before the request is made, so the reported time covers all of it. Each callback carries
  // its own start time and its own hold on the builder.
  const TimePoint failureStart = systemClock().monotonic();
  const std::shared_ptr<LiveTrackBuilder> onFailureSelf = selfAs<LiveTrackBuilder>();
  const TimePoint successStart = systemClock().monotonic();
  const std::shared_ptr<LiveTrackBuilder> onSuccessSelf = selfAs<LiveTrackBuilder>();
  // The request in flight holds the synchronizer.
  std::make_shared<LiveTimeSynchronizer>()->synchronize(
      live->getTimeSources(),
      [onSuccessSelf, successStart](int64_t offsetMs, int64_t localMs) {
        onSuccessSelf->onTimeSynchronized(offsetMs, localMs, successStart);
      },
      [onFailureSelf, failureStart](const Error& error, int64_t localMs) {
        onFailureSelf->onTimeSyncFailed(error, localMs, failureStart);
      });
}

void LiveTrackBuilder::onTimeSynchronized(int64_t offsetMs, int64_t localMs, TimePoint start) {
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(systemClock().monotonic() - start)
          .count() /
      1000000;
  // Sent after a failed synchronization too, since onTimeSyncFailed comes through here.
  Metrics::report(TrackLoadEvent::createTimeSync(getTrackURI(), elapsedMs));
  mServerTimeOffsetMs = offsetMs;
  // The unchecked cast holds because onManifestReceived asks for the time only after its own
  // checked cast has succeeded.
  const auto live = std::static_pointer_cast<LiveManifest>(mManifest);
  const int64_t presentationDelayMs = live->getPresentationDelayMs();
  // With a local time of 100000, an availability start of 60000 and an offset of 2000, the stream
  // has been available for 38000 ms on the server's clock. A presentation delay of 10000 then puts
  // the start at 28000.
  const int64_t sinceAvailabilityMs =
      localMs - live->getAvailabilityStartTime().value_or(0) - mServerTimeOffsetMs;
  int64_t startOffsetMs = sinceAvailabilityMs - presentationDelayMs;
  // A stream younger than the delay would start before its own beginning. Available for 4000 ms
  // with a delay of 10000, it gives -6000, which becomes 0 here and a wait of 6000 ms below.
  if (startOffsetMs <= 0) startOffsetMs = 0;
  FragmentLocator startLocator;
  live->getFragmentAt(startOffsetMs, 0, startLocator);
  // A stream that has ended starts at its last fragment rather than at one
  // it never had (which the reader would wait for forever).
  mFirstFragmentIndex = static_cast<int32_t>(
      std::min(startLocator.index, static_cast<uint32_t>(live->getFragmentCount() - 1)));

  const std::shared_ptr<LiveTrackBuilder> self = selfAs<LiveTrackBuilder>();
  // A later fragment is chosen only when the start offset is above 0, so the delay has already
  // passed and there is nothing to wait for.
  if (mFirstFragmentIndex != 0) {
    Dispatcher::post(Dispatcher::kMainThread, [self] { self->build(); });
    return;
  }
  const int64_t waitMs = presentationDelayMs - sinceAvailabilityMs;
  ENGINE_LOG(trace) << "First fragment index of live streaming is " << mFirstFragmentIndex
                    << " and the time since availability is " << sinceAvailabilityMs
                    << " going to wait for " << waitMs;
  // Index 0 alone does not mean that a wait is due: the start may simply lie inside the first
  // fragment. Available for 11000 ms with a delay of 10000, the start is at 1000 and the wait is
  // -1000, so the build is posted at once.
  if (waitMs <= 0) {
    Dispatcher::post(Dispatcher::kMainThread, [self] { self->build(); });
  } else {
    Dispatcher::postDelayed(
        Dispatcher::kMainThread, [self] { self->build(); },
        boost::posix_time::milliseconds(waitMs));
  }
}

void LiveTrackBuilder::onTimeSyncFailed(const Error& error, int64_t localMs, TimePoint start) {
  ENGINE_LOG(error) << "Failed to synchronize time for track uri " << getURI() << " with error "
                    << error;
  // Losing the server's time does not end the build. An offset of 0 takes the local clock as the
  // server's, so any error in the local clock shifts the starting point by the same amount.
  onTimeSynchronized(0, localMs, start);
}

std::shared_ptr<PrebufferController> LiveTrackBuilder::createPrebufferController() {
  const auto live = std::dynamic_pointer_cast<LiveManifest>(mManifest);
  // The static manifest that onManifestReceived passes to the base class has no live timing, so
  // its controller comes from the base as well.
  if (!live) return DASHTrackBuilder::createPrebufferController();
  return std::make_shared<LivePrebufferController>(
      getTrackURI(), live, mFragmentLoader, mParams.qualitySetting, mFirstFragmentIndex,
      live->getSegmentDurationMs(), mServerTimeOffsetMs);
}

}  // namespace plenkor
