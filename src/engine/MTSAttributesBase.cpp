/*
 * Gives MTSAttributesBase a defaulted destructor whose body is emitted here.
 */
#include <plenkor/MTSAttributesBase.h>

namespace plenkor {

MTSAttributesBase::~MTSAttributesBase() = default;

}  // namespace plenkor
