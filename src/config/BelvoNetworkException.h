// A query of the remote-configuration service that failed: the manager reports
// it to its callback as a failed sync instead of letting it pass.
#pragma once

#include "config/BelvoException.h"

#include <string>

namespace plenkor {

class BelvoNetworkException : public BelvoException {
 public:
  explicit BelvoNetworkException(std::string message);
};

}  // namespace plenkor
