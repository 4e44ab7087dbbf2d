#include "platform/audio/AlsaHardwareParams.h"

#include "core/Log.h"
#include "platform/audio/MixFormatTraits.h"

#include <algorithm>
#include <cerrno>

extern "C" {
#include <alsa/asoundlib.h>
}

namespace plenkor {
namespace {

// The smallest buffer the stream asks of the device, in microseconds; a
// request for less (or for none) gets this. Music wants few wake-ups more
// than a short way to the speaker: every period wakes the render thread and,
// behind a sound server, the client library's thread too, and a larger
// buffer with a period of half of it wakes both far less often. Half a
// buffer left after each wake-up (100 ms) is also more time than a late
// wake-up on a loaded machine takes. A request for more is kept.
constexpr unsigned kLeastBufferMicros = 200000;
constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;

}  // namespace

AudioResult AlsaHardwareParams::probe(snd_pcm_t* pcm, const std::string& deviceName,
                                      DeviceMixFormat& mixFormat, int& sampleFormat) {
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_format_t chosen = SND_PCM_FORMAT_UNKNOWN;
  unsigned rate = kPreferredRate;
  unsigned channels = kPreferredChannels;
  int result = snd_pcm_hw_params_any(pcm, params);
  if (result >= 0)
    result = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (result >= 0) {
    for (snd_pcm_format_t format :
         {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S16_LE}) {
      if (snd_pcm_hw_params_test_format(pcm, params, format) == 0) {
        chosen = format;
        break;
      }
    }
    if (chosen == SND_PCM_FORMAT_UNKNOWN) result = -EINVAL;
  }
  if (result >= 0) result = snd_pcm_hw_params_set_format(pcm, params, chosen);
  if (result >= 0) result = snd_pcm_hw_params_set_channels_near(pcm, params, &channels);
  if (result >= 0) result = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr);
  if (result < 0 || channels == 0 || channels > 0xFFFF) {
    ENGINE_LOG(warning) << "ALSA device " << deviceName
                        << " offers no usable format: " << snd_strerror(result);
    return audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  if (channels > 2) {
    ENGINE_LOG(warning) << "ALSA device " << deviceName << " plays " << channels
                        << " channels; their order may differ from the stream's";
  }
  const bool isFloat = chosen == SND_PCM_FORMAT_FLOAT_LE;
  const uint16_t bits = chosen == SND_PCM_FORMAT_S16_LE ? 16 : 32;
  mixFormat = MixFormatTraits::makeExtensible(rate, static_cast<uint16_t>(channels), isFloat, bits);
  sampleFormat = static_cast<int>(chosen);
  return audio_result::kOk;
}

AudioResult AlsaHardwareParams::configure(snd_pcm_t* pcm, int sampleFormat,
                                          const DeviceMixFormat& mixFormat, int64_t bufferDuration,
                                          Buffering& buffering) {
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  int result = snd_pcm_hw_params_any(pcm, params);
  if (result >= 0)
    result = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (result >= 0)
    result = snd_pcm_hw_params_set_format(pcm, params, static_cast<snd_pcm_format_t>(sampleFormat));
  if (result >= 0) result = snd_pcm_hw_params_set_channels(pcm, params, mixFormat.channels);
  if (result >= 0) result = snd_pcm_hw_params_set_rate(pcm, params, mixFormat.samplesPerSec, 0);
  if (result < 0) return audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT;
  // 100-ns units to microseconds; a buffer the device cannot make keeps its own.
  const int64_t requestedMicros = bufferDuration / 10;
  unsigned bufferMicros =
      static_cast<unsigned>(std::clamp<int64_t>(requestedMicros, kLeastBufferMicros, 10'000'000));
  // Two periods a buffer: one fill a period, each of a whole period.
  unsigned periodMicros = bufferMicros / 2;
  snd_pcm_hw_params_set_buffer_time_near(pcm, params, &bufferMicros, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm, params, &periodMicros, nullptr);
  result = snd_pcm_hw_params(pcm, params);
  if (result < 0) {
    ENGINE_LOG(debug) << "ALSA hardware parameters refused: " << snd_strerror(result);
    return audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  snd_pcm_uframes_t bufferSize = 0;
  snd_pcm_uframes_t periodSize = 0;
  snd_pcm_hw_params_get_buffer_size(params, &bufferSize);
  snd_pcm_hw_params_get_period_size(params, &periodSize, nullptr);
  if (bufferSize == 0 || bufferSize > 0xFFFFFFFFu || periodSize == 0) {
    return audio_result::AUDCLNT_E_BUFFER_SIZE_ERROR;
  }
  buffering.canPause = snd_pcm_hw_params_can_pause(params) == 1;

  snd_pcm_sw_params_t* software;
  snd_pcm_sw_params_alloca(&software);
  result = snd_pcm_sw_params_current(pcm, software);
  if (result >= 0) result = snd_pcm_sw_params_set_avail_min(pcm, software, periodSize);
  // The stream starts once its buffer is full. The driver fills the whole
  // buffer with silence right before it starts the stream, so that is when
  // the driver starts it. A threshold beyond the buffer would keep the stream
  // from starting by itself, but a sound server behind ALSA reads it as "never
  // wait for data": when it runs dry (as a loaded server catching up does),
  // it plays on through silence and drops the frames that come for the time
  // it already played. With a threshold inside the buffer it waits for them.
  if (result >= 0) result = snd_pcm_sw_params_set_start_threshold(pcm, software, bufferSize);
  if (result >= 0) result = snd_pcm_sw_params_set_stop_threshold(pcm, software, bufferSize);
  if (result >= 0) result = snd_pcm_sw_params(pcm, software);
  if (result >= 0) result = snd_pcm_prepare(pcm);
  if (result < 0) return audio_result::fromErrno(-result);

  buffering.bufferFrames = static_cast<uint32_t>(bufferSize);
  buffering.periodFrames = periodSize;
  return audio_result::kOk;
}

}  // namespace plenkor
