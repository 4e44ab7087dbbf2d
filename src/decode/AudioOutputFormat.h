// The format the audio device is driven in.
#pragma once

#include "decode/AudioOutputFormatBase.h"
#include "decode/AudioSampleFormat.h"

#include <cstdint>
#include <string>

namespace plenkor {

// Made from the device's mix format each time the device is opened; the
// filter graph converts every track to it so the render thread only copies.
class AudioOutputFormat : public AudioOutputFormatBase {
 public:
  // The channel count is the number of channels in the layout.
  AudioOutputFormat(int64_t sampleRate, uint64_t channelLayout, AudioSampleFormat sampleFormat);
  AudioOutputFormat(const AudioOutputFormat&) = default;
  AudioOutputFormat& operator=(const AudioOutputFormat&) = default;
  ~AudioOutputFormat() override;

  int64_t getSampleRate() const { return mSampleRate; }
  // FFmpeg channel-layout bit mask.
  uint64_t getChannelLayout() const { return mChannelLayout; }
  AudioSampleFormat getSampleFormat() const { return mSampleFormat; }
  int32_t getChannelCount() const { return mChannelCount; }

  // "sampleRate: <rate> channelLayout: <mask> channelCount: <count>", all
  // decimal; the sample format is not printed.
  std::string toString() const;

 private:
  int64_t mSampleRate;
  uint64_t mChannelLayout;
  AudioSampleFormat mSampleFormat;
  int32_t mChannelCount;
};

bool operator==(const AudioOutputFormat& lhs, const AudioOutputFormat& rhs);
bool operator!=(const AudioOutputFormat& lhs, const AudioOutputFormat& rhs);

}  // namespace plenkor
