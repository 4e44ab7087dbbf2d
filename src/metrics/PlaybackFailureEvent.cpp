/*
 * Leaves text, code and scope to setErrorSlots, as TrackInitFailedEvent does, then adds the detail
 * as a number.
 */
#include "metrics/PlaybackFailureEvent.h"

#include "metrics/ErrorSlots.h"

namespace plenkor {

PlaybackFailureEvent::PlaybackFailureEvent(const std::string& text, const Error& error)
    : FlexEvent("PlenkorPlaybackFailure") {
  setErrorSlots(*this, text, error);
  setFlexNum1(static_cast<double>(error.getDetail()));
}

}  // namespace plenkor
