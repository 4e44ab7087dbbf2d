/*
 * Gives the host's metrics listener interface its out-of-line default destructor.
 */
#include <plenkor/MetricsListener.h>

namespace plenkor {

MetricsListener::~MetricsListener() = default;

}  // namespace plenkor
