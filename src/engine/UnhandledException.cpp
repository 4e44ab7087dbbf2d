/*
 * Builds a metrics event under a fixed name; only its two texts vary.
 */
#include "engine/UnhandledException.h"

namespace plenkor {

UnhandledException::UnhandledException(const std::string& what, const std::string& poolName)
    : FlexEvent("PlenkorUnhandledException") {
  setFlexStr1(what);
  setFlexStr2(poolName);
}

}  // namespace plenkor
