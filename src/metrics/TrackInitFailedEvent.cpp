/*
 * Leaves the slots to setErrorSlots and, unlike PlaybackFailureEvent, adds no number.
 */
#include "metrics/TrackInitFailedEvent.h"

#include "metrics/ErrorSlots.h"

namespace plenkor {

TrackInitFailedEvent::TrackInitFailedEvent(const std::string& text, const Error& error)
    : FlexEvent("PlenkorTrackInitFailed") {
  setErrorSlots(*this, text, error);
}

}  // namespace plenkor
