/*
 * Holds the out-of-line, defaulted destructor of the base class that notifiers derive from.
 */
#include <plenkor/NetworkReachabilityNotifier.h>

namespace plenkor {

NetworkReachabilityNotifier::~NetworkReachabilityNotifier() = default;

}  // namespace plenkor
