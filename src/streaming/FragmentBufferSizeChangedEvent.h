// "FragmentBuffer.SizeChanged": (track sequence id, buffered end in ms).
// Published by FragmentBuffer on every change of its contents; the playback
// engine subscribes.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <cstdint>

namespace plenkor {

using FragmentBufferSizeChangedEvent =
    EventDefinition<EventNames::kFragmentBufferSizeChanged, int32_t, int64_t>;

}  // namespace plenkor
