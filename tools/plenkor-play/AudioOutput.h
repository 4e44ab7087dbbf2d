// The audio output plenkor-play gives the engine, decided before the player
// is made so that the program can say which one it is: the device named by
// --device or by PLENKOR_AUDIO_DEVICE, else the ALSA default device when it
// opens, else the null device.
#pragma once

#include <optional>
#include <string>

namespace plenkor {
namespace play {

class AudioOutput {
 public:
  static constexpr const char* kEnvironmentVariable = "PLENKOR_AUDIO_DEVICE";

  // Whether PLENKOR_AUDIO_DEVICE understands the value: alsa, alsa:NAME,
  // null, wav:PATH or wav-fast:PATH.
  static bool isKnownDevice(const std::string& value);

  // The output for the device asked for (empty: choose one). Empty, with
  // `error` set, when a WAV file is asked for that cannot be written. A
  // `notice` is set when PLENKOR_AUDIO_DEVICE names no known device and the
  // output was chosen instead.
  static std::optional<AudioOutput> choose(const std::string& requested, std::string& error,
                                           std::string& notice);

  // The value for PLENKOR_AUDIO_DEVICE.
  const std::string& device() const { return mDevice; }
  // What the "output: ..." line says, e.g. "ALSA default".
  const std::string& description() const { return mDescription; }

  // For an ALSA device that does not open now: ALSA's own reason. Empty for
  // other outputs, and when the device opens.
  std::string openFailure() const;

  // Hands the choice to the engine (through PLENKOR_AUDIO_DEVICE).
  void apply() const;

 private:
  AudioOutput(std::string device, std::string description)
      : mDevice(std::move(device)), mDescription(std::move(description)) {}

  std::string mDevice;
  std::string mDescription;
};

}  // namespace play
}  // namespace plenkor
