// One audio device.
#pragma once

#include "platform/audio/AudioResult.h"
#include "platform/audio/DeviceMixFormat.h"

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
  // A device with no format of its own (one that plays to nothing) takes
  // the offered one as its mix format for the clients activated from now
  // on, so that what is played to it is not converted; true when it did.
  // A device with a format of its own keeps it.
  virtual bool offerMixFormat(const DeviceMixFormat& /*format*/) { return false; }
};

}  // namespace plenkor
