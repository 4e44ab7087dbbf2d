// One audio device.
#pragma once

#include "platform/audio/AudioResult.h"

#include <memory>
#include <string>

namespace plenkor {

class AudioClient;

class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;

  virtual std::string getId() const = 0;
  // A new, not yet initialised client of the device.
  virtual AudioResult activate(std::shared_ptr<AudioClient>& client) = 0;
};

}  // namespace plenkor
