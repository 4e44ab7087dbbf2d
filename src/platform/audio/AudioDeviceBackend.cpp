#include "platform/audio/AudioDeviceBackend.h"

#include "core/Log.h"
#include "platform/audio/AlsaAudioEnumerator.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <cstdlib>
#include <utility>

namespace plenkor {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::shared_ptr<AudioDeviceEnumerator> makeVirtual(const std::string& wavPath, bool freeRunning) {
  VirtualAudioSystem::Options options;
  options.wavPath = wavPath;
  options.freeRunning = freeRunning;
  // A device that plays in real time costs what music needs; one that plays
  // as fast as frames come wakes when they come, whatever its period.
  if (!freeRunning) options = VirtualAudioSystem::forMusic(std::move(options));
  // The null device has no rate of its own: it plays each track as it is
  // decoded, with nothing resampled. A file keeps the format it was asked
  // for, which is what its reader counts on.
  options.followsOfferedFormat = wavPath.empty();
  return VirtualAudioSystem::create(std::move(options));
}

}  // namespace

AudioDeviceBackend::Choice AudioDeviceBackend::parse(const char* text) {
  Choice choice;
  if (text == nullptr || *text == '\0') return choice;
  const std::string value(text);
  if (value == "null") {
    choice.kind = Kind::kNull;
  } else if (startsWith(value, "wav:") && value.size() > 4) {
    choice.kind = Kind::kWav;
    choice.argument = value.substr(4);
  } else if (startsWith(value, "wav-fast:") && value.size() > 9) {
    choice.kind = Kind::kWavFast;
    choice.argument = value.substr(9);
  } else if (value == "alsa") {
    choice.kind = Kind::kAlsa;
    choice.argument = "default";
  } else if (startsWith(value, "alsa:") && value.size() > 5) {
    choice.kind = Kind::kAlsa;
    choice.argument = value.substr(5);
  } else {
    choice.recognised = false;
  }
  return choice;
}

std::shared_ptr<AudioDeviceEnumerator> AudioDeviceBackend::createEnumerator() {
  const char* text = std::getenv(kEnvironmentVariable);
  const Choice choice = parse(text);
  if (!choice.recognised) {
    ENGINE_LOG(warning) << kEnvironmentVariable << " is not a known audio device: " << text;
  }
  switch (choice.kind) {
    case Kind::kNull:
      return makeVirtual(std::string(), false);
    case Kind::kWav:
      return makeVirtual(choice.argument, false);
    case Kind::kWavFast:
      return makeVirtual(choice.argument, true);
    case Kind::kAlsa:
      // Asked for by name, the device must open now: a host that cannot be
      // heard learns it from init, instead of waiting for audio for ever.
      if (!AlsaAudioEnumerator::canOpen(choice.argument)) {
        ENGINE_LOG(error) << "The ALSA device " << choice.argument << " cannot be opened";
        return nullptr;
      }
      return std::make_shared<AlsaAudioEnumerator>(choice.argument);
    case Kind::kAutomatic:
      break;
  }
  if (AlsaAudioEnumerator::canOpen("default")) {
    ENGINE_LOG(info) << "Audio output: ALSA default device";
    return std::make_shared<AlsaAudioEnumerator>("default");
  }
  ENGINE_LOG(info) << "Audio output: no ALSA device opens; playing to the null device";
  return makeVirtual(std::string(), false);
}

}  // namespace plenkor
