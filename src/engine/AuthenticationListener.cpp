/*
 * Defines the listener's destructor out of line, with the compiler's default body.
 */
#include <plenkor/AuthenticationListener.h>

namespace plenkor {

AuthenticationListener::~AuthenticationListener() = default;

}  // namespace plenkor
