// The metrics record of one HTTP attempt that timed out inside the transport.
#pragma once

#include "metrics/FlexEvent.h"

namespace plenkor {

// "PlenkorHTTPClientInternalTimeout", with no attributes of its own; one per
// timed-out attempt, retried or not.
class HTTPClientInternalTimeout : public FlexEvent {
 public:
  HTTPClientInternalTimeout();
};

}  // namespace plenkor
