/*
 * Settles on one audio device and a description of it, trying out a WAV path or the ALSA default
 * on the way, and passes the device on through an environment variable. choose only decides;
 * nothing is handed over until apply runs, which has to happen before the engine reads the
 * variable. openFailure opens the device afresh at each call, so its answer reflects that moment
 * and not the time of the choice.
 */
#include "AudioOutput.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenkor {
namespace play {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The argument after "prefix:" when the value has that prefix and a
// non-empty argument.
std::optional<std::string> argumentOf(const std::string& value, const std::string& prefix) {
  // A bare "wav:" has no argument and gives nullopt, so isKnownDevice rejects it.
  if (!startsWith(value, prefix) || value.size() == prefix.size()) return std::nullopt;
  return value.substr(prefix.size());
}

void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Whether the ALSA default playback device opens now. ALSA's own complaints
// (no sound card, no server) are kept off the terminal: the output line says
// what happened.
int openAlsaDevice(const std::string& name) {
  // The handler is shared by the whole process, so it is replaced only around this probe; passing
  // null afterwards restores ALSA's default one.
  snd_lib_error_set_handler(&ignoreAlsaError);
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so a device in use by another program gives an error at once instead of making
  // the probe wait.
  const int result = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (result == 0) snd_pcm_close(pcm);
  snd_lib_error_set_handler(nullptr);
  return result;
}

bool alsaDefaultOpens() { return openAlsaDevice("default") == 0; }

// Whether the file can be made or rewritten, tried by opening it for writing
// (and removing it again when it did not exist before).
bool canWrite(const std::string& path, std::string& error) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    error = std::strerror(EISDIR);
    return false;
  }
  // There is no O_TRUNC, so trying an existing file leaves its contents as they were.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return true;
}

}  // namespace

std::string AudioOutput::openFailure() const {
  std::optional<std::string> name = argumentOf(mDevice, "alsa:");
  if (mDevice == "alsa") name = "default";
  if (!name) return std::string();
  const int result = openAlsaDevice(*name);
  return result < 0 ? snd_strerror(result) : std::string();
}

bool AudioOutput::isKnownDevice(const std::string& value) {
  return value == "alsa" || value == "null" || argumentOf(value, "alsa:") ||
         argumentOf(value, "wav:") || argumentOf(value, "wav-fast:");
}

std::optional<AudioOutput> AudioOutput::choose(const std::string& requested, std::string& error,
                                               std::string& notice) {
  error.clear();
  notice.clear();
  std::string device = requested;
  if (device.empty()) {
    const char* fromEnvironment = std::getenv(kEnvironmentVariable);
    // An empty variable counts as unset and leads to the automatic choice without a notice.
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
      device = fromEnvironment;
      if (!isKnownDevice(device)) {
        notice = std::string(kEnvironmentVariable) + " names no known audio device (" + device +
                 "); choosing one";
        device.clear();
      }
    }
  }
  if (device == "null") return AudioOutput(device, "null");
  if (device == "alsa") return AudioOutput(device, "ALSA default");
  if (const auto name = argumentOf(device, "alsa:")) return AudioOutput(device, "ALSA " + *name);
  // The order of the two prefixes does not matter: "wav-fast:x" does not start with "wav:", since
  // its fourth character is a hyphen.
  for (const auto& [prefix, pace] :
       {std::pair<const char*, const char*>{"wav:", ""},
        std::pair<const char*, const char*>{"wav-fast:", " (faster than real time)"}}) {
    if (const auto path = argumentOf(device, prefix)) {
      std::string reason;
      if (!canWrite(*path, reason)) {
        error = "cannot write the WAV output " + *path + ": " + reason;
        return std::nullopt;
      }
      return AudioOutput(device, "WAV file " + *path + pace);
    }
  }
  // Only this automatic choice depends on the probe; a device named as "alsa" or "alsa:NAME" has
  // already been returned above without being opened.
  if (alsaDefaultOpens()) return AudioOutput("alsa", "ALSA default");
  return AudioOutput("null", "null (no ALSA device could be opened)");
}

// The 1 makes setenv overwrite, so an unknown name found in the environment is replaced by the
// device chosen instead.
void AudioOutput::apply() const { ::setenv(kEnvironmentVariable, mDevice.c_str(), 1); }

}  // namespace play
}  // namespace plenkor
