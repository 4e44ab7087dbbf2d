/*
 * Takes over the message and owns it, so what() stays valid while the exception lives.
 */
#include "config/BelvoException.h"

#include <utility>

namespace plenkor {

BelvoException::BelvoException(std::string message) : mMessage(std::move(message)) {}

const char* BelvoException::what() const noexcept { return mMessage.c_str(); }

}  // namespace plenkor
