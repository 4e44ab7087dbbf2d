// The module's clock: the UTC wall clock in milliseconds.
#pragma once

#include "platform/drm/Cdm.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace plenkor {

class WidevineClock : public cdm::IClock {
 public:
  // Milliseconds since 1970-01-01 00:00:00 UTC.
  using Source = std::function<int64_t()>;

  // An empty source reads the system's wall clock.
  explicit WidevineClock(Source source = Source()) : mSource(std::move(source)) {}

  int64_t now() override;

 private:
  Source mSource;
};

}  // namespace plenkor
