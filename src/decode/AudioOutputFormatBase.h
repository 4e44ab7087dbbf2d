// Common base of the device output formats.
#pragma once

namespace plenkor {

class AudioOutputFormatBase {
 public:
  AudioOutputFormatBase() = default;
  AudioOutputFormatBase(const AudioOutputFormatBase&) = default;
  AudioOutputFormatBase& operator=(const AudioOutputFormatBase&) = default;
  virtual ~AudioOutputFormatBase() = default;
};

}  // namespace plenkor
