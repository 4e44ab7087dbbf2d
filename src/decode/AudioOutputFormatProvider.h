// Source of the output format of one device session.
#pragma once

#include "decode/AudioOutputFormat.h"

#include <optional>

namespace plenkor {

class AudioOutputFormatProvider {
 public:
  virtual ~AudioOutputFormatProvider() = default;

  // None when the device's format is not one the engine can drive.
  virtual std::optional<AudioOutputFormat> getOutputFormat() const = 0;
};

}  // namespace plenkor
