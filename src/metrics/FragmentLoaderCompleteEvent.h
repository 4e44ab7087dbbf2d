// "FragmentLoader.OnComplete": published by the fragment loaders once per
// successful fragment response.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <chrono>
#include <cstdint>

namespace plenkor {

// (steady-clock time of the response, its duration ms, bytes received).
using FragmentLoaderCompleteEvent =
    EventDefinition<EventNames::kFragmentLoaderOnComplete, std::chrono::steady_clock::time_point,
                    int64_t, uint64_t>;

}  // namespace plenkor
