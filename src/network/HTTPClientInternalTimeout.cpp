/*
 * Fixes the name this FlexEvent is created with, PlenkorHTTPClientInternalTimeout.
 */
#include "network/HTTPClientInternalTimeout.h"

namespace plenkor {

HTTPClientInternalTimeout::HTTPClientInternalTimeout() : FlexEvent("PlenkorHTTPClientInternalTimeout") {}

}  // namespace plenkor
