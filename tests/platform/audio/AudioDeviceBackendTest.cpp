/*
 * Checks how a text setting picks the audio devices, and how result codes turn into names. The
 * parsing test works on strings alone, while the two tests after it set an environment variable,
 * create an enumerator and look at its concrete type or question its default endpoint. The
 * environment belongs to the whole process, so both of them also unset the variable, and a later
 * test starts without a choice.
 */
#include "platform/audio/AudioDeviceBackend.h"

#include "platform/audio/AlsaAudioEnumerator.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/MixFormatTraits.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace plenkor {
namespace {

TEST(AudioDeviceBackend, ParsesTheDeviceVariable) {
  using Kind = AudioDeviceBackend::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* argument;
    bool recognised;
  };
  // The argument is all that follows the first colon, so paths and ALSA names may hold colons
  // themselves. A bare "alsa" gets the argument "default", while "wav:" without a path is refused.
  // Refused text also gives kAutomatic, so recognised is what tells it from an unset or empty
  // variable. Case matters: "NULL" is not "null".
  const Case cases[] = {
      {nullptr, Kind::kAutomatic, "", true},
      {"", Kind::kAutomatic, "", true},
      {"null", Kind::kNull, "", true},
      {"wav:/tmp/out.wav", Kind::kWav, "/tmp/out.wav", true},
      {"wav:name:with:colons.wav", Kind::kWav, "name:with:colons.wav", true},
      {"wav-fast:/tmp/fast.wav", Kind::kWavFast, "/tmp/fast.wav", true},
      {"alsa", Kind::kAlsa, "default", true},
      {"alsa:hw:1,0", Kind::kAlsa, "hw:1,0", true},
      {"wav:", Kind::kAutomatic, "", false},
      {"pulse", Kind::kAutomatic, "", false},
      {"NULL", Kind::kAutomatic, "", false},
  };
  for (const Case& c : cases) {
    // The first row passes a null pointer for an unset variable, so the trace gets a label in its
    // place.
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    const auto choice = AudioDeviceBackend::parse(c.text);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.argument, c.argument);
    EXPECT_EQ(choice.recognised, c.recognised);
  }
}

TEST(AudioDeviceBackend, EnvironmentChoosesTheDevices) {
  ::setenv(AudioDeviceBackend::kEnvironmentVariable, "null", 1);
  EXPECT_NE(std::dynamic_pointer_cast<VirtualAudioSystem>(AudioDeviceBackend::createEnumerator()),
            nullptr);
  ::setenv(AudioDeviceBackend::kEnvironmentVariable, "alsa:null", 1);
  // ALSA's own null device needs no sound card, so this holds on a machine without one.
  EXPECT_NE(std::dynamic_pointer_cast<AlsaAudioEnumerator>(AudioDeviceBackend::createEnumerator()),
            nullptr);
  // Without a choice: ALSA's default device if it opens, the null device otherwise.
  ::unsetenv(AudioDeviceBackend::kEnvironmentVariable);
  auto automatic = AudioDeviceBackend::createEnumerator();
  // The expected type depends on the machine, so the test asks the same question first and passes
  // with or without a sound device.
  if (AlsaAudioEnumerator::canOpen("default")) {
    EXPECT_NE(std::dynamic_pointer_cast<AlsaAudioEnumerator>(automatic), nullptr);
  } else {
    EXPECT_NE(std::dynamic_pointer_cast<VirtualAudioSystem>(automatic), nullptr);
  }
}

// Only the null device has no format of its own: a file keeps the one its
// reader counts on, an ALSA device the one it was opened in.
TEST(AudioDeviceBackend, OnlyTheNullDeviceTakesTheFormatOfWhatItPlays) {
  struct Case {
    const char* device;
    bool takes;
  };
  for (const Case& row : {Case{"null", true}, Case{"wav:unused.wav", false},
                          Case{"wav-fast:unused.wav", false}, Case{"alsa:null", false}}) {
    SCOPED_TRACE(row.device);
    ::setenv(AudioDeviceBackend::kEnvironmentVariable, row.device, 1);
    const std::shared_ptr<AudioDeviceEnumerator> devices = AudioDeviceBackend::createEnumerator();
    ASSERT_NE(devices, nullptr);
    std::shared_ptr<AudioEndpoint> device;
    ASSERT_EQ(
        devices->getDefaultAudioEndpoint(AudioDataFlow::kRender, AudioDeviceRole::kConsole, device),
        audio_result::kOk);
    // Offers 44100 Hz, stereo, 16-bit integer samples; the returned flag tells whether the device
    // took that format over.
    EXPECT_EQ(device->offerMixFormat(MixFormatTraits::makeExtensible(44100, 2, false, 16)),
              row.takes);
  }
  ::unsetenv(AudioDeviceBackend::kEnvironmentVariable);
}

TEST(AudioResult, NamesCodesAsTheDriverLogsThem) {
  struct Case {
    AudioResult code;
    const char* name;
  };
  // The three codes answered with "Unknown Error" lie right beside a named one, such as 0x8889001A
  // after 0x88890019, so a lookup off by one would show. An errno gives its system text, and the
  // code outside the 0x8889 range is spelled out in hex.
  const Case cases[] = {
      {static_cast<AudioResult>(0x88890001), "AUDCLNT_E_NOT_INITIALIZED"},
      {static_cast<AudioResult>(0x88890004), "AUDCLNT_E_DEVICE_INVALIDATED"},
      {static_cast<AudioResult>(0x88890008), "AUDCLNT_E_UNSUPPORTED_FORMAT"},
      {static_cast<AudioResult>(0x8889000E), "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"},
      {static_cast<AudioResult>(0x88890019), "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
      {static_cast<AudioResult>(0x88890020), "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
      {static_cast<AudioResult>(0x88890029), "AUDCLNT_E_ENGINE_FORMAT_LOCKED"},
      {static_cast<AudioResult>(0x8889000D), "Unknown Error"},
      {static_cast<AudioResult>(0x8889001A), "Unknown Error"},
      {static_cast<AudioResult>(0x8889002A), "Unknown Error"},
      {audio_result::fromErrno(ENODEV), "No such device"},
      {static_cast<AudioResult>(0x80004005), "Unknown error 0x80004005"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_result::name(c.code), c.name);
}

}  // namespace
}  // namespace plenkor
