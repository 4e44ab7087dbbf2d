/*
 * Takes the default render endpoint through a fixed sequence: offer a format, activate the client,
 * initialise it, then fetch the interfaces that hang off it and attach the buffer event. The offer
 * comes from mixFormatFor, which the driver calls beforehand with the format of the source.
 * negotiateFormat initialises the client in whatever format it reports, so a refused offer still
 * leads to a usable session. Results go straight into the caller's Session, and an error returns
 * at once without undoing earlier steps; release does that.
 */
#include "audio/AudioDeviceOpener.h"

#include "audio/AudioOutputFormatProviderImpl.h"
#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "platform/audio/AudioClient.h"
#include "platform/audio/AudioDeviceEnumerator.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/AudioSessionControl.h"
#include "platform/audio/MixFormatTraits.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

#include <stdexcept>
#include <utility>

namespace plenkor {
namespace {

// The device layer counts buffer durations in 100-nanosecond units.
constexpr int64_t kHundredNanosPerMilli = 10'000;

}  // namespace

// Gives the source's rate, channel count and packed sample type as an extensible format. Planar
// float in stereo at 44100 Hz becomes interleaved 32-bit float, 2 channels, 44100 Hz.
std::optional<DeviceMixFormat> AudioDeviceOpener::mixFormatFor(
    const AudioDriver::AudioFormat& source) {
  constexpr uint64_t kHighestRate = 768'000;
  // The speakers a mix format's mask can name, at the same bits as FFmpeg's.
  constexpr uint64_t kKnownSpeakers = 0xFFF;
  // These bounds also keep the narrowing casts of rate and channel count below lossless.
  if (!source.isValid() || source.sampleRate > kHighestRate || source.channelCount == 0 ||
      source.channelCount > 8) {
    return std::nullopt;
  }
  bool isFloat = false;
  uint16_t bits = 0;
  // Planar types are folded into their packed twins first, so one case serves both; a value FFmpeg
  // does not know ends in the default branch.
  switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(source.sampleFormat))) {
    case AV_SAMPLE_FMT_U8:
      bits = 8;
      break;
    case AV_SAMPLE_FMT_S16:
      bits = 16;
      break;
    case AV_SAMPLE_FMT_S32:
      bits = 32;
      break;
    case AV_SAMPLE_FMT_FLT:
      isFloat = true;
      bits = 32;
      break;
    default:
      // Doubles and 64-bit integers are converted whatever the device.
      return std::nullopt;
  }
  DeviceMixFormat format =
      MixFormatTraits::makeExtensible(static_cast<uint32_t>(source.sampleRate),
                                      static_cast<uint16_t>(source.channelCount), isFloat, bits);
  const uint64_t layout = source.channelLayout;
  // The source's layout replaces the mask from makeExtensible only if its bits are all known
  // speakers and name exactly as many as there are channels. 0x3F with 6 channels is taken; 0x3F
  // with 2 channels is not, as 6 bits cannot describe 2 channels.
  if (layout != 0 && (layout & ~kKnownSpeakers) == 0 &&
      static_cast<uint32_t>(__builtin_popcountll(layout)) == source.channelCount) {
    format.channelMask = static_cast<uint32_t>(layout);
  }
  return format;
}

