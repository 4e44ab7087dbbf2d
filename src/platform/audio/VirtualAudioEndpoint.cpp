/*
 * Opens streams on one device id, which it looks up in the system at each call rather than keeping
 * a format of its own.
 */
#include "platform/audio/VirtualAudioEndpoint.h"

#include "platform/audio/VirtualAudioClient.h"
#include "platform/audio/VirtualAudioSystem.h"

namespace plenkor {

VirtualAudioEndpoint::VirtualAudioEndpoint(std::shared_ptr<VirtualAudioSystem> system,
                                           std::string id)
    : mSystem(std::move(system)), mId(std::move(id)) {}

AudioResult VirtualAudioEndpoint::activate(std::shared_ptr<AudioClient>& client) {
  if (AudioResult failure = mSystem->takeFailure("activate"); audio_result::failed(failure)) {
    return failure;
  }
  auto stream = VirtualAudioClient::create(mSystem, mSystem->formatOf(mId));
  // The system holds the stream only weakly, so the caller's reference decides how long it lives.
  mSystem->addStream(stream);
  client = std::move(stream);
  return audio_result::kOk;
}

bool VirtualAudioEndpoint::offerMixFormat(const DeviceMixFormat& format) {
  return mSystem->offerMixFormat(mId, format);
}

}  // namespace plenkor
