/*
 * Gives MTSAttributes a defaulted destructor whose body is emitted here.
 */
#include <plenkor/MTSAttributes.h>

namespace plenkor {

MTSAttributes::~MTSAttributes() = default;

}  // namespace plenkor
