/*
 * Gives the listener's defaulted destructor a definition outside its header.
 */
#include <plenkor/ConcurrencyListener.h>

namespace plenkor {

ConcurrencyListener::~ConcurrencyListener() = default;

}  // namespace plenkor
