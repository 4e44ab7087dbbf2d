/*
 * Keeps one device format as plain values, with the channel count worked out once from the layout
 * mask so that the two agree, and compares formats value by value.
 */
#include "decode/AudioOutputFormat.h"

#include "decode/ChannelLayoutMask.h"

namespace plenkor {

AudioOutputFormat::AudioOutputFormat(int64_t sampleRate, uint64_t channelLayout,
                                     AudioSampleFormat sampleFormat)
    : mSampleRate(sampleRate),
      mChannelLayout(channelLayout),
      mSampleFormat(sampleFormat),
      mChannelCount(channelCountOfMask(channelLayout)) {}

AudioOutputFormat::~AudioOutputFormat() = default;

// Formats that differ only in sample format print the same text, so equality needs operator==. A
// stereo mask of 3 prints as "channelLayout: 3 channelCount: 2".
std::string AudioOutputFormat::toString() const {
  return "sampleRate: " + std::to_string(mSampleRate) +
         " channelLayout: " + std::to_string(mChannelLayout) +
         " channelCount: " + std::to_string(mChannelCount);
}

bool operator==(const AudioOutputFormat& lhs, const AudioOutputFormat& rhs) {
  return lhs.getChannelCount() == rhs.getChannelCount() &&
         lhs.getChannelLayout() == rhs.getChannelLayout() &&
         lhs.getSampleFormat() == rhs.getSampleFormat() &&
         lhs.getSampleRate() == rhs.getSampleRate();
}

bool operator!=(const AudioOutputFormat& lhs, const AudioOutputFormat& rhs) {
  return !(lhs == rhs);
}

}  // namespace plenkor
