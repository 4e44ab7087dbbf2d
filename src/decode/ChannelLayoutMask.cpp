/*
 * Converts between channel counts, FFmpeg layouts and 64-bit masks, with 0 standing for no mask.
 */
#include "decode/ChannelLayoutMask.h"

#include <bitset>

namespace plenkor {

uint64_t defaultChannelLayoutMask(int channelCount) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channelCount);
  const uint64_t mask = channelLayoutMask(layout);
  av_channel_layout_uninit(&layout);
  return mask;
}

// The order is tested first because u is a union that holds a mask only in native order.
uint64_t channelLayoutMask(const AVChannelLayout& layout) {
  return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

int32_t channelCountOfMask(uint64_t mask) {
  return static_cast<int32_t>(std::bitset<64>(mask).count());
}

}  // namespace plenkor
