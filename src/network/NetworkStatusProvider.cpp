/*
 * Holds the out-of-line, defaulted destructor of the base class that providers derive from.
 */
#include <plenkor/NetworkStatusProvider.h>

namespace plenkor {

NetworkStatusProvider::~NetworkStatusProvider() = default;

}  // namespace plenkor
