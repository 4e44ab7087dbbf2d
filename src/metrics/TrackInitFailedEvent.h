// The metrics record of a track that failed to initialise.
#pragma once

#include "core/Error.h"
#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

// "PlenkorTrackInitFailed": "flexStr1" the text (the track's URI scheme),
// "flexStr2"/"flexStr3" the error's code and scope names; no number.
class TrackInitFailedEvent : public FlexEvent {
 public:
  TrackInitFailedEvent(const std::string& text, const Error& error);
};

}  // namespace plenkor
