// The module's clock: the UTC wall clock in milliseconds.
#pragma once

#include "platform/drm/Cdm.h"

namespace plenkor {

class WidevineClock : public cdm::IClock {
 public:
  int64_t now() override;
};

}  // namespace plenkor
