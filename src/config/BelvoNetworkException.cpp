/*
 * Hands the given message unchanged to the BelvoException base class.
 */
#include "config/BelvoNetworkException.h"

#include <utility>

namespace plenkor {

BelvoNetworkException::BelvoNetworkException(std::string message)
    : BelvoException(std::move(message)) {}

}  // namespace plenkor
