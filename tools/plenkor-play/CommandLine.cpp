/*
 * Reads the arguments in one left-to-right pass into a CommandLine, then checks the options that
 * depend on each other. A track argument takes two routes: toTrackUri makes the URI to play and
 * nameOf the text to display. Both results are appended in the same step, so an index means the
 * same track in both lists. An empty result has two meanings that only the error text tells apart:
 * a request for help leaves it empty, a mistake fills it.
 */
#include "CommandLine.h"

#include "AudioOutput.h"

#include <plenkor/MaskedText.h>

#include <cctype>
#include <filesystem>
#include <system_error>

namespace plenkor {
namespace play {
namespace {

// A text shorter than the prefix gives false and no range error, since compare takes at most the
// characters that exist.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::optional<PlayerLogLevel> logLevelNamed(const std::string& name) {
  if (name == "error") return PlayerLogLevel::Error;
  if (name == "warning") return PlayerLogLevel::Warning;
  if (name == "info") return PlayerLogLevel::Info;
  if (name == "debug") return PlayerLogLevel::Debug;
  return std::nullopt;
}

bool hasScheme(const std::string& argument) {
  const size_t colon = argument.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(argument[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return std::isalpha(static_cast<unsigned char>(argument[0])) != 0;
}

// The last segment of the address as the engine's records show it: a
// signed address's query and tokens stay out of every event line.
std::string nameOf(const std::string& argument) {
  // The segment is cut from the masked text, never from the raw address; a plain path is used
  // unmasked.
  const std::string shown = hasScheme(argument) ? maskedAddress(argument) : argument;
  const size_t slash = shown.find_last_of('/');
  // A text ending in a slash has no last segment, so it is shown whole: "music/" stays "music/"
  // and does not become an empty name.
  return slash == std::string::npos || slash + 1 == shown.size() ? shown : shown.substr(slash + 1);
}

}  // namespace

const char* CommandLine::usage() {
  return "usage: plenkor-play [--version] [--device alsa|alsa:NAME|null|wav:PATH|wav-fast:PATH]\n"
         "                    [--settings FILE] [--storage DIR]\n"
         "                    [--log-level error|warning|info|debug] [-q]\n"
         "                    [--downloads DIR [--download]] [URI|PATH ...]\n"
         "Plays the tracks in order and exits when the last one has finished; a track\n"
         "that fails is reported and skipped (the exit status is then 1).\n"
         "--downloads: offline downloads live in DIR's owned, primary and quickplay\n"
         "folders (made when missing); stored tracks play from there.\n"
         "--download: downloads the URIs instead of playing them, printing what the\n"
         "download listener hears; exits when all have ended (1 when one failed).\n"
         "--log-level: the engine's log records shown (default warning).\n"
         "-q: print only failures and the engine's log records.\n"
         "Failures and the engine's log records go to standard error, events to\n"
         "standard output. A run stopped by a signal exits with 128 + its number.\n"
         "Without a track it plays a built-in sample of two tracks that join gaplessly.\n"
         "Keys in a terminal: space pause/resume, left/right seek -/+10 s, n next track,\n"
         "up/down or +/- volume, q quit.\n";
}

std::optional<CommandLine> CommandLine::parse(const std::vector<std::string>& arguments,
                                              std::string& error) {
  error.clear();
  CommandLine line;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is a track argument, and after "--" so is everything else, which lets a file
    // named "-q" be played.
    if (optionsEnded || !startsWith(argument, "-") || argument == "-") {
      line.mTrackUris.push_back(toTrackUri(argument));
      line.mTrackNames.push_back(nameOf(argument));
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") return std::nullopt;
    if (argument == "-q") {
      line.mQuiet = true;
      continue;
    }
    if (argument == "--version") {
      line.mVersion = true;
      continue;
    }
    if (argument == "--download") {
      line.mDownload = true;
      continue;
    }
    std::string logLevel;
    std::string* target = nullptr;
    if (argument == "--device") target = &line.mDevice;
    if (argument == "--settings") target = &line.mSettingsFile;
    if (argument == "--storage") target = &line.mStorageFolder;
    if (argument == "--downloads") target = &line.mDownloadsFolder;
    if (argument == "--log-level") target = &logLevel;
    if (target == nullptr) {
      error = "unknown option " + argument;
      return std::nullopt;
    }
    // An empty value counts as missing. A value that looks like an option is still taken as the
    // value: "--device -q" names the device "-q".
    if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
      error = argument + " needs a value";
      return std::nullopt;
    }
    *target = arguments[++i];
    // The level arrives as text in a local string and is stored only after its name has been
    // recognised.
    if (target == &logLevel) {
      const std::optional<PlayerLogLevel> level = logLevelNamed(logLevel);
      if (!level) {
        error = "unknown log level " + logLevel;
        return std::nullopt;
      }
      line.mLogLevel = *level;
    }
  }
  // Asking for the version skips the checks below, but a mistake met in the loop has already ended
  // the parse.
  if (line.mVersion) return line;
  if (line.mDownload && line.mDownloadsFolder.empty()) {
    error = "--download needs --downloads DIR";
    return std::nullopt;
  }
  if (line.mDownload && line.mTrackUris.empty()) {
    error = "--download needs the URIs to download";
    return std::nullopt;
  }
  if (!line.mDevice.empty() && !AudioOutput::isKnownDevice(line.mDevice)) {
    error = "unknown device " + line.mDevice;
    return std::nullopt;
  }
  return line;
}

std::string CommandLine::toTrackUri(const std::string& argument) {
  if (hasScheme(argument)) return argument;
  // With an error code, absolute reports failure by an empty path instead of throwing; the
  // argument is then used as typed.
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::absolute(argument, ignored);
  if (path.empty()) path = argument;
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path.lexically_normal().string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    }
  }
  return uri;
}

}  // namespace play
}  // namespace plenkor
