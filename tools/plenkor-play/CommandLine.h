// The command line of plenkor-play:
//   plenkor-play [--device alsa|null|wav:PATH] [--settings FILE] [--storage DIR]
//                [--log-level error|warning|info|debug] [-q]
//                [--downloads DIR [--download]] URI...
#pragma once

#include <plenkor/PlayerLogLevel.h>

#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace play {

class CommandLine {
 public:
  // The options and track arguments, or empty with `error` set when the
  // command line is wrong. "--help" gives empty with `error` empty.
  static std::optional<CommandLine> parse(const std::vector<std::string>& arguments,
                                          std::string& error);

  static const char* usage();

  // The audio device as the PLENKOR_AUDIO_DEVICE environment variable
  // names it; empty: the engine's own choice.
  const std::string& device() const { return mDevice; }
  const std::string& settingsFile() const { return mSettingsFile; }
  const std::string& storageFolder() const { return mStorageFolder; }
  // The folder of the offline downloads: the download coordinator works on
  // its "owned", "primary" and "quickplay" folders. Empty: no coordinator.
  const std::string& downloadsFolder() const { return mDownloadsFolder; }
  // The track arguments are downloaded instead of played.
  bool download() const { return mDownload; }
  // The engine's log records printed: this level and above.
  PlayerLogLevel logLevel() const { return mLogLevel; }
  // Quiet: only failures and the engine's log records are printed.
  bool quiet() const { return mQuiet; }
  // --version: the program prints its version and the engine's, and exits.
  bool version() const { return mVersion; }
  // Track URIs, plain paths already turned into "file" URIs; empty: the
  // built-in sample.
  const std::vector<std::string>& trackUris() const { return mTrackUris; }
  // For display: the last part of each track argument, in the same order.
  const std::vector<std::string>& trackNames() const { return mTrackNames; }

  // A "scheme://" argument as it is; anything else is a file path, made
  // absolute and written as a "file" URI with every byte other than letters,
  // digits and "-._~/" percent-escaped.
  static std::string toTrackUri(const std::string& argument);

 private:
  std::string mDevice;
  std::string mSettingsFile;
  std::string mStorageFolder;
  std::string mDownloadsFolder;
  bool mDownload = false;
  PlayerLogLevel mLogLevel = PlayerLogLevel::Warning;
  bool mQuiet = false;
  bool mVersion = false;
  std::vector<std::string> mTrackUris;
  std::vector<std::string> mTrackNames;
};

}  // namespace play
}  // namespace plenkor
