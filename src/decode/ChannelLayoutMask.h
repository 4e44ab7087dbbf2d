// Channel layouts as 64-bit FFmpeg masks, the form our records carry.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace plenkor {

// FFmpeg's default layout for a channel count; 0 when it has none.
uint64_t defaultChannelLayoutMask(int channelCount);

// The mask of a layout in FFmpeg's native order; 0 for any other order
// (unspecified, custom, ambisonic), which no mask describes.
uint64_t channelLayoutMask(const AVChannelLayout& layout);

// The number of channels in a mask.
int32_t channelCountOfMask(uint64_t mask);

}  // namespace plenkor