Error AudioDeviceOpener::open(AudioDeviceEnumerator& enumerator,
                              const std::shared_ptr<AudioEvent>& bufferEvent,
                              const std::optional<DeviceMixFormat>& offered,
                              AudioSessionEvents& events, Session& session,
                              std::shared_ptr<AudioOutputFormatProvider>& provider) {
  std::shared_ptr<AudioEndpoint> device;
  AudioResult result =
      enumerator.getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, device);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to get the audio device : " << audio_result::name(result);
    return Error::kAudioDeviceUnavailable;
  }
  session.deviceId = device->getId();
  // The answer is ignored on purpose: negotiateFormat reads back the format the client really has,
  // so a refusal is no error.
  if (offered) device->offerMixFormat(*offered);
  result = device->activate(session.audioClient);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to activate the audio client : " << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  DeviceMixFormat& mixFormat = session.mixFormat;
  // mixFormat refers into the session, so the negotiated format is stored there directly. The
  // failure has already been logged inside.
  if (audio_result::failed(negotiateFormat(*session.audioClient, mixFormat))) {
    return Error::kAudioDriverFailure;
  }
  result = session.audioClient->getRenderClient(session.renderClient);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to get the audio render client : " << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  result = session.audioClient->getSimpleAudioVolume(session.volumeControl);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to get the volume client : " << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  result = session.audioClient->getSessionControl(session.sessionControl);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to get the audio session control client : "
                      << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  result = session.sessionControl->registerAudioSessionNotification(&events);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to register audio session notification handler : "
                      << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  // Set only once registration has succeeded, because release unregisters on this flag. From here
  // on the session control has a plain pointer to events, which must stay alive until it is
  // unregistered.
  session.sessionEventsRegistered = true;
  // Goes with the kEventCallback flag that negotiateFormat initialised the client with.
  result = session.audioClient->setEventHandle(bufferEvent);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error)
        << "failed to set the event signaled when an audio buffer is ready to be processed : "
        << audio_result::name(result);
    return Error::kAudioDriverFailure;
  }
  auto opened = std::make_shared<AudioOutputFormatProviderImpl>(mixFormat);
  const std::optional<AudioOutputFormat> format = opened->getOutputFormat();
  // Without an output format the engine cannot fill the device; the mix
  // format's own channel count keeps the frame check meaningful.
  session.channelCount =
      format ? format->getChannelCount() : static_cast<int32_t>(mixFormat.channels);
  // When the conversion throws, renderFormat keeps the value it had on entry, the default one for
  // the fresh sessions the driver passes in.
  if (format) {
    try {
      const AudioDriver::AudioFormat rendered = AudioDriver::AudioFormat::fromOutputFormat(*format);
      session.renderFormat = AudioDriver::RenderFormat{static_cast<uint32_t>(rendered.sampleRate),
                                                       rendered.sampleFormat};
    } catch (const std::out_of_range&) {
      // Not a format the engine fills; the channel count alone is checked.
    }
  }
  // Handed over only after the last step that can fail, so a failed opening leaves the caller's
  // provider untouched.
  provider = std::move(opened);
  ENGINE_LOG(info) << " The audio output format is "
                   << (format ? format->toString() : std::string("none"));
  return Error::kNoError;
}

// Reads the client's format, checks it and initialises the client with it. mixFormat may already
// be filled in when a later step fails.
AudioResult AudioDeviceOpener::negotiateFormat(AudioClient& client, DeviceMixFormat& mixFormat) {
  AudioResult result = client.getMixFormat(mixFormat);
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to get the audio format : " << audio_result::name(result);
    return result;
  }
  result = client.isFormatSupported(AudioShareMode::kShared, mixFormat);
  if (result == audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT) {
    const bool extensible = mixFormat.formatTag == DeviceMixFormat::kTagExtensible;
    // Bytes per frame: 2 channels of 16 bits give 4, which at 48000 Hz is logged as 192000 bytes
    // per second. That product is computed in 64 bits so that it cannot wrap.
    const uint32_t blockAlign =
        static_cast<uint32_t>(mixFormat.channels) * mixFormat.bitsPerSample / 8;
    ENGINE_LOG(error) << "The audio format was not supported : " << audio_result::name(result)
                      << " cbsize: " << (extensible ? 22 : 0) << " nAvgBytesPerSec: "
                      << static_cast<uint64_t>(mixFormat.samplesPerSec) * blockAlign
                      << " nBlockAlign: " << blockAlign << " nChannels: " << mixFormat.channels
                      << " nSamplesPerSec: " << mixFormat.samplesPerSec
                      << " wBitsPerSample: " << mixFormat.bitsPerSample
                      << " wFormatTag: " << mixFormat.formatTag;
    return result;
  }
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "The audio format was not supported  : " << audio_result::name(result);
    return result;
  }
  // Milliseconds to device units: a setting of 50 gives 500,000. Widening before the
  // multiplication avoids 32-bit overflow.
  const int64_t bufferDuration =
      static_cast<int64_t>(settings::kAudioDriverLatencyMS.get()) * kHundredNanosPerMilli;
  const uint32_t streamFlags = audio_stream_flags::kEventCallback | audio_stream_flags::kNoPersist;
  result = client.initialize(AudioShareMode::kShared, streamFlags, bufferDuration, 0, mixFormat);
  // The format can still be refused here after passing the check above. The second attempt differs
  // only in asking for no particular buffer duration; other errors are not retried.
  if (result == audio_result::AUDCLNT_E_UNSUPPORTED_FORMAT) {
    result = client.initialize(AudioShareMode::kShared, streamFlags, 0, 0, mixFormat);
  }
  if (audio_result::failed(result)) {
    ENGINE_LOG(error) << "failed to initialize the audio client : " << audio_result::name(result);
  }
  return result;
}

// Unregisters first, since emptying the session drops the control needed for it. An empty or
// partly opened session is accepted, and a second call finds nothing to unregister. events must be
// the object given to open.
void AudioDeviceOpener::release(Session& session, AudioSessionEvents& events) {
  if (session.sessionControl && session.sessionEventsRegistered) {
    session.sessionControl->unregisterAudioSessionNotification(&events);
  }
  session = Session();
}

}  // namespace plenkor
