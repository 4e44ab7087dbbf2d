// "Track.FragmentChanged": published by a track each time its reader
// announces a fragment.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>
#include <vector>

namespace plenkor {

// (sequence id, fragment index, fragment count, caused by a seek, moved to a
// new fragment, decoder bit rate, variant bandwidths, the fragment's quality).
using TrackFragmentChangedEvent =
    EventDefinition<EventNames::kTrackFragmentChanged, int32_t, uint32_t, uint32_t, bool, bool,
                    int32_t, std::vector<int32_t>, PlayerAudioQuality>;

}  // namespace plenkor
