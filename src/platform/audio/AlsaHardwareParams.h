// Agrees with an ALSA playback device on how it is fed: the format it plays
// best when it is opened (32-bit float, else signed 32-bit, else signed
// 16-bit; stereo at 48 kHz where it can), then, when the stream is
// initialised, the buffer and period it runs with and the thresholds that
// start and stop it. The caller silences ALSA's own complaints around both.
#pragma once

#include "platform/audio/AudioResult.h"
#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>
#include <string>

typedef struct _snd_pcm snd_pcm_t;  // NOLINT(modernize-use-using): ALSA's own declaration

namespace plenkor {

class AlsaHardwareParams {
 public:
  // What the device runs with once initialised.
  struct Buffering {
    uint32_t bufferFrames = 0;
    uint64_t periodFrames = 0;
    // The device pauses where it is.
    bool canPause = false;
  };

  // The format `pcm` (opened as `deviceName`) plays best, as a mix format,
  // and its ALSA sample format (snd_pcm_format_t).
  static AudioResult probe(snd_pcm_t* pcm, const std::string& deviceName,
                           DeviceMixFormat& mixFormat, int& sampleFormat);
  // Sets `pcm` up in `mixFormat` (`sampleFormat` as probe gave it) with a
  // buffer of `bufferDuration` 100-ns units where it can, and prepares it.
  static AudioResult configure(snd_pcm_t* pcm, int sampleFormat, const DeviceMixFormat& mixFormat,
                               int64_t bufferDuration, Buffering& buffering);
};

}  // namespace plenkor
