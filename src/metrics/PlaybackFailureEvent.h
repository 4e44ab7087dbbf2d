// The metrics record of a track that failed while it played.
#pragma once

#include "core/Error.h"
#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

// "PlenkorPlaybackFailure": "flexStr1" the text (the failed track's URI
// scheme), "flexStr2"/"flexStr3" the error's code and scope names, "flexNum1"
// the error's detail value.
class PlaybackFailureEvent : public FlexEvent {
 public:
  PlaybackFailureEvent(const std::string& text, const Error& error);
};

}  // namespace plenkor
