/*
 * Answers the prebuffer queries with fixed values or the manifest's duration and leaves the
 * loading steps empty, keeping no state of its own.
 */
#include "streaming/LocalPrebufferController.h"

#include "config/SettingsKeys.h"
#include "formats/TrackManifest.h"

#include <stdexcept>

namespace plenkor {

// The three settings are read here, at construction, and handed to the base as plain values.
LocalPrebufferController::LocalPrebufferController(const TrackURI& uri,
                                                   const std::shared_ptr<TrackManifest>& manifest)
    : PrebufferController(uri, manifest, settings::kPrebufferDefaultInitialTargetDurationMS.get(),
                          settings::kPrebufferDefaultMaxTargetDurationMS.get(),
                          settings::kPrebufferDefaultNextTrackThresholdMS.get()) {}

LocalPrebufferController::~LocalPrebufferController() = default;

int64_t LocalPrebufferController::getBufferedDurationMs() const { return 0; }

// No error code is returned and `fragment` stays untouched: a call here ends in the exception.
Error LocalPrebufferController::getFragment(int32_t /*index*/, Fragment::Ptr& /*fragment*/) {
  throw std::runtime_error("LocalPrebufferController should never call getFragment");
}

bool LocalPrebufferController::isBufferedToEnd() const { return true; }

// Without a manifest there is no length to report, so the answer is 0.
int64_t LocalPrebufferController::getPrefetchedDurationMs() const {
  return mManifest ? mManifest->getDurationMs() : 0;
}

bool LocalPrebufferController::holdsWholeSourceOpen() const { return true; }

void LocalPrebufferController::loadMoreIfNeeded() {}

void LocalPrebufferController::retryPendingFragment() {}

}  // namespace plenkor
