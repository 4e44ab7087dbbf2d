// Chooses the audio devices the engine plays to, from the environment
// variable PLENKOR_AUDIO_DEVICE:
//   null          a device that plays in real time and keeps nothing
//   wav:PATH      the same, appending everything played to the WAV file PATH
//   wav-fast:PATH the WAV device playing as fast as frames arrive
//   alsa[:NAME]   the ALSA PCM NAME ("default" when no name is given)
// Unset (or empty): ALSA's default device when it opens, else null.
#pragma once

#include <memory>
#include <string>

namespace plenkor {

class AudioDeviceEnumerator;

class AudioDeviceBackend {
 public:
  enum class Kind { kAutomatic, kNull, kWav, kWavFast, kAlsa };

  struct Choice {
    Kind kind = Kind::kAutomatic;
    std::string argument;  // the WAV path or the ALSA device name
    bool recognised = true;
  };

  static constexpr const char* kEnvironmentVariable = "PLENKOR_AUDIO_DEVICE";

  // Reads a value of the variable; null gives the automatic choice.
  static Choice parse(const char* text);

  // A new enumerator for the chosen devices. Null when the ALSA device named
  // by the variable does not open.
  static std::shared_ptr<AudioDeviceEnumerator> createEnumerator();
};

}  // namespace plenkor
