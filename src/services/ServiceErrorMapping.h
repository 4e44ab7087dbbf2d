// The locator service's status words for an engine error.
#pragma once

#include "core/Error.h"

#include <string>

namespace plenkor {

// "SUCCESS", "INTERNAL_ERROR", the "VALIDATION_ERROR, ..." and
// "ELIGIBILITY_ERROR, ..." words and "ACCOUNT_NOT_FOUND" for the codes that
// have them; for any other code the error's own text.
std::string mapVexlStatus(const Error& error);

}  // namespace plenkor
