// The module's clock: the engine clock's UTC wall time in milliseconds.
#pragma once

#include "core/Clock.h"
#include "platform/drm/Cdm.h"

#include <cstdint>

namespace plenkor {

class WidevineClock : public cdm::IClock {
 public:
  // The clock must outlive this.
  explicit WidevineClock(const Clock& clock = systemClock()) : mClock(clock) {}

  // Milliseconds since 1970-01-01 00:00:00 UTC.
  int64_t now() override;

 private:
  const Clock& mClock;
};

}  // namespace plenkor
