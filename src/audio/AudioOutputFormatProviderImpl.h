// The output format derived from a device's mix format.
#pragma once

#include "decode/AudioOutputFormat.h"
#include "decode/AudioOutputFormatProvider.h"
#include "decode/AudioSampleFormat.h"
#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>
#include <optional>

namespace plenkor {

// Computed once at construction and never changed, so it may be read from
// any thread. The driver makes a new one each time it opens the device.
class AudioOutputFormatProviderImpl : public AudioOutputFormatProvider {
 public:
  explicit AudioOutputFormatProviderImpl(const DeviceMixFormat& mixFormat);

  std::optional<AudioOutputFormat> getOutputFormat() const override;

  // The speaker positions the mask names, as an FFmpeg channel-layout mask;
  // positions beyond the top centre speaker are dropped.
  static uint64_t channelLayoutFromMask(uint32_t speakerMask);

 private:
  static std::optional<AudioOutputFormat> detectFormat(const DeviceMixFormat& mixFormat);
  static AudioSampleFormat detectSampleFormat(const DeviceMixFormat& mixFormat);
  static uint64_t detectChannelLayout(const DeviceMixFormat& mixFormat);

  const std::optional<AudioOutputFormat> mFormat;
};

}  // namespace plenkor
