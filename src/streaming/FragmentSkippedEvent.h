// The metrics event of a segment passed over because it could not be built.
#pragma once

#include "core/Error.h"
#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

// "PlenkorFragmentSkipped" with the track's URI scheme, the error, the
// fragment's index and the audio skipped in ms.
class FragmentSkippedEvent : public FlexEvent {
 public:
  FragmentSkippedEvent(const std::string& scheme, const Error& error, int32_t index,
                       int64_t skippedMs);
};

}  // namespace plenkor
