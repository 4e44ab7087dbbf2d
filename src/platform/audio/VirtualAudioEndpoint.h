// One simulated device of a VirtualAudioSystem.
#pragma once

#include "platform/audio/AudioEndpoint.h"

#include <memory>
#include <string>

namespace plenkor {

class VirtualAudioSystem;

class VirtualAudioEndpoint : public AudioEndpoint {
 public:
  VirtualAudioEndpoint(std::shared_ptr<VirtualAudioSystem> system, std::string id);

  std::string getId() const override { return mId; }
  AudioResult activate(std::shared_ptr<AudioClient>& client) override;
  // Taken when the system's devices follow what is played to them.
  bool offerMixFormat(const DeviceMixFormat& format) override;

 private:
  std::shared_ptr<VirtualAudioSystem> mSystem;
  std::string mId;
};

}  // namespace plenkor
